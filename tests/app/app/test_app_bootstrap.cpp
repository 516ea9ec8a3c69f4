/*
 * Checks what bootstrap hands to the rest of the start: the stored state of a signed-in user and
 * the release identity, or a context without a state when there is nothing to restore or the
 * restore fails. The fixture supplies a fake clock, store and backend, and a temporary data
 * folder. The signed-in cases first leave a session, and where needed a payload, for bootstrap to
 * find, then run it to its end and examine the context and the log.
 */
#include "app/app/app_bootstrap.h"
#include "core/async/run_task.h"
#include "core/json/json_text.h"
#include "core/supabase/session_secret_store.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/local/app_database.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/refresh/fund_refresh_metadata.h"
#include "fakes/supabase_fake.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace varnelo::testing {
namespace {

constexpr const char* kRestoreFailed = "恢复本地账号状态失败，继续使用启动快照";

class AppBootstrapTest : public ::testing::Test {
protected:
    // If an ASSERT fails here, GoogleTest skips the test body but still runs TearDown. The folder
    // variable is set before the database paths are reset, so that paths resolved later see the
    // temporary folder.
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        ASSERT_TRUE(backend_.listen());
        dataFolder_.emplace("LOCALAPPDATA", folder_.path().toUtf8());
        resetAppDatabasePathsForTests();
    }
    // Pending payload history work ends before the database closes. Bootstrap leaves its shared
    // client standing, so it is dropped here, while the store and the backend still exist.
    void TearDown() override {
        runTask(LocalCacheService::payloadHistoryHandOffsIdle());
        runTask(database_.close());
        SupabaseClient::resetShared();
        resetAppDatabasePathsForTests();
    }

    // The session store is built on the same store_ that keepSession writes to, which is how
    // bootstrap finds the session. The lambda captures this, so the environment must not outlive
    // the fixture.
    BootstrapEnvironment environment(SupabaseClientConfig backend) {
        return BootstrapEnvironment{
            .clock = clock_,
            .store = store_,
            .database = database_,
            .backend = std::move(backend),
            .sessionStore = [this] { return std::make_unique<KeyValueSecretStore>(store_); },
            .readReleaseIdentity = [] { return std::string("1.2.0+7"); },
        };
    }

    // A session of the user kept where the next start finds it.
    void keepSession(const std::string& userId) {
        // This client lives only for the call; what stays for bootstrap is the session in store_.
        SupabaseClient client(backend_.clientConfig(), clock_, std::make_unique<KeyValueSecretStore>(store_));
        const Json session = backend_.issueSession(userId);
        runTask(client.auth().setSession(session["refresh_token"], session["access_token"]));
    }

    // The order of these members matters: the clock exists before the database and the backend
    // that take it, and the environment override is destroyed before the folder it points to.
    FakeClock clock_{utcInstant(2026, 3, 2, 2)};
    QTemporaryDir folder_;
    std::optional<ScopedEnv> dataFolder_;
    FakeKeyValueStore store_;
    AppCacheDatabase database_{clock_};
    SupabaseFake backend_{clock_};
};

TEST_F(AppBootstrapTest, WithoutABackendItStartsSignedOutWithOneLogLine) {
    LogCapture logs;
    SupabaseClientConfig none;
    // The key is set and the URL holds only blanks, so this also shows that blanks count as no
    // backend.
    none.url = QStringLiteral("  ");
    none.anonKey = QStringLiteral("key");
    const BootstrapContext context = runTask(bootstrap(environment(none)));
    EXPECT_EQ(SupabaseClient::shared(), nullptr);
    EXPECT_EQ(context.initialState, nullptr);
    EXPECT_EQ(context.releaseIdentity, "1.2.0+7");
    EXPECT_EQ(logs.lines().filter(QString::fromUtf8(kRestoreFailed)).size(), 1);
}

