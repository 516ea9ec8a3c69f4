/*
 * Stores, loads and clears JSON maps in the SQLite table ranking_cache, one row per key, and keeps
 * the table within an entry limit and a character limit. Writes go through the cache database's
 * write queue: the queued job serialises the map, measures it, and either skips the insert or
 * inserts and trims in one transaction. A skipped insert is reported back to the waiting coroutine
 * through a shared atomic counter. Reads run as a job of their own that also decodes the text.
 */
#include "data/services/local/ranking_cache_service.h"

#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/sqlite/sqlite_database.h"
#include "data/services/local/app_cache_database.h"

#include <atomic>
#include <memory>

namespace varnelo {
namespace {

// SQLite's length() of a text: characters, not bytes.
std::int64_t _characterCount(std::string_view utf8) {
    std::int64_t count = 0;
    for (const char c : utf8) {
        // A UTF-8 continuation byte has the bit pattern 10xxxxxx, so only the first byte of each
        // character is counted: "估a" is four bytes long but counts as 2.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

// Drops the oldest rows other than `keptKey` while the table is over a limit.
void _trimRankingCache(SqliteConnection& db, const std::string& keptKey, std::int64_t maxChars) {
    auto totals =
        db.prepare("SELECT COUNT(*) AS entry_count, COALESCE(SUM(length(payload_json)), 0) AS total_bytes "
                   "FROM ranking_cache");
    auto oldest =
        db.prepare("SELECT cache_key FROM ranking_cache WHERE cache_key <> ? ORDER BY updated_at ASC, "
                   "cache_key ASC LIMIT 1");
    auto remove = db.prepare("DELETE FROM ranking_cache WHERE cache_key = ?");
    // Each round deletes one row and measures again, so the loop ends either within both limits or
    // when `keptKey` is the only row left.
    while (true) {
        totals.reset();
        const bool hasRow = totals.step();
        const std::int64_t entries = hasRow ? totals.int64(0) : 0;
        const std::int64_t characters = hasRow ? totals.int64(1) : 0;
        if (entries <= kRankingCacheMaxEntries && characters <= maxChars) {
            return;
        }
        oldest.reset();
        oldest.bind(1, keptKey);
        if (!oldest.step()) {
            return;
        }
        // The key is copied into its own string, because the reset below ends the row it was read
        // from.
        const std::string key = oldest.text(0).value_or("");
        oldest.reset();
        remove.reset();
        remove.bind(1, key);
        remove.run();
    }
}

} // namespace

QCoro::Task<bool> RankingCacheService::saveRanking(std::string key, Json map) const {
    AppCacheDatabase database = database_;
    // Shared with the job, which may finish while this coroutine is suspended. Zero means the
    // payload was not refused: with a limit of zero or more, a refused payload has at least one
    // character.
    auto oversized = std::make_shared<std::atomic<std::int64_t>>(0);
    auto writing = database.enqueueWrite(
        [key, map = std::move(map), oversized, maxChars = maxChars_](const CacheWriteContext& context) {
            const std::string payload = dumpJson(map);
            const std::int64_t characters = _characterCount(payload);
            if (characters > maxChars) {
                // Storing it would only make the trim delete it again, and every other round first.
                oversized->store(characters);
                return;
            }
            // Insert and trim are committed together, so another connection does not see the table
            // with the new row in it but still over its limits.
            SqliteTransaction transaction(context.db);
            context.db.execute(
                "INSERT OR REPLACE INTO ranking_cache (cache_key, payload_json, updated_at) VALUES "
                "(?, ?, ?)",
                {SqliteValue(key), SqliteValue(payload), SqliteValue(context.nowIso())});
            // The new row is exempt from the trim. It was found to fit by itself above, so
            // removing other rows is enough to get back under the character limit.
            _trimRankingCache(context.db, key, maxChars);
            transaction.commit();
        });
    co_await std::move(writing);
    if (const std::int64_t characters = oversized->load(); characters > 0) {
        logWarning(LogName::localCacheService, "估值排行缓存过大（" + std::to_string(characters) +
                                                   " 字符，上限 " + std::to_string(maxChars_) +
                                                   "），未保存：" + key);
        co_return false;
    }
    co_return true;
}

QCoro::Task<std::optional<Json>> RankingCacheService::loadRanking(std::string key) const {
    // Decoded on the worker too: a stored round can be megabytes of text.
    auto reading = database_.read([key](SqliteConnection& db) -> std::optional<Json> {
        auto select = db.prepare("SELECT payload_json FROM ranking_cache WHERE cache_key = ? LIMIT 1");
        select.bind(1, key);
        if (!select.step()) {
            return std::nullopt;
        }
        auto decoded = parseJson(select.text(0).value_or(""));
        if (!decoded || !decoded->is_object()) {
            return std::nullopt;
        }
        return std::move(*decoded);
    });
    co_return co_await std::move(reading);
}

QCoro::Task<> RankingCacheService::clearRankings() const {
    auto writing = database_.enqueueWrite(
        [](const CacheWriteContext& context) { context.db.execute("DELETE FROM ranking_cache"); });
    co_await std::move(writing);
}

} // namespace varnelo
