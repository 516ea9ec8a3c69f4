/*
 * Checks how the cache file comes to its folder and how it is opened. The migration is driven with
 * explicit folders, the path resolution through environment variables, and the retry with scripted
 * attempts on a fake clock. Small SQLite files carry a marker row, so the marker found below data/
 * tells which source was copied. A resolved path is remembered for the whole process, so the
 * fixture resets it after each test.
 */
#include "core/async/detach.h"
#include "core/async/run_task.h"
#include "core/errors/app_exception.h"
#include "core/sqlite/sqlite_database.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/local/app_database.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

using namespace varnelo;
using namespace std::chrono_literals;
using varnelo::testing::FakeClock;
using varnelo::testing::LogCapture;
using varnelo::testing::ScopedEnv;
using varnelo::testing::utcInstant;

namespace {

// A file that cannot be opened gives the same empty array as an empty file. The tests compare two
// results only for a file that makeDatabase has just written.
QByteArray readBytes(const std::string& path) {
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The ASSERT needs a void function and leaves only this helper; the calling test goes on. The
// folder is made first because QFile does not create it.
void writeBytes(const std::string& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(QString::fromStdString(path)).absolutePath());
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Every file lives below one temporary folder and is named relative to it: "exe" and "cwd" play
// the earlier locations, "data" the target.
class AppDatabaseTest : public ::testing::Test {
protected:
    // Without the reset, the next test would be given a path inside a temporary folder that is
    // already gone.
    void TearDown() override { resetAppDatabasePathsForTests(); }

    std::string path(const std::string& relative) const { return dir_.path().toStdString() + "/" + relative; }

    // A database of ours (a cache table holding `marker`), or of somebody else.
    void makeDatabase(const std::string& relative, const std::string& marker, bool ours = true) {
        QDir().mkpath(QFileInfo(QString::fromStdString(path(relative))).absolutePath());
        auto db = SqliteConnection::open(path(relative), SqliteConnection::Mode::readWriteCreate);
        // Both kinds have the same columns, so only the name of the table tells our database from
        // a foreign one.
        const char* table = ours ? "ranking_cache" : "photos";
        // The table name is joined into the text because SQL arguments can stand for values only;
        // the marker is passed as an argument.
        db->execute(std::string("CREATE TABLE ") + table +
                    " (cache_key TEXT PRIMARY KEY, payload_json TEXT)");
        db->execute(std::string("INSERT INTO ") + table + " VALUES ('marker', ?)", {SqliteValue(marker)});
    }

    std::string markerOf(const std::string& relative) const {
        // Opened for reading only, so that looking at the target does not create or change it.
        auto db = SqliteConnection::open(path(relative), SqliteConnection::Mode::readOnly);
        return *sqliteText(db->query("SELECT payload_json FROM ranking_cache").front().front());
    }

    // `locations` are folders in order of preference, each searched for a file of the target's
    // name. The schema's table names tell the migration what one of our databases looks like.
    std::string migrate(std::vector<std::string> locations) {
        return runTask(migrateAppDatabase(path("data"), std::move(locations), "varnelo_cache.db",
                                          cacheDatabaseSchemaTables()));
    }

    QTemporaryDir dir_;
};

} // namespace

TEST_F(AppDatabaseTest, AnExistingTargetWinsAndEarlierFilesAreNeverTouched) {
    makeDatabase("data/varnelo_cache.db", "target");
    makeDatabase("exe/varnelo_cache.db", "earlier");
    // Taken before the migration: comparing bytes also finds a change that would leave the marker
    // as it is.
    const QByteArray earlierBefore = readBytes(path("exe/varnelo_cache.db"));

    EXPECT_EQ(migrate({path("exe"), path("cwd")}), path("data/varnelo_cache.db"));
    EXPECT_EQ(markerOf("data/varnelo_cache.db"), "target");
    EXPECT_EQ(readBytes(path("exe/varnelo_cache.db")), earlierBefore);
}

TEST_F(AppDatabaseTest, CopiesTheFirstEarlierDatabaseThroughAStaleTemporaryFile) {
    makeDatabase("exe/varnelo_cache.db", "below the program");
    makeDatabase("cwd/varnelo_cache.db", "below the working directory");
    // The leftover is no database, so the copy can succeed only if it replaces these bytes instead
    // of building on them.
    writeBytes(path("data/varnelo_cache.db.migrating"), "left by an interrupted copy");
    const QByteArray earlierBefore = readBytes(path("exe/varnelo_cache.db"));

    EXPECT_EQ(migrate({path("exe"), path("cwd")}), path("data/varnelo_cache.db"));
    EXPECT_EQ(markerOf("data/varnelo_cache.db"), "below the program");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path("data/varnelo_cache.db.migrating"))));
    EXPECT_EQ(readBytes(path("exe/varnelo_cache.db")), earlierBefore);
}

