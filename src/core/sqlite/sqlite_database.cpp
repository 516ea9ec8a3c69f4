#include "core/sqlite/sqlite_database.h"

#include "core/json/json_text.h"

#include <sqlite3.h>

#include <array>
#include <climits>
#include <utility>

namespace varnelo {
namespace {

struct _CodeName {
    int code;
    std::string_view name;
};

constexpr std::array<_CodeName, 31> kCodeNames = {{
    {SQLITE_OK, "SQLITE_OK"},
    {SQLITE_ERROR, "SQLITE_ERROR"},
    {SQLITE_INTERNAL, "SQLITE_INTERNAL"},
    {SQLITE_PERM, "SQLITE_PERM"},
    {SQLITE_ABORT, "SQLITE_ABORT"},
    {SQLITE_BUSY, "SQLITE_BUSY"},
    {SQLITE_LOCKED, "SQLITE_LOCKED"},
    {SQLITE_NOMEM, "SQLITE_NOMEM"},
    {SQLITE_READONLY, "SQLITE_READONLY"},
    {SQLITE_INTERRUPT, "SQLITE_INTERRUPT"},
    {SQLITE_IOERR, "SQLITE_IOERR"},
    {SQLITE_CORRUPT, "SQLITE_CORRUPT"},
    {SQLITE_NOTFOUND, "SQLITE_NOTFOUND"},
    {SQLITE_FULL, "SQLITE_FULL"},
    {SQLITE_CANTOPEN, "SQLITE_CANTOPEN"},
    {SQLITE_PROTOCOL, "SQLITE_PROTOCOL"},
    {SQLITE_EMPTY, "SQLITE_EMPTY"},
    {SQLITE_SCHEMA, "SQLITE_SCHEMA"},
    {SQLITE_TOOBIG, "SQLITE_TOOBIG"},
    {SQLITE_CONSTRAINT, "SQLITE_CONSTRAINT"},
    {SQLITE_MISMATCH, "SQLITE_MISMATCH"},
    {SQLITE_MISUSE, "SQLITE_MISUSE"},
    {SQLITE_NOLFS, "SQLITE_NOLFS"},
    {SQLITE_AUTH, "SQLITE_AUTH"},
    {SQLITE_FORMAT, "SQLITE_FORMAT"},
    {SQLITE_RANGE, "SQLITE_RANGE"},
    {SQLITE_NOTADB, "SQLITE_NOTADB"},
    {SQLITE_NOTICE, "SQLITE_NOTICE"},
    {SQLITE_WARNING, "SQLITE_WARNING"},
    {SQLITE_ROW, "SQLITE_ROW"},
    {SQLITE_DONE, "SQLITE_DONE"},
}};

std::string _message(int code, std::string_view detail) {
    std::string message = "本地数据库操作失败（";
    message += sqliteCodeName(code);
    message += "）";
    if (!detail.empty()) {
        message += "：";
        message += detail;
    }
    return message;
}

[[noreturn]] void _throwFor(sqlite3* db, int rc) {
    const char* detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    // sqlite3_errmsg can lag behind for errors that did not pass through the connection.
    throw SqliteError((code & 0xff) == (rc & 0xff) ? code : rc, detail ? detail : "");
}

} // namespace

SqliteError::SqliteError(int code, std::string_view detail)
    : AppException(_message(code, detail))
    , code_(code) {}

std::string_view sqliteCodeName(int code) {
    const int primary = code & 0xff;
    for (const auto& entry : kCodeNames) {
        if (entry.code == primary) {
            return entry.name;
        }
    }
    return "SQLITE_UNKNOWN";
}

// ---- SqliteStatement

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr))
    , statement_(std::exchange(other.statement_, nullptr)) {}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(statement_);
        db_ = std::exchange(other.db_, nullptr);
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(statement_);
}

void SqliteStatement::_check(int rc) const {
    if (rc != SQLITE_OK) {
        _throwFor(db_, rc);
    }
}

SqliteStatement& SqliteStatement::bind(int index, const SqliteValue& value) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(value)) {
        rc = sqlite3_bind_null(statement_, index);
    } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        rc = sqlite3_bind_int64(statement_, index, *integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(statement_, index, *real);
    } else {
        const auto& text = std::get<std::string>(value);
        rc = sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    _check(rc);
    return *this;
}

SqliteStatement& SqliteStatement::bindAll(std::span<const SqliteValue> values) {
    int index = 1;
    for (const auto& value : values) {
        bind(index++, value);
    }
    return *this;
}

bool SqliteStatement::step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    _throwFor(db_, rc);
}

void SqliteStatement::run() {
    while (step()) {
    }
}

void SqliteStatement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

int SqliteStatement::columnCount() const {
    return sqlite3_column_count(statement_);
}

