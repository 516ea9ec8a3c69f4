#include "core/sqlite/sqlite_versioned_open.h"

namespace varnelo {

std::unique_ptr<SqliteConnection> openVersionedSqliteDatabase(const std::string& path,
                                                              const SqliteOpenHooks& hooks) {
    auto db = SqliteConnection::open(path, SqliteConnection::Mode::readWriteCreate);
    if (hooks.configure) {
        hooks.configure(*db);
    }
    const auto readVersion = [&db] {
        const auto rows = db->query("PRAGMA user_version");
        return rows.empty() ? 0 : static_cast<int>(sqliteInt(rows.front().front()).value_or(0));
    };
    if (readVersion() < hooks.version) {
        SqliteTransaction transaction(*db, SqliteTransaction::Kind::exclusive);
        // Read again inside the lock: another process may have set the file up meanwhile.
        const int stored = readVersion();
        if (stored < hooks.version) {
            if (stored == 0) {
                if (hooks.onCreate) {
                    hooks.onCreate(*db);
                }
            } else if (hooks.onUpgrade) {
                hooks.onUpgrade(*db, stored, hooks.version);
            }
            // PRAGMA takes no parameters; the version is our own integer constant.
            db->execute("PRAGMA user_version = " + std::to_string(hooks.version));
        }
        transaction.commit();
    }
    if (hooks.onOpen) {
        hooks.onOpen(*db);
    }
    return db;
}

} // namespace varnelo
