#pragma once

#include "core/json/json_fwd.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <string>
#include <vector>

namespace varnelo {

class AppCacheDatabase;

// The record in cache_migrations that says the legacy history rows were moved.
inline constexpr const char* kLegacyHistoryMigrationKey = "fund_history_cache_to_rows_v1";

// Started by the cache database after its first open. Moves the rows of the legacy table fund_history_cache
// (one row per fund holding the whole list) into fund_history_rows in slices of 200 queued writes, then
// records the migration and drops the legacy table and its index. Ends at once when the record exists.
QCoro::Task<> migrateLegacyFundHistoryInBatches(AppCacheDatabase& database);

// The row objects of a legacy rows_json value, in order; empty when it is missing, not JSON or
// not a list.
std::vector<Json> decodeLegacyHistoryRows(const std::optional<std::string>& rowsJson);

} // namespace varnelo
