#pragma once

#include "core/json/json.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <string>
#include <vector>

namespace varnelo {

// The record in cache_migrations that says the legacy history rows were moved.
inline constexpr const char* kLegacyHistoryMigrationKey = "fund_history_cache_to_rows_v1";

// Called after every successful open of the cache database: the first call of the process starts
// the migration on a later turn of the event loop; its failure is logged, never passed on.
void scheduleLegacyFundHistoryMigration();

// Moves the rows of the legacy table fund_history_cache (one row per fund holding the whole list)
// into fund_history_rows in slices of 200 queued writes, then records the migration and drops the
// legacy table and its index. Ends at once when the record exists.
QCoro::Task<> migrateLegacyFundHistoryInBatches();

// The row objects of a legacy rows_json value, in order; empty when it is missing, not JSON or
// not a list.
std::vector<Json> decodeLegacyHistoryRows(const std::optional<std::string>& rowsJson);

// Completes when the scheduled migration has ended (at once when none was scheduled).
QCoro::Task<> legacyFundHistoryMigrationSettled();

// Tests only: lets the next open schedule the migration again.
void resetLegacyFundHistoryMigrationForTests();

} // namespace varnelo
