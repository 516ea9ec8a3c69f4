#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace varnelo {

class Clock;
class SqliteConnection;
struct SqliteOpenHooks;

// Where the database layer of earlier versions (sqflite_common_ffi) put files when it was given no
// folder, taken below the program's folder or the working directory.
inline constexpr const char* kDefaultDatabasesFolder = ".dart_tool/sqflite_common_ffi/databases";

// The busy time-out every connection of ours waits for a lock held by another connection.
inline constexpr int kSqliteBusyTimeoutMs = 5000;

// The full path of a database file in the data folder. The first request for a file name in the
// process copies in a database an earlier version left elsewhere (migrateAppDatabase); callers
// asking at the same time share one resolution, and a failed one is forgotten so the next call
// starts afresh. `schemaTables` are the tables of that database's schema, current and legacy: an
// earlier file is copied only when it holds at least one of them.
QCoro::Task<std::string> resolveAppDatabasePath(std::string fileName, std::vector<std::string> schemaTables);

// The earlier locations, in search order: the default databases folder below the program's
// folder, then below the working directory.
std::vector<std::string> earlierDatabaseLocations();

// Returns targetDirectory/fileName. When no file exists there, copies the first earlier file of
// that name which opens as a SQLite database with one of `schemaTables`: through
// "<target>.migrating" with "VACUUM INTO ?", then renamed into place without ever replacing a file
// that appeared meanwhile. An earlier file that is not a SQLite database (or a damaged one), or
// holds none of `schemaTables`, is skipped (logged); one that cannot be opened or read now (locked,
// held by another program, an I/O error) fails the call, so a later start copies it. The earlier
// file is never changed.
QCoro::Task<std::string> migrateAppDatabase(std::string targetDirectory,
                                            std::vector<std::string> earlierLocations, std::string fileName,
                                            std::vector<std::string> schemaTables);

using SqliteOpenAction = std::function<QCoro::Task<std::shared_ptr<SqliteConnection>>()>;

// Runs `open` up to four times while it fails with a lock error ("database is locked",
// SQLITE_BUSY, SQLITE_LOCKED, in any case), waiting 150, 300 and 450 ms on `clock` between tries.
// Any other failure, and the fourth, is rethrown unchanged.
QCoro::Task<std::shared_ptr<SqliteConnection>> openVarneloDatabaseWithRetry(SqliteOpenAction open,
                                                                            Clock& clock);

// Opens the database file `fileName` of the data folder the way every database of ours opens: the
// path resolved (with the one-time copy from an earlier location, see resolveAppDatabasePath), then
// the versioned open with `hooks` on the database worker, retried while the file is locked.
QCoro::Task<std::shared_ptr<SqliteConnection>> openAppDatabase(std::string fileName,
                                                               std::vector<std::string> schemaTables,
                                                               SqliteOpenHooks hooks, Clock& clock);

// The configure hook of every open of our databases: the busy time-out.
void configureVarneloSqlite(SqliteConnection& db);

// Forgets every resolved path (tests only: each test has its own data folder).
void resetAppDatabasePathsForTests();

} // namespace varnelo
