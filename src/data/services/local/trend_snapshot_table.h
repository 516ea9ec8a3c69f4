#pragma once

#include "core/json/json_fwd.h"
#include "data/services/local/app_cache_database.h"

#include <QCoro/QCoroTask>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace varnelo {

// Codes per look-up statement of loadFundTrendSnapshots.
inline constexpr std::size_t kTrendSnapshotCodesPerQuery = 200;

// The latest consecutive-trend snapshot of each fund lives in fund_consecutive_trend_snapshots,
// one row per fund shared by all users. Writes pass through the database's trend write chain, so
// they reach the cache write queue in call order.

// Writes every snapshot map that passes isValidConsecutiveTrendSnapshotPayload (others are left
// out) in one transaction, replacing the fund's row; nothing is queued when none passes.
QCoro::Task<> saveFundTrendSnapshots(AppCacheDatabase database, std::vector<Json> snapshots);

// The stored snapshot maps of the six-digit codes (trimmed, each once), as stored and without the
// validity test. A row whose JSON does not decode is deleted (when its version still matches).
QCoro::Task<std::map<std::string, Json>> loadFundTrendSnapshots(AppCacheDatabase database,
                                                                std::vector<std::string> codes);

// Deletes each fund's row only while its stored version still equals the given one, so a delete
// decided on an older snapshot never removes a newer one. Entries whose code is not six ASCII
// digits or whose version is empty are ignored.
QCoro::Task<> deleteFundTrendSnapshotsIfVersion(AppCacheDatabase database,
                                                std::map<std::string, std::string> versionsByCode);

} // namespace varnelo
