// The reminder card: which user's settings it shows (loads dropped when a newer one started),
// pending uploads retried at the next load, the save order and the allowed time windows.

#include "app/widgets/ui_port.h"
#include "core/async/run_task.h"
#include "core/errors/app_exception.h"
#include "core/json/json.h"
#include "data/services/local/notification_service.h"
#include "data/services/sync/user_config_sync_service.h"
#include "features/profile/profile_reminder_model.h"
#include "features/profile/profile_texts.h"
#include "support/controller_fakes.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/json_literal.h"
#include "support/pending_task.h"
#include "support/scripted_ui_port.h"

#include <QVariantMap>
#include <gtest/gtest.h>

namespace varnelo::testing {
namespace {

// Both calls follow the same order: wait at the gate, then throw a scripted failure, then act. A
// test can therefore hold a call open and look at the model in between, and a failed save leaves
// no entry in `saves`.
class FakeReminderCloud final : public ProfileReminderCloudPort {
public:
    struct Save {
        bool fundEnabled;
        std::string time;
        std::string userId;
    };
    std::map<std::string, Json> documents;
    std::vector<Save> saves;
    // One queue serves fetches and saves alike, so a failure hits whichever call gets there next.
    // A test that wants a save to fail must queue it after the load's fetch has finished.
    std::deque<std::exception_ptr> failures;
    Gate fetchGate;
    Gate saveGate;

    // The document is looked up after the gate, so the reply reflects `documents` at the moment of
    // release. A user without an entry gets an empty object rather than an error. The id is taken
    // by value because the coroutine still needs it after the wait.
    QCoro::Task<AppUserConfigPayload> fetchCurrentPayload(std::string userId) override {
        co_await fetchGate.pass();
        throwScripted(failures);
        AppUserConfigPayload payload;
        payload.payload = documents.count(userId) ? documents[userId] : Json::object();
        co_return payload;
    }
    QCoro::Task<> saveNotificationSettings(bool fundEnabled, std::string reminderTime,
                                           std::string userId) override {
        co_await saveGate.pass();
        throwScripted(failures);
        saves.push_back({fundEnabled, reminderTime, userId});
    }
};

// Nests the two values under customSettings, then notificationSettings. The same shape serves as
// the fetched cloud document and as the payload handed to `publishedPayloadChanged`.
Json reminderDocument(const char* time, bool enabled) {
    Json settings = Json::object();
    settings["reminderTime"] = time;
    settings["fundEnabled"] = enabled;
    Json custom = Json::object();
    custom["notificationSettings"] = settings;
    Json document = Json::object();
    document["customSettings"] = custom;
    return document;
}

class ProfileReminderModelTest : public ::testing::Test {
protected:
    // The user must change before `sessionChanged`, because the model asks for the current id
    // through the `currentUserId` callback. Running the due timers then starts the load that the
    // change scheduled, so with a closed fetch gate the fetch is already waiting on return.
    void signIn(std::optional<std::string> user) {
        user_ = std::move(user);
        model_.sessionChanged();
        clock_.runDue();
    }
    // The load the session change scheduled, run to its end.
    void settle() {
        processEventsUntil([this] { return model_.loadedForCurrent(); });
    }
    // This is a plain function rather than a coroutine, so the picker's answer is scripted at
    // once, before the returned flow can ask for it.
    QCoro::Task<> pickTime(int hour, int minute) {
        port_.script(ProfileReminderModel::kTimePickerKind,
                     UiResult::accept(
                         QVariantMap{{QStringLiteral("hour"), hour}, {QStringLiteral("minute"), minute}}));
        return model_.pickTimeFlow();
    }

    // A second card over the same services, which a test may destroy.
    std::unique_ptr<ProfileReminderModel> card() {
        return std::make_unique<ProfileReminderModel>(dependencies());
    }
    // The `currentUserId` callback reads `user_` on each call, so assigning `user_` changes the
    // answer for every card at once, even before a session change is announced.
    ProfileReminderModel::Dependencies dependencies() {
        return {
            .local = local_,
            .cloud = cloud_,
            .port = port_,
            .clock = clock_,
            .currentUserId = [this] { return user_; },
            .snackBar = [this](const QString& text) { snacks_.append(text); },
        };
    }

