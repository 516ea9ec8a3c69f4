/*
 * Checks a key-value store that holds its values in memory and mirrors them in one JSON file, and
 * finally the fake that stands in for it. A plain set or remove writes the file before it returns,
 * while storePreparedString and storeChanges show their values at once and leave the writing to a
 * worker thread. Results are read through the store, through a second store opened on the same
 * path, or as raw bytes. Failures come from a folder placed where the file belongs, a hook that
 * throws, or a clock that makes a file name predictable.
 */
#include "core/async/run_task.h"
#include "core/async/thread_handoff.h"
#include "core/errors/app_exception.h"
#include "core/json/json_text.h"
#include "core/storage/atomic_file.h"
#include "core/storage/key_value_store.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>

using varnelo::JsonFileKeyValueStore;

namespace {

// The settings folder does not exist in a new temporary folder, so the store has to create it on
// its first write.
QString storePath(const QTemporaryDir& dir) {
    return dir.path() + QStringLiteral("/settings/store.json");
}

// A file that cannot be opened gives the same empty result as an empty file, so compare against
// non-empty content.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Puts bytes on disk without going through a store. The folder is made first because QFile does
// not create missing parents.
void writeFileKeyValueStore(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A folder where the file should be makes every replacement of it fail.
bool blockReplacement(const QString& path) {
    // mkpath cannot create a folder where a file stands, so the file goes first. Its content is
    // lost: once a test removes the folder again, whatever a later write puts on disk comes from
    // the store's memory.
    QFile::remove(path);
    return QDir().mkpath(path + QStringLiteral("/blocked"));
}

} // namespace

TEST(JsonFileKeyValueStore, KeepsEveryTypeAcrossReopen) {
    QTemporaryDir dir;
    {
        // The inner scope destroys this store before the file is opened again, so the values below
        // can come from nowhere but the disk.
        JsonFileKeyValueStore store(storePath(dir));
        store.setString("s", "中文");
        store.setStringList("l", {"a", "", "b"});
        store.setBool("b", false);
        store.setInt("i", 1);
        // 1 and 1.0 have to stay apart in the file: afterwards "d" answers getDouble but not
        // getInt, and "i" the other way round.
        store.setDouble("d", 1.0);
        store.setDouble("big", 1e22);
        // 9223372036854775807 has no exact double, so it survives only if it is written and read
        // as an integer.
        store.setInt("max", std::numeric_limits<std::int64_t>::max());
    }
    JsonFileKeyValueStore reopened(storePath(dir));
    EXPECT_EQ(reopened.getString("s"), "中文");
    EXPECT_EQ(reopened.getStringList("l"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(reopened.getBool("b"), false);
    EXPECT_EQ(reopened.getInt("i"), 1);
    EXPECT_EQ(reopened.getDouble("d"), 1.0); // a double stays a double
    EXPECT_EQ(reopened.getInt("d"), std::nullopt);
    EXPECT_EQ(reopened.getDouble("i"), std::nullopt);
    EXPECT_EQ(reopened.getDouble("big"), 1e22);
    EXPECT_EQ(reopened.getInt("max"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(reopened.getString("missing"), std::nullopt);
}

TEST(JsonFileKeyValueStore, RewritesHoldEveryValueAsSetLast) {
    QTemporaryDir dir;
    const QString path = storePath(dir);
    JsonFileKeyValueStore store(path);
    // Quotes, a backslash and Chinese text need correct escaping, and the 100000 extra characters
    // make the value large beside the small ones rewritten around it.
    const std::string ledger = R"({"161725":{"note":"引号\"和\\反斜杠"}})" + std::string(100000, 'x');
    store.setString("ledger", ledger);
    store.setInt("n", 1);
    store.setString("message", "第一条");
    // Values kept from earlier writes beside changed ones, a number that changes only its kind, a
    // removed key.
    store.setString("message", "第二条");
    // The number is equal to the 1 set before, so a comparison by value alone would miss the
    // change of kind.
    store.setDouble("n", 1.0);
    store.setString("gone", "x");
    store.remove("gone");
    // A text encoded beforehand (on a worker) is written as if set plainly.
    store.setPreparedString("ledger", varnelo::KeyValueStore::prepareString(ledger + "y"));

    // The comparison is byte for byte, so the form of numbers, the escaping and the order of keys
    // count as well as the values. The removed key must leave no trace.
    const varnelo::Json expected = {{"ledger", ledger + "y"}, {"n", 1.0}, {"message", "第二条"}};
    const std::string text = varnelo::dumpJson(expected);
    EXPECT_EQ(readAll(path), QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    JsonFileKeyValueStore reopened(path);
    EXPECT_EQ(reopened.getString("ledger"), ledger + "y");
    EXPECT_EQ(reopened.getDouble("n"), 1.0);
    EXPECT_EQ(reopened.getInt("n"), std::nullopt);
}

// Every thread of the global pool busy until `release`: a job handed to it waits.
class HeldPool {
public:
    // Starts one blocking job for each thread the pool may have and returns when all of them run.
    // Work handed to the pool afterwards stays queued, which lets a test act between the queuing
    // of a write and the write itself.
    HeldPool() {
        QThreadPool& pool = *QThreadPool::globalInstance();
        threads_ = pool.maxThreadCount();
        for (int i = 0; i < threads_; ++i) {
            // The job copies the shared pointers, so both semaphores outlive this object if a job
            // is still leaving acquire when it is destroyed.
            std::function<void()> job = [gate = gate_, started = started_] {
                varnelo::takeOver(&kHandOff);
                started->release();
                gate->acquire();
            };
            // The pool's queue is Qt's, unseen by the thread sanitizer: the job as made comes first.
            varnelo::handOff(&kHandOff);
            pool.start(std::move(job));
        }
        // Without this wait a job could still be in the queue, and the store's write could run on
        // a thread that is not yet held.
        started_->acquire(threads_);
    }
    // Frees the pool also when a test ends early; otherwise its threads would stay blocked for the
    // tests that follow.
    ~HeldPool() { release(); }
    // May be called twice: threads_ is 0 after the first call, so the destructor then releases no
    // further permits.
    void release() {
        gate_->release(threads_);
        threads_ = 0;
    }

private:
    // Its address is the tag that pairs handOff with takeOver; the value does not matter. Being
    // static, it is the same for the constructor and the jobs.
    static constexpr char kHandOff = 0;
    std::shared_ptr<QSemaphore> gate_ = std::make_shared<QSemaphore>();
    std::shared_ptr<QSemaphore> started_ = std::make_shared<QSemaphore>();
    int threads_ = 0;
};

TEST(JsonFileKeyValueStore, AValueStoredOnAWorkerNeverOverwritesALaterWrite) {
    QTemporaryDir dir;
    const QString path = storePath(dir);
    JsonFileKeyValueStore store(path);
    store.setString("session", "old");
    const std::string ledger(200000, 'x');
    HeldPool held;
    // The call itself already takes the value into memory and queues the write; the task is kept
    // so that its end can be awaited below.
    auto storing = store.storePreparedString("ledger", varnelo::KeyValueStore::prepareString(ledger));
    // Readable at once, on disk only once the worker wrote it.
    EXPECT_EQ(store.getString("ledger"), ledger);
    // A second store on the same path knows just what the file holds, so it shows the state on
    // disk while the worker is held.
    EXPECT_EQ(JsonFileKeyValueStore(path).getString("ledger"), std::nullopt);
    // A write made meanwhile holds the ledger too; the worker's older text must not replace it.
    store.setString("session", "new");
    // Has to come before runTask, which would otherwise wait for a write that has no free thread.
    held.release();
    varnelo::runTask(std::move(storing));
    JsonFileKeyValueStore reopened(path);
    EXPECT_EQ(reopened.getString("session"), "new");
    EXPECT_EQ(reopened.getString("ledger"), ledger);
}

// The ledger's worker write of "第一版" that the disk refuses (the file cannot be replaced).
void refuseLedgerWrite(JsonFileKeyValueStore& store, const QString& path) {
    // A failed ASSERT returns from this helper alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well. On return the path is still blocked.
    ASSERT_TRUE(blockReplacement(path));
    EXPECT_THROW(varnelo::runTask(
                     store.storePreparedString("ledger", varnelo::KeyValueStore::prepareString("第一版"))),
                 varnelo::AppException);
}

TEST(JsonFileKeyValueStore, AValueStoredOnAWorkerThatTheDiskRefusedGoesWithTheNextWrite) {
    QTemporaryDir dir;
    const QString path = storePath(dir);
    JsonFileKeyValueStore store(path);
    store.setString("k", "v");
    ASSERT_NO_FATAL_FAILURE(refuseLedgerWrite(store, path));
    // Unlike a plain set, whose refused value is taken back, a value stored through the worker
    // stays readable after the disk refused it.
    EXPECT_EQ(store.getString("ledger"), "第一版");
    ASSERT_TRUE(QDir(path).removeRecursively());
    // Changes another key. The whole map is written, so the ledger that failed before reaches the
    // disk with it.
    store.setString("k", "w");
    JsonFileKeyValueStore reopened(path);
    EXPECT_EQ(reopened.getString("ledger"), "第一版");
    EXPECT_EQ(reopened.getString("k"), "w");
}

TEST(JsonFileKeyValueStore, AValueTheFileAlreadyHoldsIsNotWrittenAgain) {
    QTemporaryDir dir;
    const QString path = storePath(dir);
    JsonFileKeyValueStore store(path);
    store.setString("k", "v");
    store.setInt("n", 1);
    // From here every write of the file fails: only a set that writes nothing passes.
    ASSERT_TRUE(blockReplacement(path));
    // The file has been replaced by a folder, so these two calls pass only if they skip the disk
    // for an unchanged value.
    EXPECT_NO_THROW(store.setString("k", "v"));
    EXPECT_NO_THROW(store.setInt("n", 1));
    // 1.0 equals the stored 1 but is of another kind, so it counts as a change and runs into the
    // blocked path.
    EXPECT_THROW(store.setDouble("n", 1.0), varnelo::AppException);
    EXPECT_THROW(store.setString("k", "w"), varnelo::AppException);
    EXPECT_THROW(store.setString("other", "v"), varnelo::AppException);
}

TEST(JsonFileKeyValueStore, AValueTheDiskRefusedIsWrittenWhenSetAgain) {
    QTemporaryDir dir;
    const QString path = storePath(dir);
    JsonFileKeyValueStore store(path);
    store.setString("k", "v");
    ASSERT_NO_FATAL_FAILURE(refuseLedgerWrite(store, path));
    ASSERT_TRUE(QDir(path).removeRecursively());
    // Memory already holds this very text, but the file does not. Skipping the write because the
    // value in memory is equal would lose it, so the decision has to rest on what was written.
    store.setString("ledger", "第一版");
    EXPECT_EQ(JsonFileKeyValueStore(path).getString("ledger"), "第一版");
}

TEST(JsonFileKeyValueStore, ChangesStoredOnAWorkerReadBackAtOnceAndLandTogether) {
    QTemporaryDir dir;
    const QString path = storePath(dir);
    JsonFileKeyValueStore store(path);
    store.setString("gone", "x");
    store.setString("session", "old");
    HeldPool held;
    // The callback's changes are in memory when this call returns, as the reads below show, while
    // the single write for all of them waits for a thread.
    auto storing = store.storeChanges([](varnelo::KeyValueStore& changing) {
        changing.setString("message", "第一条");
        changing.setStringList("users", {"u1"});
        changing.setInt("n", 1);
        changing.remove("gone");
    });
    EXPECT_EQ(store.getString("message"), "第一条");
    EXPECT_EQ(store.getStringList("users"), std::vector<std::string>{"u1"});
    EXPECT_FALSE(store.contains("gone"));
    EXPECT_TRUE(JsonFileKeyValueStore(path).contains("gone")) << "nothing on disk before the worker wrote";
    // A plain write made meanwhile holds the changes too; the worker's older text must not replace it.
    store.setString("session", "new");
    held.release();
    varnelo::runTask(std::move(storing));
    // Holds the later session beside the four changes, with "gone" absent. Had the worker's older
    // text won, session would be "old".
    const varnelo::Json expected = {{"session", "new"}, {"message", "第一条"}, {"users", {"u1"}}, {"n", 1}};
    const std::string text = varnelo::dumpJson(expected);
    EXPECT_EQ(readAll(path), QByteArray(text.data(), static_cast<qsizetype>(text.size())));
}

// Every kind of change a refusal must take back: a value replaced, a key added, a key removed (the
// keys after it keep their places).
TEST(JsonFileKeyValueStore, RefusedChangesLeaveTheStoreAsItWas) {
    const std::vector<std::pair<const char*, std::function<void(varnelo::KeyValueStore&)>>> cases = {
        {"replaced", [](varnelo::KeyValueStore& store) { store.setString("a", "changed"); }},
        {"added", [](varnelo::KeyValueStore& store) { store.setString("new", "x"); }},
        {"removed", [](varnelo::KeyValueStore& store) { store.remove("a"); }},
        {"middle removed", [](varnelo::KeyValueStore& store) { store.remove("b"); }},
        {"last removed", [](varnelo::KeyValueStore& store) { store.remove("c"); }},
        {"several removals, one key added back",
         [](varnelo::KeyValueStore& store) {
             // From a, b, c the steps leave a, c, then c, then c, b, and finally b. Undoing them
             // has to bring back a, b, c, so b must return to the middle and not stay where it was
             // added.
             store.remove("b");
             store.remove("a");
             store.setString("b", "back");
             store.remove("c");
         }},
        {"all three",
         [](varnelo::KeyValueStore& store) {
             store.setString("b", "changed");
             store.setString("new", "x");
             store.remove("a");
             store.setInt("c", 2);
         }},
    };
    const varnelo::Json before = {{"a", "1"}, {"b", "2"}, {"c", 3}};
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        QTemporaryDir dir;
        const QString path = storePath(dir);
        JsonFileKeyValueStore store(path);
        store.setString("a", "1");
        store.setString("b", "2");
        store.setInt("c", 3);
        // A change set that fails halfway, and a single write the disk refuses.
        EXPECT_THROW(varnelo::runTask(store.storeChanges([&change](varnelo::KeyValueStore& changing) {
                         // The change is applied in full before the throw, so there is something
                         // to take back for each case.
                         change(changing);
                         throw varnelo::AppException("中途失败");
                     })),
                     varnelo::AppException);
        ASSERT_TRUE(blockReplacement(path));
        // Here each call writes on its own, so the first one throws and the rest of the case does
        // not run. For "all three" this tests the replacement of b alone.
        EXPECT_THROW(change(store), varnelo::AppException);
        ASSERT_TRUE(QDir(path).removeRecursively());
        // The next write shows the map in its old order with its old values.
        store.setString("d", "4");
        varnelo::Json expected = before;
        expected["d"] = "4";
        const std::string text = varnelo::dumpJson(expected);
        EXPECT_EQ(readAll(path), QByteArray(text.data(), static_cast<qsizetype>(text.size())));
        EXPECT_EQ(store.getString("a"), "1");
        EXPECT_FALSE(store.contains("new"));
    }
}

TEST(JsonFileKeyValueStore, FileIsOwnerOnly) {
    QTemporaryDir dir;
    JsonFileKeyValueStore store(storePath(dir));
    store.setString("token", "secret");
    const auto permissions = QFileInfo(storePath(dir)).permissions();
    EXPECT_TRUE(permissions & QFileDevice::ReadOwner);
    // The mask joins four permissions, so the result is false just when none of them is set.
    EXPECT_FALSE(permissions & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                                QFileDevice::WriteOther));
}

TEST(JsonFileKeyValueStore, RemoveAndRefusedValues) {
    QTemporaryDir dir;
    JsonFileKeyValueStore store(storePath(dir));
    store.setString("k", "v");
    store.remove("k");
    // Removing a key that does not exist is no error.
    store.remove("never-there");
    EXPECT_FALSE(store.contains("k"));
    // JSON has no form for NaN, so the value is refused and must not stay in memory either.
    EXPECT_THROW(store.setDouble("nan", std::numeric_limits<double>::quiet_NaN()), varnelo::AppException);
    EXPECT_FALSE(store.contains("nan"));
    // A new store finds no keys, which shows that the removal of "k" reached the file.
    EXPECT_EQ(JsonFileKeyValueStore(storePath(dir)).keys(), std::vector<std::string>{});
}

TEST(JsonFileKeyValueStore, ACrashBeforeTheReplaceLeavesTheOldFileWhole) {
    QTemporaryDir dir;
    const QString path = storePath(dir);
    {
        JsonFileKeyValueStore store(path);
        store.setString("session", "old");
    }
    const QByteArray before = readAll(path);
    // The callback runs when the new text is prepared but the old file not yet replaced. Its
    // exception has to pass through to the caller.
    EXPECT_THROW(varnelo::writeFileAtomically(path, QByteArray("{\"session\":\"new-but-cut"),
                                              [] { throw varnelo::AppException("进程中断"); }),
                 varnelo::AppException);
    EXPECT_EQ(readAll(path), before);
    EXPECT_EQ(JsonFileKeyValueStore(path).getString("session"), "old");
    // The listing must name store.json alone: a write that fails by an exception cleans up its
    // temporary file. Leftovers of a process that was killed are dealt with on loading, in a later
    // test.
    EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files),
              QStringList{QStringLiteral("store.json")});
}

