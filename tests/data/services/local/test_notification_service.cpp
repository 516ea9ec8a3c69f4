/*
 * Tests how reminder times and the fund switch are judged, converted to and from the cloud's JSON
 * form, and kept per user in a key-value store. The first two tests work on plain values; the
 * others put a service over a fake store and look both at its answers and at the raw keys beneath
 * them. One rule recurs: settings that are of the wrong kind or outside the time windows read as
 * the defaults, 14:30 with the fund reminder on. A failed write, in contrast, surfaces as an
 * exception.
 */
#include "core/errors/app_exception.h"
#include "data/services/local/notification_service.h"
#include "support/fake_key_value_store.h"

#include <gtest/gtest.h>

using namespace varnelo;
using varnelo::testing::FakeKeyValueStore;
using Mode = FundReminderDataMode;

// Both windows include their end minutes: 09:30 to 16:10 is estimated and 18:00 to 23:59 is real,
// so 16:11 and 17:59 fall in the gap and give no mode. The text must be just hour and minute, up
// to 23 and 59; a one-digit hour passes, while seconds, letters or a negative hour do not.
TEST(FundReminderDataMode, AllowsTheEstimateAndEveningWindowsOnly) {
    const struct {
        const char* time;
        std::optional<Mode> mode;
    } cases[] = {
        {"09:29", std::nullopt},    {"09:30", Mode::estimated}, {"16:10", Mode::estimated},
        {"16:11", std::nullopt},    {"17:59", std::nullopt},    {"18:00", Mode::real},
        {"23:59", Mode::real},      {"24:00", std::nullopt},    {"9:30", Mode::estimated},
        {"14:30:00", std::nullopt}, {"", std::nullopt},         {"14", std::nullopt},
        {"14:60", std::nullopt},    {"ab:30", std::nullopt},    {"14:3x", std::nullopt},
        {"-1:30", std::nullopt},    {"00:00", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(fundReminderDataMode(c.time), c.mode);
    }
}

TEST(AppNotificationSettings, CloudFormIsReadLeniently) {
    const struct {
        const char* name;
        Json cloud;
        std::string time;
        bool fundEnabled;
    } cases[] = {
        {"a list gives the defaults", Json::array({1}), "14:30", true},
        {"a text false is not false", Json{{"fundEnabled", "false"}, {"reminderTime", "20:15"}}, "20:15",
         true},
        {"the boolean false", Json{{"fundEnabled", false}, {"reminderTime", "10:00"}}, "10:00", false},
        {"a time outside the windows", Json{{"reminderTime", "08:00"}}, "14:30", true},
        {"no time", Json{{"fundEnabled", true}}, "14:30", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each field is judged by itself: only a boolean false turns the fund reminder off, and a
        // time is kept only when it lies in a window, so "08:00" turns into "14:30" while "20:15"
        // stays.
        const auto settings = AppNotificationSettings::fromCloud(c.cloud);
        EXPECT_EQ(settings.adjustmentTime(), c.time);
        EXPECT_EQ(settings.fundEnabled(), c.fundEnabled);
        EXPECT_FALSE(settings.adjustmentEnabled());
    }
    const AppNotificationSettings settings("21:00", false);
    EXPECT_EQ(settings.toCloud(), (Json{{"fundEnabled", false}, {"reminderTime", "21:00"}}));
    EXPECT_EQ(AppNotificationSettings::fromCloud(settings.toCloud()), settings);
    const auto copy = settings.copyWith(std::nullopt, true);
    EXPECT_EQ(copy.adjustmentTime(), "21:00");
    EXPECT_TRUE(copy.fundEnabled());
    EXPECT_FALSE(copy.adjustmentEnabled());
}

TEST(AppNotificationService, UserKeysCarryTheUriEncodedTrimmedId) {
    const struct {
        const char* userId;
        const char* key;
    } cases[] = {
        {"", "notification_fund_enabled"},
        {"   ", "notification_fund_enabled"},
        {" u-1_a.b!~*'() ", "notification_fund_enabled:u-1_a.b!~*'()"},
        {"a+b c", "notification_fund_enabled:a%2Bb%20c"},
        {"用户/1", "notification_fund_enabled:%E7%94%A8%E6%88%B7%2F1"},
        {"a:b%", "notification_fund_enabled:a%3Ab%25"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userId);
        // The id is trimmed first, so a blank id gives the bare key. A colon inside the id is
        // encoded too, which leaves the separator as the only colon in the key: "a:b%" ends as
        // a%3Ab%25.
        EXPECT_EQ(AppNotificationService::userScopedKey(AppNotificationService::kFundEnabledKey, c.userId),
                  c.key);
    }
}

TEST(AppNotificationService, SavesPerUserAndReadsBadValuesAsDefaults) {
    FakeKeyValueStore store;
    AppNotificationService service(store);
    store.setString("notification_last_adjustment_date", "2024-05-10");

    // 17:00 lies between the windows, so the save itself stores 14:30. The time and fund keys
    // carry the user's suffix, but the adjustment switch is written as false under its bare key,
    // and the last adjustment date is removed.
    service.saveSettings(AppNotificationSettings("17:00", false), "a+b");
    EXPECT_EQ(store.getString("notification_adjustment_time:a%2Bb"), "14:30");
    EXPECT_EQ(store.getBool("notification_fund_enabled:a%2Bb"), false);
    EXPECT_EQ(store.getBool("notification_adjustment_enabled"), false);
    EXPECT_FALSE(store.contains("notification_last_adjustment_date"));
    EXPECT_EQ(service.loadSettings("a+b"), AppNotificationSettings("14:30", false));

    service.saveSettings(AppNotificationSettings("20:30", true), " a+b ");
    EXPECT_EQ(service.loadSettings("a+b"), AppNotificationSettings("20:30", true));
    // Another user, and the anonymous user, are untouched.
    EXPECT_EQ(service.loadSettings("ab"), AppNotificationSettings());
    EXPECT_EQ(service.loadSettings(""), AppNotificationSettings());

    // Stored values of the wrong kind or outside the windows read as the defaults.
    store.setString("notification_adjustment_time:x", "08:00");
    store.setString("notification_fund_enabled:x", "false");
    EXPECT_EQ(service.loadSettings("x"), AppNotificationSettings());
}

TEST(AppNotificationService, PendingSettingsAreAWriteAheadCopy) {
    FakeKeyValueStore store;
    AppNotificationService service(store);
    EXPECT_EQ(service.loadPendingSettings("u"), std::nullopt);

    service.savePendingSettings(AppNotificationSettings("19:00", false), "u");
    // The pending copy is one JSON text in the cloud form, under a key apart from those of the
    // saved settings.
    EXPECT_EQ(store.getString("notification_pending_settings:u"),
              R"({"fundEnabled":false,"reminderTime":"19:00"})");
    EXPECT_EQ(service.loadPendingSettings(" u "), AppNotificationSettings("19:00", false));
    EXPECT_EQ(service.loadPendingSettings("v"), std::nullopt);

    service.clearPendingSettings("u");
    EXPECT_EQ(service.loadPendingSettings("u"), std::nullopt);

    // Text that does not parse, the empty text included, counts as no pending copy and not as the
    // defaults.
    for (const char* stored : {"{not json", ""}) {
        SCOPED_TRACE(stored);
        store.setString("notification_pending_settings:u", stored);
        EXPECT_EQ(service.loadPendingSettings("u"), std::nullopt);
    }
    // Valid JSON that is not a map reads as the defaults, as the cloud form does.
    store.setString("notification_pending_settings:u", "[1]");
    EXPECT_EQ(service.loadPendingSettings("u"), AppNotificationSettings());
}

TEST(AppNotificationService, StartupSetupTurnsOffTheRetiredSchedule) {
    FakeKeyValueStore store;
    store.setBool("notification_adjustment_enabled", true);
    store.setBool("notification_adjustment_schedule_ready", true);
    store.setString("notification_adjustment_schedule_signature", "sig");
    AppNotificationService service(store);
    // The call sets both flags to false rather than removing them, but removes the signature.
    service.ensureStartupSetup();
    EXPECT_EQ(store.getBool("notification_adjustment_enabled"), false);
    EXPECT_EQ(store.getBool("notification_adjustment_schedule_ready"), false);
    EXPECT_FALSE(store.contains("notification_adjustment_schedule_signature"));

    // Once the store refuses writes, the service passes the failure on as an AppException instead
    // of swallowing it.
    store.failWrites("磁盘已满");
    EXPECT_THROW(service.ensureStartupSetup(), AppException);
}