TEST_F(AppBootstrapTest, ASignedInUsersStoredPayloadBecomesTheStartUpStateWithReleaseMarks) {
    const std::string userId = backend_.addUser("ada@example.com");
    keepSession(userId);
    LocalCacheService cache(store_, clock_, database_);
    runTask(cache.savePayload(
        Json{{"funds",
              Json::array({Json{{"code", "161725"}, {"name", "招商中证白酒指数(LOF)A"}, {"dwjz", 0.68}}})},
             {"watchCodes", Json::array({"161725"})}},
        userId));

    LogCapture logs;
    // The entry point compiles its screens in the hook while the payload is parsed elsewhere.
    int hookCalls = 0;
    BootstrapEnvironment env = environment(backend_.clientConfig());
    env.whileRestoring = [&hookCalls, thread = QThread::currentThread()] {
        EXPECT_EQ(QThread::currentThread(), thread);
        ++hookCalls;
    };
    const BootstrapContext context = runTask(bootstrap(std::move(env)));
    EXPECT_EQ(hookCalls, 1);
    ASSERT_NE(SupabaseClient::shared(), nullptr);
    ASSERT_NE(context.initialState, nullptr);
    EXPECT_TRUE(context.initialState->fundsByCode->contains("161725"));
    EXPECT_FALSE(logs.contains(QString::fromUtf8(kRestoreFailed)));
    // The funds were marked for the new release and saved so.
    const auto marked = [](const Json& payload) {
        return FundRefreshMetadata::hasReleaseIdentity(jsonField(payload, "funds").at(0), "1.2.0+7");
    };
    // The new release must show in three places: the state in memory, the payload loaded again for
    // the user, and the user's own release key in the store.
    EXPECT_TRUE(marked(*context.initialState->rawPayload));
    EXPECT_TRUE(marked(runTask(cache.loadPayload(userId))));
    EXPECT_EQ(
        store_.getString(LocalCacheService::scopedKey(LocalCacheService::kReleaseRefreshIdentityKey, userId)),
        "1.2.0+7");
}

TEST_F(AppBootstrapTest, FailuresOfTheRestoreOrTheVersionStillStart) {
    struct Case {
        const char* name;
        const char* storedText; // null: nothing stored
        bool identityFails;
        const char* logLine;
        std::string identity;
        int hookCalls; // the hook runs while a stored text is parsed
    };
    const Case cases[] = {
        {"unreadable payload", "{not json", false, kRestoreFailed, "1.2.0+7", 1},
        {"list payload", "[1, 2]", false, kRestoreFailed, "1.2.0+7", 1},
        {"nothing stored", nullptr, false, nullptr, "1.2.0+7", 0},
        {"unreadable version", nullptr, true, "读取应用版本失败，继续使用空版本标识", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SupabaseClient::resetShared();
        // Each row gets its own user, so a payload stored for one is not found by the next. The
        // address starts with the row's name, "list payload" becoming "list-payload"; a name
        // without a blank would make replace throw.
        const std::string userId = backend_.addUser(
            std::string(c.name).replace(std::string(c.name).find(' '), 1, "-") + "@example.com");
        keepSession(userId);
        if (c.storedText != nullptr) {
            // The raw text goes straight into the database, since savePayload takes a Json value
            // and could not store "{not json" as malformed text.
            runTask(database_.saveUserPayloadJson(userId, c.storedText));
        }
        BootstrapEnvironment env = environment(backend_.clientConfig());
        if (c.identityFails) {
            env.readReleaseIdentity = []() -> std::string {
                throw std::runtime_error("no version resource");
            };
        }
        int hookCalls = 0;
        env.whileRestoring = [&hookCalls] { ++hookCalls; };
        LogCapture logs;
        const BootstrapContext context = runTask(bootstrap(std::move(env)));
        EXPECT_EQ(hookCalls, c.hookCalls);
        EXPECT_EQ(context.initialState, nullptr);
        EXPECT_EQ(context.releaseIdentity, c.identity);
        if (c.logLine != nullptr) {
            EXPECT_TRUE(logs.contains(QString::fromUtf8(c.logLine))) << logs.lines().join('\n').toStdString();
        } else {
            // A row without a log line rules out only the restore failure; other lines may appear.
            EXPECT_FALSE(logs.contains(QString::fromUtf8(kRestoreFailed)));
        }
    }
}

} // namespace
} // namespace varnelo::testing
