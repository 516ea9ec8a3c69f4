/*
 * Checks the rules for a stored trend payload: which NAV dates are accepted, how the version text
 * is composed, which JSON payloads validate, and how a snapshot is read from JSON and written
 * back. Two valid payloads serve as bases; the validation table copies one of them, sets or
 * removes keys, and states the verdict. Reading is more forgiving than validation, so the last
 * test feeds it values that validation turns down, such as a NAV date with a leading blank. The
 * date test runs on a fixed clock because the accepted range depends on the current time.
 */
#include "data/services/trends/consecutive_trend_contract.h"
#include "data/services/trends/consecutive_trend_snapshot_service.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace varnelo;
using varnelo::testing::FakeClock;
using varnelo::testing::utcInstant;

namespace {

// The version text repeats the NAV date, direction, days and status. Cases such as "days above
// 10000" therefore rewrite the version along with the value, so that the verdict rests on the
// value and not on a mismatch between the two. The round-trip test compares dumped text with this
// payload, so the order of the keys counts as well.
Json validConfirmed() {
    return Json{{"code", "161725"},
                {"direction", "up"},
                {"days", 4},
                {"navDate", "2024-05-10"},
                {"status", "confirmed"},
                {"source", "eastmoney"},
                {"version", "7:2024-05-10:up:4:confirmed"},
                {"calculatedAt", "2024-05-10T15:30:00.000Z"}};
}

// A missing direction is an explicit null here but the word "none" in the version. An incomplete
// payload must carry 0 days and no direction; the validation table breaks each of these rules in
// turn.
Json validIncomplete() {
    return Json{{"code", "000001"},
                {"direction", nullptr},
                {"days", 0},
                {"navDate", "2024-05-10"},
                {"status", "incomplete"},
                {"source", "eastmoney"},
                {"version", "7:2024-05-10:none:0:incomplete"},
                {"calculatedAt", "2024-05-10T15:30:00.000Z"}};
}

} // namespace