TEST(JsonFileKeyValueStore, AFailedWriteKeepsTheStoreUnchanged) {
    QTemporaryDir dir;
    const QString path = storePath(dir);
    JsonFileKeyValueStore store(path);
    store.setString("k", "v");
    ASSERT_TRUE(blockReplacement(path));
    // The value is taken back when its write fails, so memory does not run ahead of what the
    // caller was told.
    EXPECT_THROW(store.setString("k", "w"), varnelo::AppException);
    EXPECT_EQ(store.getString("k"), "v");
}

TEST(JsonFileKeyValueStore, SetsAsideAnUnreadableFile) {
    QTemporaryDir dir;
    const QString path = storePath(dir);
    writeFileKeyValueStore(path, "{not json");
    // The broken file does not make construction fail; the store starts empty.
    JsonFileKeyValueStore store(path);
    EXPECT_TRUE(store.keys().empty());
    store.setString("k", "v");
    const auto names = QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files);
    // The two files are the new store.json and the old content under a name with ".corrupt-".
    ASSERT_EQ(names.size(), 2);
    EXPECT_TRUE(names.filter(QStringLiteral(".corrupt-")).size() == 1);
}

TEST(JsonFileKeyValueStore, AnUnreadableFileThatCannotBeSetAsideIsNeverOverwritten) {
    QTemporaryDir dir;
    const QString path = storePath(dir);
    writeFileKeyValueStore(path, "{\"session\":\"half-writ");
    const QByteArray unreadable = readAll(path);
    // The name for setting a file aside contains the clock's milliseconds, so a fixed time makes
    // it predictable: here store.json.corrupt-1772175600000.
    varnelo::testing::FakeClock clock{varnelo::testing::utcInstant(2026, 2, 27, 7)};
    // Something already holds the name the file would be set aside under: the rename fails.
    const qint64 ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    ASSERT_TRUE(QDir().mkpath(path + QStringLiteral(".corrupt-") + QString::number(ms)));

    JsonFileKeyValueStore store(path, clock);
    EXPECT_TRUE(store.keys().empty());
    // A try block instead of EXPECT_THROW, because the text of the exception is checked too.
    try {
        store.setString("session", "new");
        ADD_FAILURE() << "the write was not refused";
    } catch (const varnelo::AppException& e) {
        EXPECT_STREQ(e.what(), "设置文件已损坏且无法另存，本次运行不会保存设置");
    }
    // The refused value must not remain in memory, and the damaged file must keep its bytes so
    // that its content can still be recovered.
    EXPECT_FALSE(store.contains("session"));
    EXPECT_EQ(readAll(path), unreadable);

    // Once the name is free again, the next start sets the file aside and writes normally.
    clock.advance(std::chrono::milliseconds(1));
    JsonFileKeyValueStore next(path, clock);
    next.setString("session", "new");
    EXPECT_EQ(JsonFileKeyValueStore(path).getString("session"), "new");
    // QDir::Files leaves out the blocking folder, whose name also contains ".corrupt-", so one
    // match remains: the file that was set aside.
    const auto names = QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files);
    ASSERT_EQ(names.filter(QStringLiteral(".corrupt-")).size(), 1);
    EXPECT_EQ(
        readAll(QFileInfo(path).absolutePath() + '/' + names.filter(QStringLiteral(".corrupt-")).front()),
        unreadable);
}