    FakeClock clock_{utcInstant(2026, 2, 27, 7)};
    FakeKeyValueStore store_;
    AppNotificationService local_{store_};
    FakeReminderCloud cloud_;
    ScriptedUiPort port_;
    std::optional<std::string> user_;
    QStringList snacks_;
    // Declared last on purpose: its dependencies use the members above, which are then constructed
    // before it and destroyed after it.
    ProfileReminderModel model_{dependencies()};
};

TEST_F(ProfileReminderModelTest, LoadsTheCloudSettingsOfTheSignedInUserAndStoresThem) {
    model_.start();
    // With nobody signed in there is nothing to fetch, so the card counts as loaded straight away.
    EXPECT_TRUE(model_.loadedForCurrent());
    EXPECT_FALSE(model_.switchEnabled()); // signed out
    // Must be in place before `signIn`, which already starts the fetch.
    cloud_.documents["u1"] = reminderDocument("18:30", false);
    signIn("u1");
    settle();
    EXPECT_EQ(model_.reminderTime(), QStringLiteral("18:30"));
    EXPECT_FALSE(model_.fundEnabled());
    EXPECT_TRUE(model_.switchEnabled());
    // The cloud values were also written to the local store under this user's id.
    EXPECT_EQ(local_.loadSettings("u1"), AppNotificationSettings("18:30", false));

    // A document whose custom settings lack the reminder: the defaults, stored too.
    cloud_.documents["u2"] = Json::parse(R"({"customSettings": {"theme": "dark"}})");
    signIn("u2");
    settle();
    EXPECT_EQ(model_.settings(), AppNotificationSettings());
    EXPECT_EQ(local_.loadSettings("u2"), AppNotificationSettings());
}

TEST_F(ProfileReminderModelTest, AUserChangeDuringTheLoadDropsTheOldResult) {
    model_.start();
    cloud_.documents["u1"] = reminderDocument("10:00", true);
    cloud_.documents["u2"] = reminderDocument("20:00", false);
    // Holding the gate shut keeps both loads in flight together, so the older one can finish after
    // the newer one has begun.
    cloud_.fetchGate.close();
    signIn("u1");
    ASSERT_EQ(cloud_.fetchGate.waiting(), 1);
    EXPECT_EQ(model_.timeSubtitle(), QStringLiteral("正在读取..."));
    signIn("u2");
    ASSERT_EQ(cloud_.fetchGate.waiting(), 2);
    cloud_.fetchGate.open();
    settle();
    // `settle` may return as soon as u2's load is done. Waiting for the gate to empty lets u1's
    // fetch through as well, so a stale 10:00 would have its chance to overwrite 20:00 before the
    // check.
    processEventsUntil([this] { return cloud_.fetchGate.waiting() == 0; });
    EXPECT_EQ(model_.reminderTime(), QStringLiteral("20:00"));

    // Signing out while a load runs: the card shows no user's settings, inactive.
    cloud_.fetchGate.close();
    signIn("u1");
    signIn(std::nullopt);
    cloud_.fetchGate.open();
    // Being loaded is not enough here, since a signed-out card counts as loaded at once. The empty
    // gate shows that u1's dropped fetch was released too.
    processEventsUntil([this] { return cloud_.fetchGate.waiting() == 0 && model_.loadedForCurrent(); });
    EXPECT_EQ(model_.settings(), AppNotificationSettings());
    EXPECT_FALSE(model_.switchEnabled());
    EXPECT_FALSE(model_.timeRowEnabled());
}

TEST_F(ProfileReminderModelTest, TimeWindows) {
    model_.start();
    signIn("u1");
    settle();
    struct Row {
        int hour, minute;
        bool saved;
    };
    // The rows sit one minute either side of the limits. 09:30 and 16:10 are both allowed, 16:11
    // to 17:59 is a gap, and from 18:00 the evening window runs to 23:59.
    const Row rows[] = {{9, 29, false},  {9, 30, true}, {16, 10, true}, {16, 11, false},
                        {17, 59, false}, {18, 0, true}, {23, 59, true}};
    for (const Row& row : rows) {
        // Uploads pile up over the rows, so each row compares with its own starting count: one
        // more for an allowed time, the same for a refused one.
        const std::size_t before = cloud_.saves.size();
        snacks_.clear();
        runTask(pickTime(row.hour, row.minute));
        const QString text = reminderTimeText(row.hour, row.minute);
        SCOPED_TRACE(text.toStdString());
        if (row.saved) {
            ASSERT_EQ(cloud_.saves.size(), before + 1);
            EXPECT_EQ(cloud_.saves.back().time, text.toStdString());
            EXPECT_EQ(local_.loadSettings("u1").adjustmentTime(), text.toStdString());
            EXPECT_EQ(snacks_.last(), QStringLiteral("飞书提醒时间已保存为 ") + text);
        } else {
            EXPECT_EQ(cloud_.saves.size(), before);
            // A refused time must not reach the local store either. After 16:10 is saved, the
            // 16:11 and 17:59 rows must both leave 16:10 there.
            EXPECT_NE(local_.loadSettings("u1").adjustmentTime(), text.toStdString());
            EXPECT_EQ(snacks_.last(),
                      QStringLiteral("请选择 09:30–16:10 的估算提醒，或 18:00 后的真实涨幅提醒"));
        }
    }
    // The picker opens at the stored time.
    runTask(pickTime(10, 0));
    // The answer is a dismissal because the check concerns the arguments the picker was opened
    // with, and a dismissal leaves the stored 10:00 alone.
    port_.script(ProfileReminderModel::kTimePickerKind, UiResult::dismissed());
    runTask(model_.pickTimeFlow());
    EXPECT_EQ(port_.requests().back().arguments.value(QStringLiteral("hour")).toInt(), 10);
    EXPECT_EQ(port_.requests().back().arguments.value(QStringLiteral("minute")).toInt(), 0);
}

TEST_F(ProfileReminderModelTest, AFailedSaveStaysPendingAndIsUploadedByTheNextLoad) {
    model_.start();
    signIn("u1");
    settle();
    // Queued after `settle`, so the finished load cannot use it up and the save below is the call
    // that fails.
    cloud_.failures.push_back(std::make_exception_ptr(AppException("云端保存失败")));
    // The nullopt keeps the current time, so this switches the flag off and leaves the default
    // 14:30, as the pending record below confirms.
    const bool ok = runTask(model_.updateSettings(model_.settings().copyWith(std::nullopt, false)));
    EXPECT_FALSE(ok);
    EXPECT_EQ(snacks_.last(), QStringLiteral("设置已保存在本机，云端待自动重试：云端保存失败"));
    // The failed upload does not roll the card back: the user's choice stays visible and stored
    // locally while it waits for a retry.
    EXPECT_FALSE(model_.fundEnabled());
    EXPECT_FALSE(model_.saving());
    EXPECT_EQ(local_.loadPendingSettings("u1"), AppNotificationSettings("14:30", false));

    // The next load shows and uploads the pending settings, then drops the record.
    cloud_.documents["u1"] = reminderDocument("10:00", true);
    // Signing out and in again forces a fresh load for the same user. The cloud document now says
    // 10:00 and enabled, so a load that preferred the cloud would turn the flag back on.
    signIn(std::nullopt);
    settle();
    signIn("u1");
    settle();
    EXPECT_FALSE(model_.fundEnabled());
    // The failed attempt threw before it was recorded, so this single entry is the retry made by
    // the load.
    ASSERT_EQ(cloud_.saves.size(), 1u);
    EXPECT_FALSE(cloud_.saves[0].fundEnabled);
    EXPECT_FALSE(local_.loadPendingSettings("u1").has_value());
}

TEST_F(ProfileReminderModelTest, SavesAreRefusedWhileSignedOutOrLoadingAndOneRunsAtATime) {
    model_.start();
    EXPECT_FALSE(runTask(model_.updateSettings(AppNotificationSettings("10:00", true))));
    EXPECT_EQ(snacks_.last(), QStringLiteral("请先登录，再保存飞书提醒设置"));

    signIn("u1");
    settle();
    // A picker opened before the user changed meets the new user's load that has not ended.
    cloud_.fetchGate.close();
    // Set without `signIn`, so the due timers do not run: u2 is current, but the load is only
    // scheduled and has not started.
    user_ = "u2";
    model_.sessionChanged();
    // 10:00 lies inside the allowed window, so the refusal comes from the unfinished load and not
    // from the time.
    runTask(pickTime(10, 0));
    EXPECT_EQ(snacks_.last(), QStringLiteral("提醒设置正在读取，请稍后再试"));
    EXPECT_TRUE(cloud_.saves.empty());
    // The pick must not land under the previous user either, neither as stored settings nor as a
    // pending upload.
    EXPECT_EQ(local_.loadSettings("u1"), AppNotificationSettings());
    EXPECT_FALSE(local_.loadPendingSettings("u1").has_value());
    clock_.runDue();
    cloud_.fetchGate.open();
    settle();

    cloud_.saveGate.close();
    // The save runs up to the closed gate as soon as it is wrapped here, which is why `saving` is
    // already true on the next line.
    PendingTask<bool> first(model_.updateSettings(AppNotificationSettings("10:00", true)));
    EXPECT_TRUE(model_.saving());
    EXPECT_FALSE(model_.switchEnabled());
    // A change arriving meanwhile through the published state is ignored.
    model_.publishedPayloadChanged(reminderDocument("20:00", false));
    // The card shows the new time while its upload is still waiting, and the published 20:00 does
    // not replace it.
    EXPECT_EQ(model_.reminderTime(), QStringLiteral("10:00"));
    // Refused before it reaches the cloud. Otherwise `runTask` would wait at the closed gate, and
    // the final count would be two.
    EXPECT_FALSE(runTask(model_.updateSettings(AppNotificationSettings("11:00", true))));
    cloud_.saveGate.open();
    ASSERT_TRUE(first.wait());
    EXPECT_TRUE(first.get());
    EXPECT_EQ(cloud_.saves.size(), 1u);
    EXPECT_FALSE(model_.saving());
}

TEST_F(ProfileReminderModelTest, AChangeFromAnotherDeviceReplacesTheCardWithoutAnUpload) {
    model_.start();
    signIn("u1");
    settle();
    model_.publishedPayloadChanged(reminderDocument("19:15", false));
    EXPECT_EQ(model_.reminderTime(), QStringLiteral("19:15"));
    EXPECT_FALSE(model_.fundEnabled());
    EXPECT_EQ(local_.loadSettings("u1"), AppNotificationSettings("19:15", false));
    // The change came from the cloud, so it is stored locally and not sent back.
    EXPECT_TRUE(cloud_.saves.empty());
}

// The card goes while a load or a save waits for the cloud: the step ends at that wait and
// touches nothing of the card; what it had still to write is left for the next load.
TEST_F(ProfileReminderModelTest, ACardDestroyedWhileItWaitsStopsThere) {
    // Assigned directly, so the fixture's own model is not told and starts no load. The cards
    // created below are then the ones using the cloud.
    user_ = "u1";
    cloud_.documents["u1"] = reminderDocument("18:30", false);

    // The load waits for the cloud document.
    cloud_.fetchGate.close();
    auto loading = card();
    PendingTask<void> load(loading->load("u1"));
    ASSERT_EQ(cloud_.fetchGate.waiting(), 1);
    // The task object outlives the card, so opening the gate resumes a coroutine whose model no
    // longer exists.
    loading.reset();
    cloud_.fetchGate.open();
    ASSERT_TRUE(load.wait());
    EXPECT_EQ(load.error(), nullptr);
    // The local store still holds the defaults, so the fetched 18:30 was not written after the
    // card had gone.
    EXPECT_EQ(local_.loadSettings("u1"), AppNotificationSettings());

    // A save waits for the upload: it still lands in the cloud; the pending record stays.
    auto saving = card();
    // The card must finish loading first, because a save is refused while its user's settings are
    // still being read.
    runTask(saving->load("u1"));
    ASSERT_TRUE(saving->loadedForCurrent());
    cloud_.saveGate.close();
    PendingTask<bool> save(saving->updateSettings(AppNotificationSettings("10:00", true)));
    ASSERT_EQ(cloud_.saveGate.waiting(), 1);
    saving.reset();
    cloud_.saveGate.open();
    ASSERT_TRUE(save.wait());
    EXPECT_EQ(save.error(), nullptr);
    ASSERT_EQ(cloud_.saves.size(), 1u);
    // The pending record is written before the upload and removed after it by the card. With the
    // card gone the removal does not happen, even though the cloud has the value.
    EXPECT_EQ(local_.loadPendingSettings("u1"), AppNotificationSettings("10:00", true));

    // A load retrying that pending upload: the record stays for the load after it.
    cloud_.saveGate.close();
    auto retrying = card();
    PendingTask<void> retry(retrying->load("u1"));
    // The load reaches the save gate because it found the pending record and is uploading it
    // again.
    ASSERT_EQ(cloud_.saveGate.waiting(), 1);
    retrying.reset();
    cloud_.saveGate.open();
    ASSERT_TRUE(retry.wait());
    // The same settings were uploaded twice. Repeating is harmless to the result, while dropping
    // the record early could lose a change.
    EXPECT_EQ(cloud_.saves.size(), 2u);
    EXPECT_EQ(local_.loadPendingSettings("u1"), AppNotificationSettings("10:00", true));
    EXPECT_TRUE(snacks_.isEmpty());
}

} // namespace
} // namespace varnelo::testing
