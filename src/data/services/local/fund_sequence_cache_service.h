#pragma once

#include "core/containers/shared_value.h"
#include "core/json/json_fwd.h"
#include "data/services/local/app_cache_database.h"

#include <QCoro/QCoroTask>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnelo {

// Rows per fund written and restored; rows per fund read for the trend service; rows per write.
inline constexpr std::size_t kHistoryRowsPerFund = 60;
inline constexpr std::size_t kTrendHistoryRowsPerFund = 10;
inline constexpr std::size_t kHistoryRowsPerBatch = 200;

// Fund codes with their history rows, in the order given.
using FundHistoryRowsByCode = std::vector<std::pair<std::string, std::vector<Json>>>;

// The official NAV history rows of every fund, shared by all users of the machine: the newest 60
// rows per fund live in the table fund_history_rows, one row per fund and date, outside the stored
// business payload.
class FundSequenceCacheService {
public:
    explicit FundSequenceCacheService(AppCacheDatabase database)
        : database_(std::move(database)) {}

    // Writes the newest rows of every fund entry of the payload's "funds" that has a code and
    // history rows. true when every batch was written or there was nothing to write; false (and
    // logged) when a write failed, batches written before it stay. The rows are picked out of the
    // shared payload on the global thread pool.
    QCoro::Task<bool> savePayloadHistories(SharedValue<Json> payload) const;

    // The payload with the newest 60 stored rows of each fund put back into its history; the
    // payload unchanged when nothing is stored or reading fails. Never fails.
    QCoro::Task<Json> hydratePayload(Json payload) const;
    // The same in place, for a job already on the database worker with the cache's connection.
    static void hydratePayloadOn(SqliteConnection& db, Json& payload);

    // The newest 10 stored rows of each six-digit code, newest first; codes without rows have no
    // entry. Never fails (an empty map when reading fails).
    QCoro::Task<std::map<std::string, std::vector<Json>>>
    loadFundHistories(std::vector<std::string> codes) const;

    // Writes the newest rows of each fund whose key is exactly six ASCII digits; results as
    // savePayloadHistories.
    QCoro::Task<bool> saveFundHistories(FundHistoryRowsByCode histories) const;

private:
    AppCacheDatabase database_;
};

// The date of a history row: the first of "date", "FSRQ", "jzrq" that is not null, as a China date
// key (YYYY-MM-DD); empty when there is none or it is not a valid date.
std::string fundHistoryRowDate(const Json& row);

// A copy of the fund entry's history object: its "history" map, else the "history" map of its
// "raw" map; none when there is neither.
std::optional<Json> fundHistoryFromPayload(const Json& entry);

// A copy of the entry in which every history map it holds (its own and the one in "raw") is
// replaced by the transform of a copy of it.
Json transformFundHistories(const Json& entry, const std::function<Json(Json)>& transform);

// A copy of the entry whose history carries `rows` as "allRows": in its "history" map when it has
// one, else in the "history" of its "raw" map, else in a new "history" map. Throws AppException
// when the chosen "history" is neither a map nor null.
Json writeFundHistoryRowsToPayload(const Json& entry, const std::vector<Json>& rows);

} // namespace varnelo