TEST_F(AppDatabaseTest, CopiesOnlyAnEarlierFileThatIsOneOfOurDatabases) {
    // `foreignIsSqlite` selects what lies at the preferred location, a database with another table
    // or plain bytes; `oursInCwd` tells whether the second location has a file worth copying.
    struct Case {
        const char* name;
        bool foreignIsSqlite;
        bool oursInCwd;
    };
    const Case cases[] = {
        {"not a database, then ours", false, true},
        {"a database without our tables, then ours", true, true},
        {"only a foreign database", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty folder. A target left by the case before would win at
        // once, and the earlier locations would not be looked at.
        QDir(dir_.path()).removeRecursively();
        QDir().mkpath(dir_.path());
        if (c.foreignIsSqlite) {
            makeDatabase("exe/varnelo_cache.db", "someone else's", false);
        } else {
            // A run of 'z' lacks the header that every non-empty plain SQLite file starts with.
            writeBytes(path("exe/varnelo_cache.db"), QByteArray(8192, 'z'));
        }
        if (c.oursInCwd) {
            makeDatabase("cwd/varnelo_cache.db", "ours");
        }
        const LogCapture log;
        // The target path is returned in the last case too, where nothing was copied and no file
        // exists there.
        EXPECT_EQ(migrate({path("exe"), path("cwd")}), path("data/varnelo_cache.db"));
        EXPECT_TRUE(log.contains(QStringLiteral("跳过早期位置的数据库文件")));
        if (c.oursInCwd) {
            EXPECT_EQ(markerOf("data/varnelo_cache.db"), "ours");
        } else {
            EXPECT_FALSE(QFile::exists(QString::fromStdString(path("data/varnelo_cache.db"))));
        }
        EXPECT_FALSE(QFile::exists(QString::fromStdString(path("data/varnelo_cache.db.migrating"))));
    }
}

namespace {

// While it lives, SQLite's default file system fails every open of a main database file whose path
// ends in `pathSuffix` with `code`, as a virus scanner or backup tool holding the file would make it.
class FailingOpens {
public:
    // Copies the default file system and replaces only its open function, so the copied entries
    // for deleting, checking and naming files stay as they were. The last argument of the
    // registration makes it the default for connections that name no file system. The fields are
    // filled in before that, since SQLite may use them from then on.
    FailingOpens(std::string pathSuffix, int code) {
        original_ = sqlite3_vfs_find(nullptr);
        vfs_ = *original_;
        vfs_.zName = "failing-opens";
        // The link belongs to SQLite's own list; the copied value would point into the place of
        // the original.
        vfs_.pNext = nullptr;
        // SQLite hands only the file system to the static function; this pointer leads from there
        // back to the object.
        vfs_.pAppData = this;
        vfs_.xOpen = &FailingOpens::_open;
        suffix_ = std::move(pathSuffix);
        code_ = code;
        sqlite3_vfs_register(&vfs_, 1);
    }
    ~FailingOpens() {
        // The original becomes the default again before the copy goes. The copy is a member of
        // this object, so SQLite must have let go of it before the memory ends.
        sqlite3_vfs_register(original_, 1);
        sqlite3_vfs_unregister(&vfs_);
    }
    // SQLite keeps the address of vfs_, and pAppData points at this object, so neither may move.
    FailingOpens(const FailingOpens&) = delete;
    FailingOpens& operator=(const FailingOpens&) = delete;

    int failures() const { return failures_; }

private:
    // The name is null for some temporary files, hence length 0. With the 21 characters of
    // "/exe/varnelo_cache.db" and a path of 30, the comparison starts at character 9. The flag
    // test lets journal and WAL files pass.
    static int _open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
        auto* self = static_cast<FailingOpens*>(vfs->pAppData);
        const std::size_t length = name ? std::strlen(name) : 0;
        if ((flags & SQLITE_OPEN_MAIN_DB) && length >= self->suffix_.size() &&
            self->suffix_.compare(0, std::string::npos, name + length - self->suffix_.size()) == 0) {
            ++self->failures_;
            // SQLite closes a file whose pMethods is set even when the open failed, so it has to
            // be null here.
            file->pMethods = nullptr;
            return self->code_;
        }
        // The original is given its own structure and not `vfs`: the platform's open keeps data of
        // its own in pAppData, which in the copy points to this class.
        return self->original_->xOpen(self->original_, name, file, flags, outFlags);
    }

    // Owned by SQLite; kept to pass opens on and to be made the default again.
    sqlite3_vfs* original_ = nullptr;
    sqlite3_vfs vfs_{};
    std::string suffix_;
    int code_ = SQLITE_OK;
    // Atomic because a file may be opened on another thread than the one that reads the count.
    std::atomic<int> failures_{0};
};

} // namespace

