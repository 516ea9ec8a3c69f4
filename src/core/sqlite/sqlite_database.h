#pragma once

#include "core/errors/app_exception.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace varnelo {

// A failure reported by SQLite. The message names the result code ("SQLITE_BUSY") beside SQLite's
// own text, so callers that look for lock errors can tell them from the rest.
class SqliteError : public AppException {
public:
    SqliteError(int code, std::string_view detail);

    // The extended result code.
    int code() const { return code_; }
    int primaryCode() const { return code_ & 0xff; }

private:
    int code_;
};

// "SQLITE_BUSY" for 5 and for every extended code of it; "SQLITE_UNKNOWN" for codes it does not know.
std::string_view sqliteCodeName(int code);

// A value bound to or read from a statement.
using SqliteValue = std::variant<std::nullptr_t, std::int64_t, double, std::string>;

// One prepared statement. Values are always bound, never written into the SQL text.
class SqliteStatement {
public:
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    // Binds parameter `index` (1-based).
    SqliteStatement& bind(int index, const SqliteValue& value);
    // Binds the values to parameters 1..n in order.
    SqliteStatement& bindAll(std::span<const SqliteValue> values);

    // Advances; true while a result row is ready.
    bool step();
    // Steps to the end, ignoring rows.
    void run();
    // Ready for new bindings and another run.
    void reset();

    int columnCount() const;
    bool isNull(int column) const;
    // The column as text; nullopt for NULL.
    std::optional<std::string> text(int column) const;
    std::int64_t int64(int column) const;
    SqliteValue value(int column) const;

private:
    friend class SqliteConnection;
    SqliteStatement(sqlite3* db, sqlite3_stmt* statement)
        : db_(db)
        , statement_(statement) {}
    void _check(int rc) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
};

// One open SQLite connection; closed when destroyed. Not thread-safe: use it from one thread at a
// time (the database worker).
class SqliteConnection {
public:
    enum class Mode {
        readWriteCreate,
        readOnly,
    };

    // Opens `path` (UTF-8); throws SqliteError.
    static std::unique_ptr<SqliteConnection> open(const std::string& path, Mode mode);

    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    ~SqliteConnection();

    const std::string& path() const { return path_; }

    SqliteStatement prepare(std::string_view sql);
    // A statement prepared once and kept with the connection for statements run over and over;
    // it comes reset and unbound. Do not use one cached statement twice at the same time.
    SqliteStatement& cachedStatement(const std::string& sql);
    // Runs one statement with its arguments, ignoring any rows.
    void execute(std::string_view sql, std::span<const SqliteValue> args = {});
    void execute(std::string_view sql, std::initializer_list<SqliteValue> args) {
        execute(sql, std::span<const SqliteValue>(args.begin(), args.size()));
    }
    // Every row of a query, each as its column values.
    std::vector<std::vector<SqliteValue>> query(std::string_view sql, std::span<const SqliteValue> args = {});
    std::vector<std::vector<SqliteValue>> query(std::string_view sql,
                                                std::initializer_list<SqliteValue> args) {
        return query(sql, std::span<const SqliteValue>(args.begin(), args.size()));
    }

    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    bool tableExists(std::string_view table);
    // Frees the page cache's unused pages: a large row read or written fills it, and the pages stay
    // for the whole run otherwise.
    void releaseCachedPages();
    // Bytes the connection's page cache holds.
    std::int64_t cachedPageBytes() const;

    // Calls `trace` with the SQL text of every statement as it starts (diagnostics and tests);
    // an empty function ends the tracing.
    void setTrace(std::function<void(std::string_view sql)> trace);

private:
    SqliteConnection(sqlite3* db, std::string path)
        : db_(db)
        , path_(std::move(path)) {}
    static int _traceCallback(unsigned type, void* context, void* statement, void* sql);

    sqlite3* db_ = nullptr;
    std::string path_;
    std::unique_ptr<std::function<void(std::string_view)>> trace_;
    std::unordered_map<std::string, std::unique_ptr<SqliteStatement>> statements_;
};

// A transaction that rolls back unless committed.
class SqliteTransaction {
public:
    enum class Kind {
        deferred,
        immediate,
        exclusive,
    };

    explicit SqliteTransaction(SqliteConnection& db, Kind kind = Kind::immediate);
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;
    ~SqliteTransaction();

    void commit();

private:
    SqliteConnection& db_;
    bool open_ = true;
};

// "?,?,?" with `count` placeholders: the only text ever built into our SQL.
std::string sqlPlaceholders(std::size_t count);

// Readers of a query row's values.
std::optional<std::string> sqliteText(const SqliteValue& value);
std::optional<std::int64_t> sqliteInt(const SqliteValue& value);

} // namespace varnelo
