/*
 * Keeps trend snapshots in one SQLite table, a row per fund, and clears out unreadable rows while
 * loading. Saves and deletes share one chained write helper, while loads read directly and sort
 * the rows into usable maps and rows whose JSON does not decode. A load then waits for the delete
 * of the undecodable rows, matched by the version it has just read, before it returns the usable
 * ones. Input is filtered before a job is made, so a request with nothing valid in it never
 * reaches the database.
 */
#include "data/services/local/trend_snapshot_table.h"

#include "core/async/serial_chain.h"
#include "core/json/json_text.h"
#include "core/sqlite/sqlite_database.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/trends/consecutive_trend_contract.h"

namespace varnelo {
namespace {

struct _SnapshotRow {
    std::string code;
    std::string payloadJson;
    std::string version;
};

// What one read found: the decoded maps by fund code and, for rows that did not decode, the
// version text by fund code that the later delete needs.
struct _LoadedSnapshots {
    std::map<std::string, Json> snapshots;
    std::map<std::string, std::string> undecodable;
};

// Queues the job on the cache write queue only after the previous trend write has ended, whatever
// its outcome; the caller sees this job's failure.
QCoro::Task<> _chainTrendWrite(AppCacheDatabase database, CacheWriteJob job) {
    // The step may run only after earlier writes have ended, so it owns its database handle and
    // its job instead of referring to this frame.
    std::function<QCoro::Task<>()> step = [database, job = std::move(job)]() mutable {
        return database.enqueueWrite(job);
    };
    auto running = database.trendSnapshotWriteChain().run<void>(std::move(step));
    co_await std::move(running);
}

_LoadedSnapshots _readSnapshots(SqliteConnection& db, const std::vector<std::string>& codes) {
    _LoadedSnapshots loaded;
    // SQLite limits the bound parameters of one statement, so the codes are looked up in slices:
    // 450 codes give three queries with 200, 200 and 50 placeholders.
    for (std::size_t start = 0; start < codes.size(); start += kTrendSnapshotCodesPerQuery) {
        const std::size_t count = std::min(kTrendSnapshotCodesPerQuery, codes.size() - start);
        const auto first = codes.begin() + static_cast<std::ptrdiff_t>(start);
        const std::vector<SqliteValue> args(first, first + static_cast<std::ptrdiff_t>(count));
        auto rows =
            db.query("SELECT fund_code, payload_json, version FROM fund_consecutive_trend_snapshots WHERE "
                     "fund_code IN (" +
                         sqlPlaceholders(count) + ")",
                     args);
        for (const auto& row : rows) {
            std::string code = sqliteText(row[0]).value_or("");
            const auto decoded = parseJson(sqliteText(row[1]).value_or(""));
            if (!decoded) {
                std::string version(trimText(sqliteText(row[2]).value_or("")));
                // The delete is matched on the version, so an undecodable row with a blank version
                // is not collected and stays in the table.
                if (!version.empty()) {
                    loaded.undecodable.insert_or_assign(std::move(code), std::move(version));
                }
            } else if (decoded->is_object()) {
                loaded.snapshots.insert_or_assign(std::move(code), *decoded);
            }
            // Anything else decoded is left alone: neither returned nor deleted.
        }
    }
    return loaded;
}

} // namespace

QCoro::Task<> saveFundTrendSnapshots(AppCacheDatabase database, std::vector<Json> snapshots) {
    std::vector<_SnapshotRow> rows;
    for (const Json& snapshot : snapshots) {
        if (isValidConsecutiveTrendSnapshotPayload(snapshot)) {
            // Each snapshot is turned into plain strings before the job is queued, so the job
            // itself only has to bind text.
            rows.push_back(_SnapshotRow{asString(jsonField(snapshot, "code")), dumpJson(snapshot),
                                        asString(jsonField(snapshot, "version"))});
        }
    }
    if (rows.empty()) {
        co_return;
    }
    auto writing = _chainTrendWrite(database, [rows = std::move(rows)](const CacheWriteContext& context) {
        SqliteTransaction transaction(context.db);
        auto insert =
            context.db.prepare("INSERT OR REPLACE INTO fund_consecutive_trend_snapshots (fund_code, "
                               "payload_json, version, updated_at) VALUES (?, ?, ?, ?)");
        // Read once, so every row of the batch carries the same update time.
        const std::string now = context.nowIso();
        for (const auto& row : rows) {
            // SQLite refuses new bindings on a statement that has been stepped until it is reset.
            insert.reset();
            insert.bind(1, row.code).bind(2, row.payloadJson).bind(3, row.version).bind(4, now);
            insert.run();
        }
        transaction.commit();
    });
    co_await std::move(writing);
}

QCoro::Task<std::map<std::string, Json>> loadFundTrendSnapshots(AppCacheDatabase database,
                                                                std::vector<std::string> codes) {
    const std::vector<std::string> kept = distinctCacheFundCodes(codes);
    if (kept.empty()) {
        co_return std::map<std::string, Json>{};
    }
    auto reading = database.read([kept](SqliteConnection& db) { return _readSnapshots(db, kept); });
    _LoadedSnapshots loaded = co_await std::move(reading);
    if (!loaded.undecodable.empty()) {
        // The clean-up is awaited, so a database failure in it fails the load as well, although
        // the usable snapshots have already been read.
        auto deleting = deleteFundTrendSnapshotsIfVersion(database, std::move(loaded.undecodable));
        co_await std::move(deleting);
    }
    co_return std::move(loaded.snapshots);
}

QCoro::Task<> deleteFundTrendSnapshotsIfVersion(AppCacheDatabase database,
                                                std::map<std::string, std::string> versionsByCode) {
    std::erase_if(versionsByCode,
                  [](const auto& entry) { return !isCacheFundCode(entry.first) || entry.second.empty(); });
    if (versionsByCode.empty()) {
        co_return;
    }
    auto writing = _chainTrendWrite(
        database, [versionsByCode = std::move(versionsByCode)](const CacheWriteContext& context) {
            SqliteTransaction transaction(context.db);
            // If a load saw version "7" and a save has since written "8", the statement matches no
            // row. That is not an error, and the job goes on with the next fund.
            auto remove = context.db.prepare(
                "DELETE FROM fund_consecutive_trend_snapshots WHERE fund_code = ? AND version = ?");
            for (const auto& [code, version] : versionsByCode) {
                remove.reset();
                remove.bind(1, code).bind(2, version);
                remove.run();
            }
            transaction.commit();
        });
    co_await std::move(writing);
}

} // namespace varnelo