TEST(JsonFileKeyValueStore, LoadingRemovesTemporaryFilesLeftByAnInterruptedWrite) {
    QTemporaryDir dir;
    const QString path = storePath(dir);
    {
        JsonFileKeyValueStore store(path);
        store.setString("k", "v");
    }
    const QString folder = QFileInfo(path).absolutePath();
    struct Case {
        const char* name;
        bool stale;
    };
    // A stale name is store.json, a dot and six letters or digits. "bak" is too short and
    // "aBcDeFg" too long by one, other.json belongs to someone else, and a file set aside as
    // corrupt has to be kept.
    const Case cases[] = {
        {"store.json.aBcDeF", true}, // the atomic writer's temporary file
        {"store.json.Xy09Zq", true},  {"store.json.corrupt-1772175600000", false},
        {"store.json.bak", false},    {"store.json.aBcDeFg", false},
        {"other.json.aBcDeF", false},
    };
    for (const auto& c : cases) {
        writeFileKeyValueStore(folder + '/' + QString::fromUtf8(c.name), "{\"k\":\"half");
    }
    // Construction alone has to remove the leftovers; nothing is written after it. Reading "v"
    // also shows that the half-written text in them was not taken for the store.
    const JsonFileKeyValueStore store(path);
    EXPECT_EQ(store.getString("k"), "v");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QFile::exists(folder + '/' + QString::fromUtf8(c.name)), !c.stale);
    }
}

TEST(FakeKeyValueStore, FailsOnRequest) {
    varnelo::testing::FakeKeyValueStore store;
    store.setString("k", "v");
    // Write failures leave reads working, so the next lines can show that the refused "w" did not
    // replace "v".
    store.failWrites();
    EXPECT_THROW(store.setString("k", "w"), varnelo::AppException);
    EXPECT_EQ(store.getString("k"), "v");
    store.failReads("磁盘错误");
    EXPECT_THROW(store.getString("k"), varnelo::AppException);
    // Ends both kinds of failure and keeps the stored values.
    store.heal();
    EXPECT_EQ(store.getString("k"), "v");
}
