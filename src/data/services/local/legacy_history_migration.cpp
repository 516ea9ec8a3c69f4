/*
 * Moves fund histories kept as one JSON list per fund into one database row per fund and date. A
 * read job checks the migration record and flattens the old table into memory; queued writes then
 * store those rows slice by slice, and a last write adds the record and drops the old table.
 * Because the record is written after the slices, a run that fails partway starts over at the next
 * call, and INSERT OR REPLACE writes the rows already moved over themselves.
 */
#include "data/services/local/legacy_history_migration.h"

#include "core/errors/app_exception.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/sqlite/sqlite_database.h"
#include "core/text/unicode_text.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/local/fund_sequence_cache_service.h"

namespace varnelo {
namespace {

constexpr std::size_t kMigrationSliceRows = 200;

struct _MigratedRow {
    std::string code;
    std::string date;
    std::string rowJson;
    std::string updatedAt;
};

struct _LegacyScan {
    bool tableFound = false;
    std::vector<_MigratedRow> rows;
};

// None means the record exists and there is nothing left to do. A scan without rows is different:
// the caller still goes on to record the migration, so a database that had no legacy table is not
// scanned again.
std::optional<_LegacyScan> _scanLegacyTable(SqliteConnection& db, const std::string& fallbackNow) {
    const SqliteValue key{std::string(kLegacyHistoryMigrationKey)};
    if (!db.query("SELECT migration_key FROM cache_migrations WHERE migration_key = ? LIMIT 1", {key})
             .empty()) {
        return std::nullopt;
    }
    _LegacyScan scan;
    scan.tableFound = db.tableExists("fund_history_cache");
    if (!scan.tableFound) {
        return scan;
    }
    auto statement = db.prepare("SELECT fund_code, rows_json, updated_at FROM fund_history_cache");
    while (statement.step()) {
        const std::string code(trimText(statement.text(0).value_or("")));
        if (code.empty()) {
            continue;
        }
        const std::string updatedAt = statement.text(2).value_or(fallbackNow);
        for (const Json& row : decodeLegacyHistoryRows(statement.text(1))) {
            std::string date = fundHistoryRowDate(row);
            // A row is stored under its fund and date, so one without a valid date has no place in
            // the new table.
            if (date.empty()) {
                continue;
            }
            scan.rows.push_back(_MigratedRow{code, std::move(date), dumpJson(row), updatedAt});
        }
    }
    return scan;
}

void _writeSlice(const CacheWriteContext& context, const std::vector<_MigratedRow>& slice) {
    SqliteTransaction transaction(context.db);
    auto insert = context.db.prepare("INSERT OR REPLACE INTO fund_history_rows (fund_code, row_date, "
                                     "row_json, updated_at) VALUES (?, ?, ?, ?)");
    for (const auto& row : slice) {
        // SQLite takes new bindings only on a statement that has been reset since its last run.
        insert.reset();
        const SqliteValue values[] = {row.code, row.date, row.rowJson, row.updatedAt};
        insert.bindAll(values);
        insert.run();
    }
    transaction.commit();
}

// The record and the drop share one transaction, so the old table cannot vanish without the record
// that says its rows were moved.
void _recordMigration(const CacheWriteContext& context, bool dropLegacyTable) {
    SqliteTransaction transaction(context.db);
    context.db.execute("INSERT OR REPLACE INTO cache_migrations (migration_key, applied_at) VALUES (?, ?)",
                       {SqliteValue(std::string(kLegacyHistoryMigrationKey)), SqliteValue(context.nowIso())});
    context.db.execute("DROP INDEX IF EXISTS idx_fund_history_cache_updated_at");
    if (dropLegacyTable) {
        context.db.execute("DROP TABLE IF EXISTS fund_history_cache");
    }
    transaction.commit();
}

} // namespace

std::vector<Json> decodeLegacyHistoryRows(const std::optional<std::string>& rowsJson) {
    const auto decoded = parseJson(rowsJson.value_or("[]"));
    std::vector<Json> rows;
    if (!decoded || !decoded->is_array()) {
        return rows;
    }
    for (const Json& element : *decoded) {
        if (element.is_object()) {
            rows.push_back(element);
        }
    }
    return rows;
}

QCoro::Task<> migrateLegacyFundHistoryInBatches(AppCacheDatabase& database) {
    const std::string fallbackNow = database.nowIso();
    auto scanning =
        database.read([fallbackNow](SqliteConnection& db) { return _scanLegacyTable(db, fallbackNow); });
    const std::optional<_LegacyScan> scan = co_await std::move(scanning);
    if (!scan) {
        co_return;
    }
    // With 450 rows the slices are 0 to 199, 200 to 399 and 400 to 449; with none the loop is
    // skipped and the record is written at once.
    for (std::size_t start = 0; start < scan->rows.size(); start += kMigrationSliceRows) {
        const std::size_t end = std::min(scan->rows.size(), start + kMigrationSliceRows);
        std::vector<_MigratedRow> slice(scan->rows.begin() + static_cast<std::ptrdiff_t>(start),
                                        scan->rows.begin() + static_cast<std::ptrdiff_t>(end));
        auto writing = database.enqueueWrite(
            [slice = std::move(slice)](const CacheWriteContext& context) { _writeSlice(context, slice); });
        co_await std::move(writing);
    }
    const bool dropLegacyTable = scan->tableFound;
    auto recording = database.enqueueWrite(
        [dropLegacyTable](const CacheWriteContext& context) { _recordMigration(context, dropLegacyTable); });
    co_await std::move(recording);
}

} // namespace varnelo
