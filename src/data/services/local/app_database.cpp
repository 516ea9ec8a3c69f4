/*
 * Turns a database file name into an open connection in two stages: find the path, then open the
 * file there. The path stage is shared by the callers of one file name through an in-process map
 * of pending or finished results, and it may first copy an earlier file into the data folder.
 * SQLite work runs on the database worker, while the coroutines around it do the waiting. The path
 * must be settled before the open, because a file created at the target ends the search for
 * earlier ones.
 */
#include "data/services/local/app_database.h"

#include "core/async/clock.h"
#include "core/async/shared_result.h"
#include "core/errors/app_exception.h"
#include "core/log/log.h"
#include "core/platform/app_data_folder.h"
#include "core/platform/file_system.h"
#include "core/sqlite/sqlite_database.h"
#include "core/sqlite/sqlite_versioned_open.h"
#include "core/sqlite/sqlite_worker.h"
#include "core/text/unicode_text.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>

namespace varnelo {
namespace {

// Counts tries, not waits: four tries leave three pauses, 900 ms of sleeping at most.
constexpr int kMaxOpenAttempts = 4;
constexpr auto kOpenRetryStep = std::chrono::milliseconds(150);

// Maps a file name to its pending or finished path. There is no lock, so every use must stay on
// one thread.
std::map<std::string, SharedResult<std::string>>& _databasePaths() {
    static std::map<std::string, SharedResult<std::string>> paths;
    return paths;
}

// Runs detached from the callers, so it takes its arguments by value and reports only through
// `result`, which each waiting caller shares.
QCoro::Task<> _resolve(std::string fileName, std::vector<std::string> schemaTables,
                       SharedResult<std::string> result) {
    std::exception_ptr failure;
    try {
        const std::string dataFolder = varneloDataFolder();
        auto migration =
            migrateAppDatabase(dataFolder, earlierDatabaseLocations(), fileName, std::move(schemaTables));
        std::string path = co_await std::move(migration);
        result.setValue(std::move(path));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Forgotten before the callers hear of the failure, so their next call resolves again.
    auto& paths = _databasePaths();
    // The identity check matters after a reset: the name may by then belong to a newer resolution,
    // which this late failure must not erase.
    if (const auto it = paths.find(fileName); it != paths.end() && it->second == result) {
        paths.erase(it);
    }
    result.setError(failure);
}

// Covers the two ordinary endings, with a reason only for a skip; a failure worth retrying leaves
// as an exception instead.
struct _CopyOutcome {
    bool copied = false;
    std::string skipReason;
};

// The file opened and is plainly no database we could copy (damage does not heal by itself).
bool _isNotADatabase(int code) {
    // Extended result codes keep the primary code in their low byte: 779 (a corrupt index) & 0xff
    // gives 11, SQLITE_CORRUPT.
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// On the database worker: copies the candidate into `temporary` when it is one of our databases.
_CopyOutcome _copyCandidate(const std::string& candidate, const std::string& temporary,
                            const std::vector<std::string>& schemaTables) {
    // Declared outside the try because the copy below still needs the open connection.
    std::unique_ptr<SqliteConnection> source;
    try {
        source = SqliteConnection::open(candidate, SqliteConnection::Mode::readOnly);
        configureVarneloSqlite(*source);
        // SQLite reads a file's header lazily, so a file that is no database may be noticed only
        // at this first query; it therefore sits inside the try.
        const auto rows = source->query("SELECT name FROM sqlite_master WHERE type = 'table'");
        const bool ours = std::any_of(rows.begin(), rows.end(), [&](const auto& row) {
            const auto name = sqliteText(row.front());
            return name && std::find(schemaTables.begin(), schemaTables.end(), *name) != schemaTables.end();
        });
        if (!ours) {
            return {false, "没有本应用的数据表"};
        }
    } catch (const SqliteError& error) {
        // A lock, or a file held open by a virus scanner or backup tool (cannot open, I/O error),
        // says nothing about the file: fail, so the next start tries the copy again instead of
        // creating an empty database that would win over it for good.
        if (!_isNotADatabase(error.code())) {
            throw;
        }
        return {false, error.what()};
    }
    // Includes committed pages still in the write-ahead log, which a plain file copy would miss.
    // SQLite refuses a target that already has content, so `temporary` must be absent or empty. An
    // error here is passed on, not turned into a skip.
    source->execute("VACUUM INTO ?", {SqliteValue(temporary)});
    return {true, {}};
}

// Judges by the lower-cased message, not by a code, so it works for whatever exception type the
// open action throws.
bool _isLockFailure(const std::exception_ptr& failure) {
    const std::string text = toLowerAscii(describeError(failure));
    return text.find("database is locked") != std::string::npos ||
           text.find("sqlite_busy") != std::string::npos || text.find("sqlite_locked") != std::string::npos;
}

QCoro::Task<std::shared_ptr<SqliteConnection>> _openVersionedOnWorker(std::string path,
                                                                      SqliteOpenHooks hooks) {
    // The job holds its own copies of the path and hooks, as it runs on another thread.
    auto opening = runOnSqliteWorker([path, hooks] {
        return std::shared_ptr<SqliteConnection>(openVersionedSqliteDatabase(path, hooks));
    });
    co_return co_await std::move(opening);
}

} // namespace

// Only the first caller's `schemaTables` count; a caller that finds an entry joins it and its own
// list is ignored.
QCoro::Task<std::string> resolveAppDatabasePath(std::string fileName, std::vector<std::string> schemaTables) {
    auto& paths = _databasePaths();
    SharedResult<std::string> shared;
    if (const auto found = paths.find(fileName); found != paths.end()) {
        shared = found->second;
    } else {
        // Stored before the work starts: if the work failed at once and the entry were added
        // afterwards, the failure would stay in the map and be handed to later callers.
        paths.emplace(fileName, shared);
        // May finish (and drop the entry) before it returns.
        _resolve(fileName, std::move(schemaTables), shared);
    }
    // Waits on its own handle, so the outcome arrives even when the map entry is already gone.
    co_return co_await shared.wait();
}

std::vector<std::string> earlierDatabaseLocations() {
    return {joinPath(executableDirectory(), kDefaultDatabasesFolder),
            absolutePath(joinPath(currentDirectory(), kDefaultDatabasesFolder))};
}

QCoro::Task<std::string> migrateAppDatabase(std::string targetDirectory,
                                            std::vector<std::string> earlierLocations, std::string fileName,
                                            std::vector<std::string> schemaTables) {
    const std::string target = joinPath(targetDirectory, fileName);
    // Mere existence decides; the content is not checked, and from then on earlier files are
    // ignored.
    if (pathExists(target)) {
        co_return target;
    }
    createDirectories(targetDirectory);
    const std::string temporary = target + ".migrating";
    bool staleChecked = false;
    for (const auto& location : earlierLocations) {
        const std::string candidate = joinPath(location, fileName);
        // An earlier location can be the target folder itself, where there is nothing to copy.
        if (samePath(candidate, target) || !isRegularFile(candidate)) {
            continue;
        }
        // Once per call is enough, since a skipped candidate clears the temporary file itself. The
        // removal waits until a candidate exists.
        if (!staleChecked) {
            // Left by an interrupted copy.
            removeFile(temporary);
            staleChecked = true;
        }
        auto copy = runOnSqliteWorker([candidate, temporary, schemaTables] {
            return _copyCandidate(candidate, temporary, schemaTables);
        });
        const _CopyOutcome outcome = co_await std::move(copy);
        if (!outcome.copied) {
            logWarning(LogName::localCacheService,
                       "跳过早期位置的数据库文件 " + candidate + "：" + outcome.skipReason);
            removeFile(temporary);
            continue;
        }
        // The target was absent at the start, but the copy took time, so the rename has to check
        // again.
        if (renameWithoutReplacing(temporary, target) == RenameOutcome::targetExists) {
            // Another instance created the target meanwhile: it wins.
            removeFile(temporary);
        }
        co_return target;
    }
    // Nothing was copied, so the returned path may name a file that does not exist yet.
    co_return target;
}

QCoro::Task<std::shared_ptr<SqliteConnection>> openVarneloDatabaseWithRetry(SqliteOpenAction open,
                                                                            Clock& clock) {
    for (int attempt = 1;; ++attempt) {
        std::exception_ptr failure;
        try {
            auto opening = open();
            co_return co_await std::move(opening);
        } catch (...) {
            // The exception is kept and handled after the block because C++ forbids co_await
            // inside a catch handler.
            failure = std::current_exception();
        }
        if (attempt >= kMaxOpenAttempts || !_isLockFailure(failure)) {
            std::rethrow_exception(failure);
        }
        // The pause grows with the attempt: after the second failure it is 150 * 2 = 300 ms.
        auto wait = clock.sleep(kOpenRetryStep * attempt);
        co_await std::move(wait);
    }
}

QCoro::Task<std::shared_ptr<SqliteConnection>> openAppDatabase(std::string fileName,
                                                               std::vector<std::string> schemaTables,
                                                               SqliteOpenHooks hooks, Clock& clock) {
    auto resolving = resolveAppDatabasePath(std::move(fileName), std::move(schemaTables));
    const std::string path = co_await std::move(resolving);
    // Only the open is repeated; the path is already fixed, and a lock met during the copy fails
    // without a retry. The action may run several times, so it passes copies and keeps its own
    // path and hooks.
    SqliteOpenAction action = [path, hooks = std::move(hooks)] {
        return _openVersionedOnWorker(path, hooks);
    };
    auto opening = openVarneloDatabaseWithRetry(std::move(action), clock);
    co_return co_await std::move(opening);
}

// Also applied to the read-only source of a copy, so that read waits for a lock before it fails.
void configureVarneloSqlite(SqliteConnection& db) {
    // A query: the pragma answers with a row, which is ignored.
    db.query("PRAGMA busy_timeout = " + std::to_string(kSqliteBusyTimeoutMs));
}

void resetAppDatabasePathsForTests() {
    // A resolution still running keeps its own handle and can complete for its waiting callers.
    _databasePaths().clear();
}

} // namespace varnelo
