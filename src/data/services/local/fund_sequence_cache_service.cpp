#include "data/services/local/fund_sequence_cache_service.h"

#include "core/async/run_on_pool.h"
#include "core/errors/app_exception.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/log/step_probe.h"
#include "core/sqlite/sqlite_database.h"
#include "data/models/fund_models.h"
#include "data/services/local/app_cache_database.h"
#include "shared/china_time.h"

#include <QThreadPool>

#include <map>
#include <set>

namespace varnelo {
namespace {

struct _DatedRow {
    std::string date;
    Json row;
};

struct _HistoryItem {
    std::string code;
    std::vector<_DatedRow> rows;
};

using _StoredRows = std::map<std::string, std::vector<Json>>;

// A fund's rows as handed in, before the cut to the newest 60.
struct _PendingHistory {
    std::string code;
    Json rows;
};

// The newest 60 dated rows, one per date (a later row of the list wins), newest first.
std::vector<_DatedRow> _recentHistoryRows(Json rows) {
    std::map<std::string, Json, std::greater<>> byDate;
    if (rows.is_array()) {
        for (Json& row : rows) {
            if (!row.is_object()) {
                continue;
            }
            std::string date = fundHistoryRowDate(row);
            if (!date.empty()) {
                byDate.insert_or_assign(std::move(date), std::move(row));
            }
        }
    }
    std::vector<_DatedRow> recent;
    for (auto& [date, row] : byDate) {
        if (recent.size() == kHistoryRowsPerFund) {
            break;
        }
        recent.push_back(_DatedRow{date, std::move(row)});
    }
    return recent;
}

// Cuts the funds' rows and groups them into batches of at most 200 rows (a bigger fund alone),
// one batch at a time, so the next batch is prepared while the previous one is written.
class _BatchCutter {
public:
    explicit _BatchCutter(std::vector<_PendingHistory> pending)
        : pending_(std::move(pending)) {}