TEST(ConsecutiveTrendContract, NormalizesOnlyRealDatesInRange) {
    // Now is 2024-05-10 12:00 UTC: midnights up to 2024-05-12 12:00 are accepted.
    FakeClock clock(utcInstant(2024, 5, 10, 12));
    struct Case {
        std::optional<std::string> value;
        bool allowFuture;
        std::optional<std::string> expected;
    };
    // With the clock at noon on the 10th, midnight of the 12th is 36 hours ahead and passes, while
    // midnight of the 13th is 60 hours ahead and needs allowFuture. Blanks around a date are
    // trimmed, but one-digit months, slashes, full-width digits and days the calendar lacks (30
    // February) give no date.
    const Case cases[] = {
        {" 2024-05-10 ", false, "2024-05-10"},   {"2024-5-10", false, std::nullopt},
        {"2024/05/10", false, std::nullopt},     {"2024-02-30", false, std::nullopt},
        {"1989-12-31", false, std::nullopt},     {"1990-01-01", false, "1990-01-01"},
        {"2024-05-11", false, "2024-05-11"},     {"2024-05-12", false, "2024-05-12"},
        {"2024-05-13", false, std::nullopt},     {"2024-05-13", true, "2024-05-13"},
        {"２０２４-05-10", false, std::nullopt}, {std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<absent>") + (c.allowFuture ? " future" : ""));
        // The view points into the string held by the case, which outlives the call. The explicit
        // optional type gives both branches of the conditional a common type.
        const std::optional<std::string_view> value =
            c.value ? std::optional<std::string_view>(*c.value) : std::nullopt;
        EXPECT_EQ(normalizeConsecutiveTrendDate(value, clock, c.allowFuture), c.expected);
    }
}

TEST(ConsecutiveTrendContract, BuildsVersionTexts) {
    EXPECT_EQ(buildConsecutiveTrendVersion(4, "up", "2024-05-10", "confirmed"),
              "7:2024-05-10:up:4:confirmed");
    // Absent parts are written as "none", so the text keeps its five colon-separated fields even
    // when both the direction and the date are missing.
    EXPECT_EQ(buildConsecutiveTrendVersion(0, std::nullopt, "2024-05-10", "incomplete"),
              "7:2024-05-10:none:0:incomplete");
    EXPECT_EQ(buildConsecutiveTrendVersion(0, std::nullopt, std::nullopt, "unavailable"),
              "7:none:none:0:unavailable");
}

TEST(ConsecutiveTrendContract, ValidatesPayloads) {
    struct Case {
        const char* name;
        Json base;
        Json changes; // keys set (null values included) on a copy of base
        std::vector<std::string> removed;
        bool valid;
    };
    // Limits are tested from both sides where it matters: 10000 days pass and 10001 fail. The
    // number type counts too, so 4.0 is refused although it equals 4. The code may have blanks
    // around it, whereas the NAV date and the version must match exactly.
    const Case cases[] = {
        {"confirmed", validConfirmed(), Json::object(), {}, true},
        {"incomplete with a NAV date", validIncomplete(), Json::object(), {}, true},
        {"incomplete without a direction key", validIncomplete(), Json::object(), {"direction"}, true},
        {"unavailable without NAV date",
         validIncomplete(),
         {{"status", "unavailable"}, {"navDate", nullptr}, {"version", "7:none:none:0:unavailable"}},
         {},
         true},
        {"days as a floating number", validConfirmed(), {{"days", 4.0}}, {}, false},
        {"days as a text", validConfirmed(), {{"days", "4"}}, {}, false},
        {"days missing", validConfirmed(), Json::object(), {"days"}, false},
        {"days above 10000",
         validConfirmed(),
         {{"days", 10001}, {"version", "7:2024-05-10:up:10001:confirmed"}},
         {},
         false},
        {"days 10000",
         validConfirmed(),
         {{"days", 10000}, {"version", "7:2024-05-10:up:10000:confirmed"}},
         {},
         true},
        {"confirmed with two days",
         validConfirmed(),
         {{"days", 2}, {"version", "7:2024-05-10:up:2:confirmed"}},
         {},
         false},
        {"incomplete with one day",
         validIncomplete(),
         {{"days", 1}, {"version", "7:2024-05-10:none:1:incomplete"}},
         {},
         false},
        {"incomplete with a direction",
         validIncomplete(),
         {{"direction", "up"}, {"version", "7:2024-05-10:up:0:incomplete"}},
         {},
         false},
        {"NAV date with a leading blank", validConfirmed(), {{"navDate", " 2024-05-10"}}, {}, false},
        {"direction in capitals",
         validConfirmed(),
         {{"direction", "UP"}, {"version", "7:2024-05-10:UP:4:confirmed"}},
         {},
         false},
        {"version with a trailing blank",
         validConfirmed(),
         {{"version", "7:2024-05-10:up:4:confirmed "}},
         {},
         false},
        {"confirmed without NAV date",
         validConfirmed(),
         {{"version", "7:none:up:4:confirmed"}},
         {"navDate"},
         false},
        {"another source", validConfirmed(), {{"source", "tiantian"}}, {}, false},
        {"unknown status",
         validIncomplete(),
         {{"status", "pending"}, {"version", "7:2024-05-10:none:0:pending"}},
         {},
         false},
        {"five-digit code", validConfirmed(), {{"code", "16172"}}, {}, false},
        {"code with blanks", validConfirmed(), {{"code", " 161725 "}}, {}, true},
        {"calculatedAt before 1990", validConfirmed(), {{"calculatedAt", "1989-12-31T23:59:59Z"}}, {}, false},
        {"calculatedAt with a blank and an offset",
         validConfirmed(),
         {{"calculatedAt", "2024-05-10 23:30:00+08:00"}},
         {},
         true},
        {"calculatedAt as a date", validConfirmed(), {{"calculatedAt", "2024-05-10"}}, {}, true},
        {"calculatedAt with microseconds",
         validConfirmed(),
         {{"calculatedAt", "2024-05-10T15:30:00.123456Z"}},
         {},
         true},
        // Without a zone the text is local time (Los Angeles under test): 1990-01-01T04:00Z.
        {"calculatedAt in local time", validConfirmed(), {{"calculatedAt", "1989-12-31T20:00:00"}}, {}, true},
        {"calculatedAt unparsable", validConfirmed(), {{"calculatedAt", "yesterday"}}, {}, false},
        {"calculatedAt missing", validConfirmed(), Json::object(), {"calculatedAt"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on its own copy, so changes cannot leak into the next one. Removal runs
        // after the changes, which means a key named in both lists ends up absent.
        Json payload = c.base;
        for (const auto& [key, value] : c.changes.items()) {
            payload[key] = value;
        }
        for (const auto& key : c.removed) {
            payload.erase(key);
        }
        EXPECT_EQ(isValidConsecutiveTrendSnapshotPayload(payload), c.valid);
    }
    // A payload that is not an object is refused rather than causing an error.
    EXPECT_FALSE(isValidConsecutiveTrendSnapshotPayload(Json::array()));
}

TEST(ConsecutiveTrendSnapshot, ReadsLenientlyAndWritesTheEightKeysInOrder) {
    const auto empty = ConsecutiveTrendSnapshot::fromJson(Json::object());
    // Every field has a fallback: a missing status becomes "unavailable", missing texts become
    // empty, and days become 0.
    EXPECT_EQ(empty,
              (ConsecutiveTrendSnapshot{"", std::nullopt, 0, std::nullopt, "unavailable", "", "", ""}));

    // A numeric code turns into text, and blanks around the days and the date are dropped. "UP" is
    // not a known direction and reads as absent. The status is present but empty, so it stays
    // empty instead of falling back to "unavailable".
    const auto lenient = ConsecutiveTrendSnapshot::fromJson(Json{
        {"code", 161725}, {"direction", "UP"}, {"days", " 5 "}, {"navDate", " 2024-05-10"}, {"status", ""}});
    EXPECT_EQ(lenient.code, "161725");
    EXPECT_EQ(lenient.direction, std::nullopt);
    EXPECT_EQ(lenient.days, 5);
    EXPECT_EQ(lenient.navDate, "2024-05-10");
    EXPECT_EQ(lenient.status, "");
    // A floating number is not taken as a day count, even a whole one like 3.0, though the text "
    // 5 " above is.
    EXPECT_EQ(ConsecutiveTrendSnapshot::fromJson(Json{{"days", 3.0}}).days, 0);

    for (const Json& valid : {validConfirmed(), validIncomplete()}) {
        const auto snapshot = ConsecutiveTrendSnapshot::fromJson(valid);
        // Comparing the dumped text also covers the key order and the explicit null direction,
        // which comparing snapshots field by field would not show.
        EXPECT_EQ(snapshot.toJson().dump(), valid.dump());
        EXPECT_EQ(ConsecutiveTrendSnapshot::fromJson(snapshot.toJson()), snapshot);
    }
    EXPECT_TRUE(ConsecutiveTrendSnapshot::fromJson(validConfirmed()).isConfirmed());
    EXPECT_FALSE(ConsecutiveTrendSnapshot::fromJson(validIncomplete()).isConfirmed());
}