TEST_F(AppDatabaseTest, AnEarlierFileThatCannotBeReadNowIsCopiedOnALaterStart) {
    struct Case {
        const char* name;
        int code;
    };
    const Case cases[] = {
        {"cannot open", SQLITE_CANTOPEN},
        {"I/O error", SQLITE_IOERR},
        {"read error", SQLITE_IOERR_READ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(dir_.path()).removeRecursively();
        QDir().mkpath(dir_.path());
        makeDatabase("exe/varnelo_cache.db", "ours");
        {
            const FailingOpens held("/exe/varnelo_cache.db", c.code);
            // A file that is only out of reach must end the migration with an error. If it were
            // skipped like a foreign one, a new empty database could take the target's place and
            // win at every later start.
            EXPECT_THROW(migrate({path("exe"), path("cwd")}), AppException);
            // Shows that the error came from the simulated open and not from something else.
            EXPECT_GE(held.failures(), 1);
        }
        // No empty database took its place, so the next start copies it.
        EXPECT_FALSE(QFile::exists(QString::fromStdString(path("data/varnelo_cache.db"))));
        // The block above has ended and with it the failing opens, so the same call now reaches
        // the file.
        EXPECT_EQ(migrate({path("exe"), path("cwd")}), path("data/varnelo_cache.db"));
        EXPECT_EQ(markerOf("data/varnelo_cache.db"), "ours");
    }
}

TEST_F(AppDatabaseTest, WithoutAnEarlierFileOnlyTheFolderIsMade) {
    // The path is returned although nothing lies there; making the file is left to whoever opens
    // it.
    EXPECT_EQ(migrate({path("exe"), path("cwd")}), path("data/varnelo_cache.db"));
    EXPECT_TRUE(QDir(QString::fromStdString(path("data"))).exists());
    EXPECT_FALSE(QFile::exists(QString::fromStdString(path("data/varnelo_cache.db"))));
}

TEST_F(AppDatabaseTest, AFailedResolutionIsForgottenASuccessfulOneIsShared) {
    {
        // All three are taken away together, so that none of them can supply a folder.
        const ScopedEnv noLocalAppData("LOCALAPPDATA", std::nullopt);
        const ScopedEnv noXdg("XDG_DATA_HOME", std::nullopt);
        const ScopedEnv noHome("HOME", std::nullopt);
        try {
            runTask(resolveAppDatabasePath("varnelo_cache.db", cacheDatabaseSchemaTables()));
            FAIL() << "no error";
        } catch (const AppException& e) {
            EXPECT_STREQ(e.what(), "无法确定 Windows 用户数据目录");
        }
    }
    const ScopedEnv localAppData("LOCALAPPDATA", dir_.path().toUtf8());
    std::vector<std::string> resolved;
    const auto collect = [&resolved]() -> QCoro::Task<> {
        auto resolving = resolveAppDatabasePath("varnelo_cache.db", cacheDatabaseSchemaTables());
        resolved.push_back(co_await std::move(resolving));
    };
    // Both detached calls and the one below ask before any path is known, right after the failure
    // above, so they also show that the failure was not kept.
    detach(collect(), "test");
    detach(collect(), "test");
    runTask(resolveAppDatabasePath("varnelo_cache.db", cacheDatabaseSchemaTables()));
    // Only the detached callers add to the list, hence two entries for three calls.
    EXPECT_EQ(resolved, (std::vector<std::string>(2, path("Varnelo/data/varnelo_cache.db"))));

    // Resolved once per process: a later change of the environment does not move the file.
    const ScopedEnv elsewhere("LOCALAPPDATA", "/nonexistent/elsewhere");
    EXPECT_EQ(runTask(resolveAppDatabasePath("varnelo_cache.db", cacheDatabaseSchemaTables())),
              path("Varnelo/data/varnelo_cache.db"));
}

namespace {

// One scripted run: attempt i fails with failures[i], and the first attempt beyond the list
// succeeds. waitsMs holds the gaps between attempts, one fewer than there are attempts.
struct RetryCase {
    const char* name;
    std::vector<std::string> failures; // texts of the failing attempts, in order
    int expectedAttempts;
    bool succeeds;
    std::vector<int> waitsMs;
};

// The co_return is not reached, but it makes this a coroutine: the exception is kept in the task
// and thrown when the task is awaited, not when the function is called.
QCoro::Task<std::shared_ptr<SqliteConnection>> failWith(std::string text) {
    throw AppException(text);
    co_return std::shared_ptr<SqliteConnection>();
}

// The connection is null because the retry test looks only at whether and when an attempt
// succeeds.
QCoro::Task<std::shared_ptr<SqliteConnection>> succeed() {
    co_return std::shared_ptr<SqliteConnection>();
}

} // namespace

TEST(OpenWithRetry, WaitsOnLocksOnlyAndGivesUpAfterFourAttempts) {
    const std::string locked = "本地数据库操作失败（SQLITE_BUSY）：database is locked";
    // The first case varies the spelling: a lock is recognised from the message whatever its case
    // and wherever the words stand in it.
    const RetryCase cases[] = {
        {"three locks, then open",
         {locked, "database IS LOCKED", "sqlite_locked: table"},
         4,
         true,
         {150, 300, 450}},
        {"four locks", {locked, locked, locked, "最后一次：SQLITE_BUSY"}, 4, false, {150, 300, 450}},
        {"another failure",
         {"本地数据库操作失败（SQLITE_CORRUPT）：database disk image is malformed"},
         1,
         false,
         {}},
        {"a lock, then another failure", {locked, "磁盘已满"}, 2, false, {150}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock clock(utcInstant(2024, 5, 10, 1));
        const Instant start = clock.now();
        int attempts = 0;
        std::vector<int> attemptTimesMs;
        // Notes the time of the attempt before its result is chosen. With three failures, attempts
        // 0 to 2 fail and attempt 3 succeeds, at 0, 150, 450 and 900 ms.
        SqliteOpenAction action = [&]() {
            attemptTimesMs.push_back(static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count()));
            const auto index = static_cast<std::size_t>(attempts++);
            return index < c.failures.size() ? failWith(c.failures[index]) : succeed();
        };
        // Stays "pending" if the retry does not end, so the test fails on the comparison instead
        // of hanging.
        std::string outcome = "pending";
        const auto run = [&]() -> QCoro::Task<> {
            try {
                auto opening = openVarneloDatabaseWithRetry(action, clock);
                co_await std::move(opening);
                outcome = "opened";
            } catch (const AppException& e) {
                outcome = e.what();
            }
        };
        // Detached, because the waits end only when this test moves the clock; waiting for the
        // task here would block for good.
        detach(run(), "test");
        clock.advance(149ms);
        EXPECT_EQ(attempts, 1); // no second attempt before the first wait is over
        // Longer than the 900 ms of all three waits together. The clock has to stop at each due
        // time on the way, or the recorded gaps would not be 150, 300 and 450.
        clock.advance(2s);
        EXPECT_EQ(attempts, c.expectedAttempts);
        // The caller gets the error of the last attempt; in "four locks" its text differs from the
        // earlier ones to show that.
        EXPECT_EQ(outcome, c.succeeds ? "opened" : c.failures.back());
        std::vector<int> waits;
        for (std::size_t i = 1; i < attemptTimesMs.size(); ++i) {
            waits.push_back(attemptTimesMs[i] - attemptTimesMs[i - 1]);
        }
        EXPECT_EQ(waits, c.waitsMs);
    }
}