    std::vector<_HistoryItem> nextBatch() {
        std::vector<_HistoryItem> batch;
        std::size_t batchRows = 0;
        while (true) {
            if (!carry_) {
                if (next_ == pending_.size()) {
                    break;
                }
                _PendingHistory& fund = pending_[next_++];
                auto recent = _recentHistoryRows(std::move(fund.rows));
                if (recent.empty()) {
                    continue;
                }
                carry_ = _HistoryItem{std::move(fund.code), std::move(recent)};
            }
            if (!batch.empty() && batchRows + carry_->rows.size() > kHistoryRowsPerBatch) {
                break;
            }
            batchRows += carry_->rows.size();
            batch.push_back(std::move(*carry_));
            carry_.reset();
        }
        return batch;
    }

private:
    std::vector<_PendingHistory> pending_;
    std::size_t next_ = 0;
    std::optional<_HistoryItem> carry_;
};

// The history object of a fund entry: its "history" map, else the "history" map of its "raw" map.
template <typename J>
J* _historyObject(J& entry) {
    if (!entry.is_object()) {
        return nullptr;
    }
    if (const auto it = entry.find("history"); it != entry.end() && it->is_object()) {
        return &*it;
    }
    if (const auto raw = entry.find("raw"); raw != entry.end() && raw->is_object()) {
        if (const auto it = raw->find("history"); it != raw->end() && it->is_object()) {
            return &*it;
        }
    }
    return nullptr;
}

std::optional<Json> _decodeRow(const std::optional<std::string>& text) {
    auto decoded = parseJson(text.value_or("[]"));
    if (decoded && decoded->is_object()) {
        return std::move(*decoded);
    }
    return std::nullopt;
}

// Incoming members win; a member the incoming row lacks or holds as null keeps its stored value.
Json _mergeRow(const Json& stored, const Json& incoming) {
    Json merged = stored;
    for (const auto& [key, value] : incoming.items()) {
        merged[key] = value;
    }
    for (const auto& [key, value] : stored.items()) {
        const Json& incomingValue = jsonField(incoming, key);
        if (incomingValue.is_null()) {
            merged[key] = value;
        }
    }
    return merged;
}

// The job of one batch: one transaction that reads the stored rows of the batch's dates and
// writes only the rows that the merge changes.
void _writeHistoryBatch(const CacheWriteContext& context, const std::vector<_HistoryItem>& batch) {
    SqliteConnection& db = context.db;
    SqliteTransaction transaction(db);
    const std::string now = context.nowIso();
    struct Write {
        const std::string* code;
        const std::string* date;
        std::string rowJson;
    };
    std::vector<Write> writes;
    for (const auto& item : batch) {
        std::map<std::string, Json> stored;
        if (!item.rows.empty()) {
            auto& select =
                db.cachedStatement("SELECT row_date, row_json FROM fund_history_rows WHERE fund_code = ? "
                                   "AND row_date IN (" +
                                   sqlPlaceholders(item.rows.size()) + ")");
            select.bind(1, item.code);
            int index = 2;
            for (const auto& dated : item.rows) {
                select.bind(index++, dated.date);
            }
            while (select.step()) {
                if (auto row = _decodeRow(select.text(1))) {
                    stored.insert_or_assign(select.text(0).value_or(""), std::move(*row));
                }
            }
            select.reset();
        }
        for (const auto& dated : item.rows) {
            const auto found = stored.find(dated.date);
            if (found == stored.end()) {
                writes.push_back(Write{&item.code, &dated.date, dumpJson(dated.row)});
                continue;
            }
            Json merged = _mergeRow(found->second, dated.row);
            if (!jsonDeepEquals(merged, found->second)) {
                writes.push_back(Write{&item.code, &dated.date, dumpJson(merged)});
            }
        }
    }
    auto& insert =
        db.cachedStatement("INSERT OR REPLACE INTO fund_history_rows (fund_code, row_date, row_json, "
                           "updated_at) VALUES (?, ?, ?, ?)");
    for (auto& write : writes) {
        insert.reset();
        insert.bind(1, *write.code).bind(2, *write.date).bind(3, std::move(write.rowJson)).bind(4, now);
        insert.run();
    }
    insert.reset();
    transaction.commit();
}

// Writes the batches one after another, each a job of the write queue that is awaited before the
// next is queued; the first failure ends the run with false.
QCoro::Task<bool> _writeInBatches(AppCacheDatabase database, std::vector<_PendingHistory> pending) {
    _BatchCutter cutter(std::move(pending));
    std::vector<_HistoryItem> batch = cutter.nextBatch();
    while (!batch.empty()) {
        std::exception_ptr failure;
        try {
            auto writing =
                database.enqueueWrite([batch = std::move(batch)](const CacheWriteContext& context) {
                    _writeHistoryBatch(context, batch);
                });
            std::vector<_HistoryItem> following = cutter.nextBatch();
            co_await std::move(writing);
            batch = std::move(following);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            logFailure(LogName::localCacheService, "历史净值缓存写入失败", failure);
            co_return false;
        }
    }
    co_return true;
}

// The newest `limit` stored rows of each code, newest first: one windowed statement, or one query
// per code when the database cannot run it.
_StoredRows _readStoredRows(SqliteConnection& db, const std::vector<std::string>& codes, std::size_t limit,
                            bool limitAsArgument) {
    std::vector<SqliteValue> args(codes.begin(), codes.end());
    std::string sql = "SELECT fund_code, row_date, row_json FROM (SELECT fund_code, row_date, row_json, "
                      "ROW_NUMBER() OVER (PARTITION BY fund_code ORDER BY row_date DESC) AS row_number FROM "
                      "fund_history_rows WHERE fund_code IN (" +
                      sqlPlaceholders(codes.size()) + ")) WHERE row_number <= ";
    if (limitAsArgument) {
        sql += "?";
        args.emplace_back(static_cast<std::int64_t>(limit));
    } else {
        // Our own constant, written as the statement always carried it.
        sql += std::to_string(limit);
    }
    sql += " ORDER BY fund_code, row_date DESC";
    std::vector<std::vector<SqliteValue>> rows;
    try {
        rows = db.query(sql, args);
    } catch (const SqliteError&) {
        rows.clear();
        for (const auto& code : codes) {
            auto perCode =
                db.query("SELECT fund_code, row_date, row_json FROM fund_history_rows WHERE fund_code = ? "
                         "ORDER BY row_date DESC LIMIT ?",
                         {SqliteValue(code), SqliteValue(static_cast<std::int64_t>(limit))});
            std::move(perCode.begin(), perCode.end(), std::back_inserter(rows));
        }
    }
    _StoredRows result;
    for (const auto& row : rows) {
        const std::string code = sqliteText(row[0]).value_or("");
        auto decoded = _decodeRow(sqliteText(row[2]));
        if (!code.empty() && decoded) {
            result[code].push_back(std::move(*decoded));
        }
    }
    return result;
}

} // namespace

std::string fundHistoryRowDate(const Json& row) {
    for (const char* key : {"date", "FSRQ", "jzrq"}) {
        const Json& value = jsonField(row, key);
        if (!value.is_null()) {
            return normalizeChinaDateKey(std::string_view(asString(value)));
        }
    }
    return {};
}

std::optional<Json> fundHistoryFromPayload(const Json& entry) {
    if (const Json* history = _historyObject(entry)) {
        return *history;
    }
    return std::nullopt;
}

Json transformFundHistories(const Json& entry, const std::function<Json(Json)>& transform) {
    Json copy = entry;
    if (!copy.is_object()) {
        return copy;
    }
    if (const Json& history = jsonField(entry, "history"); history.is_object()) {
        copy["history"] = transform(history);
    }
    const Json& raw = jsonField(entry, "raw");
    if (const Json& rawHistory = jsonField(raw, "history"); raw.is_object() && rawHistory.is_object()) {
        copy["raw"]["history"] = transform(rawHistory);
    }
    return copy;
}

Json writeFundHistoryRowsToPayload(const Json& entry, const std::vector<Json>& rows) {
    Json copy = entry.is_object() ? entry : Json::object();
    const auto withRows = [&rows](const Json& history) {
        if (!history.is_null() && !history.is_object()) {
            throw AppException("基金历史数据格式无效，无法写入历史净值");
        }
        Json updated = history.is_object() ? history : Json::object();
        updated["allRows"] = Json(rows);
        return updated;
    };
    const Json& history = jsonField(entry, "history");
    const Json& raw = jsonField(entry, "raw");
    if (history.is_object() || !raw.is_object()) {
        copy["history"] = withRows(history);
    } else {
        copy["raw"]["history"] = withRows(jsonField(raw, "history"));
    }
    return copy;
}

// Whether a fund entry keeps its history in the legacy place, under "raw".
bool _historyUnderRaw(const Json& entry) {
    return !jsonField(entry, "history").is_object() && jsonField(entry, "raw").is_object();
}

// Puts each fund's stored rows back into `funds` in place, as writeFundHistoryRowsToPayload does
// for one entry. Every entry is checked before the first write, so a failure leaves them as they were.
void _writeStoredRowsInPlace(Json& funds, _StoredRows& stored) {
    std::vector<std::pair<Json*, std::vector<Json>*>> writes;
    for (Json& entry : funds) {
        if (!entry.is_object()) {
            continue;
        }
        const auto found = stored.find(asString(jsonField(entry, "code")));
        if (found == stored.end() || found->second.empty()) {
            continue;
        }
        const Json& history = _historyUnderRaw(entry) ? jsonField(jsonField(entry, "raw"), "history")
                                                      : jsonField(entry, "history");
        if (!history.is_null() && !history.is_object()) {
            throw AppException("基金历史数据格式无效，无法写入历史净值");
        }
        writes.emplace_back(&entry, &found->second);
    }
    // The rows move into their fund; a code listed twice copies them from its first entry.
    std::map<const std::vector<Json>*, const Json*> written;
    for (const auto& [entry, rows] : writes) {
        Json& slot = _historyUnderRaw(*entry) ? (*entry)["raw"]["history"] : (*entry)["history"];
        if (!slot.is_object()) {
            slot = Json::object();
        }
        const auto first = written.find(rows);
        Json& target = slot["allRows"];
        target = first != written.end() ? *first->second : Json(std::move(*rows));
        written.emplace(rows, &target);
    }
}

// The history rows of every fund entry with a code, copied out of the payload.
std::vector<_PendingHistory> _payloadHistoryRows(const Json& payload) {
    std::vector<_PendingHistory> pending;
    const Json& funds = jsonField(payload, "funds");
    if (!funds.is_array()) {
        return pending;
    }
    for (const Json& entry : funds) {
        std::string code = asString(jsonField(entry, "code"));
        const Json* history = _historyObject(entry);
        const Json* rows = history != nullptr ? &jsonField(*history, "allRows") : nullptr;
        if (code.empty() || rows == nullptr || !rows->is_array() || rows->empty()) {
            continue;
        }
        pending.push_back(_PendingHistory{std::move(code), *rows});
    }
    return pending;
}

QCoro::Task<bool> FundSequenceCacheService::savePayloadHistories(SharedValue<Json> payload) const {
    // The payload is shared and never changed: its rows are copied on a worker, not here.
    auto picking =
        runOnPool(*QThreadPool::globalInstance(), [payload] { return _payloadHistoryRows(*payload); });
    std::vector<_PendingHistory> pending = co_await std::move(picking);
    // The rows are copied out: the payload is not held while they are written.
    payload = SharedValue<Json>();
    auto writing = _writeInBatches(database_, std::move(pending));
    co_return co_await std::move(writing);
}

QCoro::Task<bool> FundSequenceCacheService::saveFundHistories(FundHistoryRowsByCode histories) const {
    std::vector<_PendingHistory> pending;
    for (auto& [code, rows] : histories) {
        if (isCacheFundCode(code) && !rows.empty()) {
            pending.push_back(_PendingHistory{std::move(code), Json(std::move(rows))});
        }
    }
    auto writing = _writeInBatches(database_, std::move(pending));
    co_return co_await std::move(writing);
}

QCoro::Task<std::map<std::string, std::vector<Json>>>
FundSequenceCacheService::loadFundHistories(std::vector<std::string> codes) const {
    AppCacheDatabase database = database_;
    const std::vector<std::string> kept = distinctCacheFundCodes(codes);
    if (kept.empty()) {
        co_return _StoredRows{};
    }
    std::exception_ptr failure;
    try {
        auto reading = database.read([kept](SqliteConnection& db) {
            return _readStoredRows(db, kept, kTrendHistoryRowsPerFund, true);
        });
        co_return co_await std::move(reading);
    } catch (...) {
        failure = std::current_exception();
    }
    logFailure(LogName::localCacheService, "读取历史净值缓存失败", failure);
    co_return _StoredRows{};
}

namespace {

// Each fund code of the payload once, in the payload's order.
std::vector<std::string> _payloadFundCodes(const Json& payload) {
    std::vector<std::string> codes;
    const Json& funds = jsonField(payload, "funds");
    if (!funds.is_array()) {
        return codes;
    }
    std::set<std::string> seen;
    for (const Json& entry : funds) {
        if (!entry.is_object()) {
            continue;
        }
        std::string code = asString(jsonField(entry, "code"));
        if (!code.empty() && seen.insert(code).second) {
            codes.push_back(std::move(code));
        }
    }
    return codes;
}

void _mergeStoredRows(Json& payload, _StoredRows& stored) {
    // In place: the payload is ours, and a copy of every fund cost the start a whole payload.
    const ScopedStep step("history merge");
    _writeStoredRowsInPlace(payload["funds"], stored);
}

void _logHydrateFailure(const std::exception_ptr& failure) {
    logFailure(LogName::localCacheService, "恢复历史净值缓存失败，使用原数据", failure);
}

} // namespace

QCoro::Task<Json> FundSequenceCacheService::hydratePayload(Json payload) const {
    AppCacheDatabase database = database_;
    std::vector<std::string> codes = _payloadFundCodes(payload);
    if (codes.empty()) {
        co_return payload;
    }
    std::exception_ptr failure;
    try {
        auto reading = database.read([codes = std::move(codes)](SqliteConnection& db) {
            return _readStoredRows(db, codes, kHistoryRowsPerFund, false);
        });
        _StoredRows stored = co_await std::move(reading);
        _mergeStoredRows(payload, stored);
        co_return payload;
    } catch (...) {
        failure = std::current_exception();
    }
    _logHydrateFailure(failure);
    co_return payload;
}

void FundSequenceCacheService::hydratePayloadOn(SqliteConnection& db, Json& payload) {
    const std::vector<std::string> codes = _payloadFundCodes(payload);
    if (codes.empty()) {
        return;
    }
    try {
        _StoredRows stored = _readStoredRows(db, codes, kHistoryRowsPerFund, false);
        _mergeStoredRows(payload, stored);
    } catch (...) {
        _logHydrateFailure(std::current_exception());
    }
}

} // namespace varnelo