bool SqliteStatement::isNull(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

std::optional<std::string> SqliteStatement::text(int column) const {
    if (isNull(column)) {
        return std::nullopt;
    }
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    const int size = sqlite3_column_bytes(statement_, column);
    return std::string(data ? data : "", static_cast<std::size_t>(size));
}

std::int64_t SqliteStatement::int64(int column) const {
    return sqlite3_column_int64(statement_, column);
}

SqliteValue SqliteStatement::value(int column) const {
    switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_NULL:
        return nullptr;
    case SQLITE_INTEGER:
        return int64(column);
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement_, column);
    default:
        return *text(column);
    }
}

// ---- SqliteConnection

std::unique_ptr<SqliteConnection> SqliteConnection::open(const std::string& path, Mode mode) {
    const int flags =
        mode == Mode::readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        const int code = db ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close_v2(db);
        throw SqliteError(code, detail);
    }
    sqlite3_extended_result_codes(db, 1);
    return std::unique_ptr<SqliteConnection>(new SqliteConnection(db, path));
}

SqliteConnection::~SqliteConnection() {
    statements_.clear();
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    sqlite3_close_v2(db_);
}

SqliteStatement SqliteConnection::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    const int rc = sqlite3_prepare_v2(
        db_, sql.data(), static_cast<int>(std::min<std::size_t>(sql.size(), INT_MAX)), &statement, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(statement);
        _throwFor(db_, rc);
    }
    if (!statement) {
        throw SqliteError(SQLITE_MISUSE, "空的 SQL 语句");
    }
    return SqliteStatement(db_, statement);
}

SqliteStatement& SqliteConnection::cachedStatement(const std::string& sql) {
    auto found = statements_.find(sql);
    if (found == statements_.end()) {
        found = statements_.emplace(sql, std::make_unique<SqliteStatement>(prepare(sql))).first;
    } else {
        found->second->reset();
    }
    return *found->second;
}

void SqliteConnection::execute(std::string_view sql, std::span<const SqliteValue> args) {
    auto statement = prepare(sql);
    statement.bindAll(args);
    statement.run();
}

std::vector<std::vector<SqliteValue>> SqliteConnection::query(std::string_view sql,
                                                              std::span<const SqliteValue> args) {
    auto statement = prepare(sql);
    statement.bindAll(args);
    std::vector<std::vector<SqliteValue>> rows;
    const int columns = statement.columnCount();
    while (statement.step()) {
        auto& row = rows.emplace_back();
        row.reserve(static_cast<std::size_t>(columns));
        for (int column = 0; column < columns; ++column) {
            row.push_back(statement.value(column));
        }
    }
    return rows;
}

std::int64_t SqliteConnection::changes() const {
    return sqlite3_changes64(db_);
}

void SqliteConnection::releaseCachedPages() {
    sqlite3_db_release_memory(db_);
}

std::int64_t SqliteConnection::cachedPageBytes() const {
    int current = 0;
    int highest = 0;
    sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0);
    return current;
}

bool SqliteConnection::tableExists(std::string_view table) {
    const SqliteValue name{std::string(table)};
    return !query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).empty();
}

void SqliteConnection::setTrace(std::function<void(std::string_view sql)> trace) {
    if (!trace) {
        sqlite3_trace_v2(db_, 0, nullptr, nullptr);
        trace_.reset();
        return;
    }
    trace_ = std::make_unique<std::function<void(std::string_view)>>(std::move(trace));
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &SqliteConnection::_traceCallback, trace_.get());
}

int SqliteConnection::_traceCallback(unsigned type, void* context, void*, void* sql) {
    if (type == SQLITE_TRACE_STMT && context && sql) {
        (*static_cast<std::function<void(std::string_view)>*>(context))(static_cast<const char*>(sql));
    }
    return 0;
}

// ---- SqliteTransaction

SqliteTransaction::SqliteTransaction(SqliteConnection& db, Kind kind)
    : db_(db) {
    switch (kind) {
    case Kind::deferred:
        db_.execute("BEGIN DEFERRED");
        break;
    case Kind::immediate:
        db_.execute("BEGIN IMMEDIATE");
        break;
    case Kind::exclusive:
        db_.execute("BEGIN EXCLUSIVE");
        break;
    }
}

SqliteTransaction::~SqliteTransaction() {
    if (open_) {
        try {
            db_.execute("ROLLBACK");
        } catch (const SqliteError&) {
            // SQLite may already have rolled back on its own (for example after SQLITE_FULL).
        }
    }
}

void SqliteTransaction::commit() {
    db_.execute("COMMIT");
    open_ = false;
}

// ---- helpers

std::string sqlPlaceholders(std::size_t count) {
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            text += ',';
        }
        text += '?';
    }
    return text;
}

std::optional<std::string> sqliteText(const SqliteValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return *text;
    }
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return std::to_string(*integer);
    }
    if (const auto* real = std::get_if<double>(&value)) {
        return formatDouble(*real);
    }
    return std::nullopt;
}

std::optional<std::int64_t> sqliteInt(const SqliteValue& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return *integer;
    }
    if (const auto* real = std::get_if<double>(&value)) {
        return static_cast<std::int64_t>(*real);
    }
    return std::nullopt;
}

} // namespace varnelo
