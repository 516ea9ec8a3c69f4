#pragma once

#include "core/json/json_fwd.h"
#include "data/services/local/app_cache_database.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <optional>
#include <string>

namespace varnelo {

// The limits of the table ranking_cache, enforced after every write by dropping the oldest rows.
inline constexpr std::int64_t kRankingCacheMaxEntries = 256;
// Characters of JSON text in all rows together.
inline constexpr std::int64_t kRankingCacheMaxChars = 33554432;

// The stored valuation ranking rounds, one JSON map per cache key, shared by all users of the
// machine.
class RankingCacheService {
public:
    // `maxChars` is the size limit (kRankingCacheMaxChars; tests pass a small one).
    explicit RankingCacheService(AppCacheDatabase database, std::int64_t maxChars = kRankingCacheMaxChars)
        : database_(std::move(database))
        , maxChars_(maxChars) {}

    // Stores `map` under `key`, replacing the row, then drops the oldest other rows (smaller key
    // first among equal times) while the table is over its limits. A map whose JSON text alone is
    // over the size limit is not stored: false, logged, and every stored row stays as it was.
    // Database failures are thrown.
    QCoro::Task<bool> saveRanking(std::string key, Json map) const;

    // The map stored under `key`; none when there is no row or its text is not a JSON map.
    QCoro::Task<std::optional<Json>> loadRanking(std::string key) const;

    // Deletes every row.
    QCoro::Task<> clearRankings() const;

private:
    AppCacheDatabase database_;
    std::int64_t maxChars_;
};

} // namespace varnelo
