#pragma once

#include "core/sqlite/sqlite_database.h"

#include <functional>
#include <memory>
#include <string>

namespace varnelo {

// The hooks of a versioned open; every hook runs on the calling thread (the database worker).
struct SqliteOpenHooks {
    // The schema version the caller works with (stored as PRAGMA user_version).
    int version = 1;
    std::function<void(SqliteConnection&)> configure;
    // A new file (stored version 0).
    std::function<void(SqliteConnection&)> onCreate;
    // An older file: (connection, stored version, new version).
    std::function<void(SqliteConnection&, int, int)> onUpgrade;
    std::function<void(SqliteConnection&)> onOpen;
};

// Opens `path` for reading and writing (creating it), then: configure; when the stored version
// differs, one exclusive transaction that runs onCreate or onUpgrade and stores the new version;
// then onOpen. A file of a newer schema is left at its version. Any failure closes the connection
// and is thrown.
std::unique_ptr<SqliteConnection> openVersionedSqliteDatabase(const std::string& path,
                                                              const SqliteOpenHooks& hooks);

} // namespace varnelo
