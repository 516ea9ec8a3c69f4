#include "core/async/run_task.h"
#include "core/supabase/session_secret_store.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/log_capture.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

#include <map>

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

namespace {

// A stand-in for the OS credential store: it can hold entries, report that no store exists,
// refuse access, stay silent (answering "absent" only a minute later), or be slow (doing what was
// asked a minute later).
class FakeCredentialStore final : public SessionSecretStore {
public:
    enum class Mode { answers, absent, refuses, silent, slow };

    FakeCredentialStore(Mode mode, std::map<std::string, std::string>* entries, Clock& clock)
        : mode_(mode)
        , entries_(entries)
        , clock_(clock) {}

    QCoro::Task<std::optional<std::string>> read(std::string key) override {
        co_await _answer();
        const auto found = entries_->find(key);
        co_return found == entries_->end() ? std::nullopt : std::optional<std::string>(found->second);
    }
    QCoro::Task<> write(std::string key, std::string value) override {
        co_await _answer();
        (*entries_)[key] = value;
    }
    QCoro::Task<> remove(std::string key) override {
        co_await _answer();
        entries_->erase(key);
    }

private:
    QCoro::Task<> _answer() {
        switch (mode_) {
        case Mode::answers:
            co_return;
        case Mode::absent:
            throw SecretStoreUnavailableException();
        case Mode::refuses:
            throw AppException("系统凭据存储拒绝了访问");
        case Mode::silent: {
            QCoro::Task<> wait = clock_.sleep(60s);
            co_await std::move(wait);
            throw SecretStoreUnavailableException();
        }
        case Mode::slow: {
            QCoro::Task<> wait = clock_.sleep(60s);
            co_await std::move(wait);
            co_return;
        }
        }
    }

    Mode mode_;
    std::map<std::string, std::string>* entries_;
    Clock& clock_;
};

struct SecretStoreTest : ::testing::Test {
    FakeClock clock{utcInstant(2026, 2, 27, 7)};
    FakeKeyValueStore file;
    std::map<std::string, std::string> credentials;

    FallbackSecretStore storeWith(FakeCredentialStore::Mode mode) {
        return FallbackSecretStore(std::make_unique<FakeCredentialStore>(mode, &credentials, clock),
                                   std::make_unique<KeyValueSecretStore>(file), clock);
    }
};

using Mode = FakeCredentialStore::Mode;

} // namespace

TEST_F(SecretStoreTest, CredentialStoreKeepsTheSessionOutOfTheFile) {
    FallbackSecretStore store = storeWith(Mode::answers);
    runTask(store.write("sb-x-auth-token", "{\"refresh_token\":\"r1\"}"));
    EXPECT_EQ(credentials["sb-x-auth-token"], "{\"refresh_token\":\"r1\"}");
    EXPECT_FALSE(file.contains("sb-x-auth-token"));
    EXPECT_EQ(runTask(store.read("sb-x-auth-token")), "{\"refresh_token\":\"r1\"}");
    EXPECT_EQ(store.usesFallback(), false);
    runTask(store.remove("sb-x-auth-token"));
    EXPECT_TRUE(credentials.empty());
}

TEST_F(SecretStoreTest, FallbackTakenWhenNoCredentialStoreAnswers) {
    for (const Mode mode : {Mode::absent, Mode::silent}) {
        SCOPED_TRACE(static_cast<int>(mode));
        file.remove("sb-x-auth-token");
        LogCapture logs;
        FallbackSecretStore store = storeWith(mode);
        PendingTask<void> write(store.write("sb-x-auth-token", "session"));
        // A store that does not answer counts as absent after its time limit.
        clock.advance(5s);
        ASSERT_TRUE(write.wait());
        write.get();
        EXPECT_EQ(store.usesFallback(), true);
        EXPECT_EQ(file.getString("sb-x-auth-token"), "session");
        EXPECT_TRUE(credentials.empty());
        // Decided once for the run: later operations go straight to the file, logged once.
        EXPECT_EQ(runTask(store.read("sb-x-auth-token")), "session");
        runTask(store.remove("sb-x-auth-token"));
        EXPECT_FALSE(file.contains("sb-x-auth-token"));
        EXPECT_EQ(logs.lines().filter(QStringLiteral("系统凭据存储不可用")).size(), 1);
        clock.advance(60s); // the silent store's late answer
    }
}

TEST_F(SecretStoreTest, SessionLeftInTheFileMovesIntoTheCredentialStore) {
    file.setString("sb-x-auth-token", "older session");
    FallbackSecretStore store = storeWith(Mode::answers);
    EXPECT_EQ(runTask(store.read("sb-x-auth-token")), "older session");
    EXPECT_EQ(credentials["sb-x-auth-token"], "older session");
    EXPECT_FALSE(file.contains("sb-x-auth-token"));
}

TEST_F(SecretStoreTest, RefusingStoreIsNotBypassed) {
    FallbackSecretStore store = storeWith(Mode::refuses);
    EXPECT_THROW(runTask(store.write("sb-x-auth-token", "session")), AppException);
    EXPECT_FALSE(file.contains("sb-x-auth-token"));
    EXPECT_NE(store.usesFallback(), true);
}

// A credential store that answers only after its time limit: the run moves to the file, and the
// store's late write of an older session must not win at the next start, when its refresh token
// has long been spent.
TEST_F(SecretStoreTest, ALateWriteOfTheCredentialStoreNeverHidesTheNewerSessionInTheFile) {
    credentials["sb-x-auth-token"] = "session 1";
    {
        FallbackSecretStore store = storeWith(Mode::slow);
        PendingTask<void> write(store.write("sb-x-auth-token", "session 2"));
        clock.advance(5s);
        ASSERT_TRUE(write.wait());
        write.get();
        EXPECT_EQ(store.usesFallback(), true);
        runTask(store.write("sb-x-auth-token", "session 3"));
        // The late write lands, and is taken back (by a removal just as slow).
        const auto holds = [&](const char* value) {
            const auto found = credentials.find("sb-x-auth-token");
            return found != credentials.end() && found->second == value;
        };
        clock.advance(55s);
        ASSERT_TRUE(processEventsUntil([&] { return holds("session 2"); }));
        ASSERT_TRUE(processEventsUntil([&] { return clock.nextDue() == clock.now() + 60s; }));
        clock.advance(60s);
        ASSERT_TRUE(processEventsUntil([&] { return !credentials.contains("sb-x-auth-token"); }));
    }
    EXPECT_EQ(file.getString("sb-x-auth-token"), "session 3");

    // Also when the store kept an older copy (the run ended before it was taken back), the next
    // start reads the file's session and moves it over.
    credentials["sb-x-auth-token"] = "session 2";
    FallbackSecretStore next = storeWith(Mode::answers);
    EXPECT_EQ(runTask(next.read("sb-x-auth-token")), "session 3");
    EXPECT_EQ(credentials["sb-x-auth-token"], "session 3");
    EXPECT_FALSE(file.contains("sb-x-auth-token"));
}
