/*
 * Pins down how holdings, trades, plans and daily earnings are read from JSON maps and written
 * back, and the arithmetic on holdings. Reading is lenient: numbers may come as text, older keys
 * are accepted and missing values get defaults. Writing gives one exact text, so the tests compare
 * dumped JSON, where key order and the difference between 1 and 1.0 count. A map that has been
 * written once must come through another read and write unchanged.
 */
#include "data/models/fund_models.h"

#include "core/json/json_text.h"
#include "support/json_literal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

using namespace varnelo;
using varnelo::testing::json;

TEST(HoldingEntry, DerivesCostAndCostAmount) {
    struct Case {
        const char* map;
        double share;
        double cost;
        double costAmount;
    };
    const Case cases[] = {
        {R"({"share":100,"costAmount":150})", 100, 1.5, 150},
        // A stored total cost wins over a stored unit cost.
        {R"({"share":100,"costAmount":150,"cost":9})", 100, 1.5, 150},
        {R"({"share":0,"cost":1.2})", 0, 1.2, 0},
        {R"({"share":"200","cost":"1.1"})", 200, 1.1, 220},
        {R"({"share":10,"cost_amount":"12"})", 10, 1.2, 12},
        {R"({})", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        const auto holding = HoldingEntry::fromJson(json(c.map));
        // Compared with a small tolerance, since products such as 200 * 1.1 are not exact in
        // binary.
        EXPECT_DOUBLE_EQ(holding.share(), c.share);
        EXPECT_DOUBLE_EQ(holding.cost(), c.cost);
        EXPECT_DOUBLE_EQ(holding.costAmount(), c.costAmount);
    }
}

// Older keys stay where they were with their original values, so cost_amount is still the integer
// 12. The current keys cost, costAmount and remark are appended after the map's own keys, while
// share, which is already a current key, is rewritten in place as 10.0.
TEST(HoldingEntry, ReadsOlderKeysAndKeepsThemWhenWritten) {
    const auto holding = HoldingEntry::fromJson(
        json(R"({"share":10,"cost_amount":12,"first_purchase_date":"2024-01-02","memo":"定投","code":"1"})"));
    EXPECT_DOUBLE_EQ(holding.costAmount(), 12);
    EXPECT_EQ(holding.firstPurchaseDate(), "2024-01-02");
    EXPECT_EQ(holding.remark(), "定投");
    EXPECT_EQ(dumpJson(holding.toJson()),
              R"({"share":10.0,"cost_amount":12,"first_purchase_date":"2024-01-02","memo":"定投","code":"1",)"
              R"("cost":1.2,"costAmount":12.0,"remark":"定投"})");
}

TEST(HoldingEntry, BlankRemarkIsRemovedWhileMemoStays) {
    // A remark that is present but blank counts as no remark; the older memo key is not used in
    // its place. Without this, clearing a remark would bring the old memo back.
    const auto holding = HoldingEntry::fromJson(json(R"({"share":1,"remark":"  ","memo":"x"})"));
    EXPECT_FALSE(holding.remark());
    const Json written = holding.toJson();
    EXPECT_FALSE(written.contains("remark"));
    EXPECT_EQ(written["memo"], "x");
}

// The code comes from the fundCode alias with its blanks trimmed, but the alias itself is written
// back untouched beside the new code key. Numbers given as text are written as numbers at their
// old position, a blank memo is dropped, and the missing timestamp and isDca are appended with
// their defaults.
TEST(TransactionEntry, ReadsLenientlyAndWritesEveryField) {
    const auto trade = TransactionEntry::fromJson(json(
        R"({"id":"tx1","fundCode":" 000001 ","type":"buy","share":"10.5","amount":"100","date":"2025-01-02",)"
        R"("memo":"  ","isHistoryOnly":"true","extra":{"k":1}})"));
    EXPECT_EQ(trade.code(), "000001");
    EXPECT_EQ(trade.share(), 10.5);
    EXPECT_FALSE(trade.price());
    EXPECT_EQ(trade.timestamp(), 0);
    EXPECT_FALSE(trade.memo());
    EXPECT_TRUE(trade.isHistoryOnly());
    EXPECT_FALSE(trade.isDca());
    EXPECT_EQ(dumpJson(trade.toJson()),
              R"({"id":"tx1","fundCode":" 000001 ","type":"buy","share":10.5,"amount":100.0,)"
              R"("date":"2025-01-02","isHistoryOnly":true,"extra":{"k":1},"code":"000001","timestamp":0,)"
              R"("isDca":false})");
}

// A trade keeps its map only when the written form needs it; either way the written text is the one
// the map's own keys, order and unknown keys give.
TEST(TransactionEntry, WrittenFormKeepsKeyOrderAndUnknownKeys) {
    struct Case {
        const char* map;
        const char* written;
    };
    // Each pair holds the map as read and the exact text expected back. In the last one the key id
    // appears twice: the later value u wins but keeps the first position.
    const Case cases[] = {
        // The app's own form: the fields alone write it.
        {R"({"id":"t","code":"1","type":"buy","share":1.5,"date":"d","timestamp":7,"isDca":false,"isHistoryOnly":false})",
         R"({"id":"t","code":"1","type":"buy","share":1.5,"date":"d","timestamp":7,"isDca":false,"isHistoryOnly":false})"},
        // Written keys missing at the end are appended where the written order puts them anyway.
        {R"({"id":"t","code":"1","type":"buy","amount":2,"date":"d","timestamp":7,"platformId":"a"})",
         R"({"id":"t","code":"1","type":"buy","amount":2.0,"date":"d","timestamp":7,"platformId":"a","isDca":false,"isHistoryOnly":false})"},
        // A missing timestamp before a present key is appended after it.
        {R"({"id":"t","code":"1","type":"buy","date":"d","isDca":true})",
         R"({"id":"t","code":"1","type":"buy","date":"d","isDca":true,"timestamp":0,"isHistoryOnly":false})"},
        // "code" first, as the codec reads trades, stays first.
        {R"({"code":"1","id":"t","type":"sell","date":"d","timestamp":7,"isDca":false,"isHistoryOnly":false})",
         R"({"code":"1","id":"t","type":"sell","date":"d","timestamp":7,"isDca":false,"isHistoryOnly":false})"},
        {R"({"code":"1","id":"t","type":"sell","share":1.5,"date":"d","timestamp":7})",
         R"({"code":"1","id":"t","type":"sell","share":1.5,"date":"d","timestamp":7,"isDca":false,"isHistoryOnly":false})"},
        {R"({"code":"1","id":"t","type":"buy","date":"d","isDca":true})",
         R"({"code":"1","id":"t","type":"buy","date":"d","isDca":true,"timestamp":0,"isHistoryOnly":false})"},
        {R"({"code":"1","type":"buy","id":"t","date":"d","timestamp":7})",
         R"({"code":"1","type":"buy","id":"t","date":"d","timestamp":7,"isDca":false,"isHistoryOnly":false})"},
        // Another key order stays.
        {R"({"type":"sell","id":"t","code":"1","date":"d","timestamp":7,"isDca":false,"isHistoryOnly":false})",
         R"({"type":"sell","id":"t","code":"1","date":"d","timestamp":7,"isDca":false,"isHistoryOnly":false})"},
        // A newer version's keys stay where they were, nested values whole.
        {R"({"id":"t","code":"1","confirmedAt":"x","type":"buy","date":"d","timestamp":7,"isDca":false,"isHistoryOnly":false,"v2":{"a":[1,null]}})",
         R"({"id":"t","code":"1","confirmedAt":"x","type":"buy","date":"d","timestamp":7,"isDca":false,"isHistoryOnly":false,"v2":{"a":[1,null]}})"},
        // An alias is kept beside the key written for it; nulls and unreadable values are dropped.
        {R"({"id":"t","fundCode":"1","type":"buy","share":null,"price":"x","date":"d","timestamp":7})",
         R"({"id":"t","fundCode":"1","type":"buy","date":"d","timestamp":7,"code":"1","isDca":false,"isHistoryOnly":false})"},
        {R"({"id":"t","code":"1","type":"buy","share":null,"price":"x","date":"d","timestamp":7})",
         R"({"id":"t","code":"1","type":"buy","date":"d","timestamp":7,"isDca":false,"isHistoryOnly":false})"},
        {R"({"id":"t","id":"u","code":"1"})",
         R"({"id":"u","code":"1","type":"","date":"","timestamp":0,"isDca":false,"isHistoryOnly":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        const TransactionEntry trade = TransactionEntry::fromJson(json(c.map));
        EXPECT_EQ(dumpJson(trade.toJson()), c.written);
        // A copy must write the same text, including the key order and unknown keys that come from
        // a kept map.
        const TransactionEntry copy = trade;
        EXPECT_EQ(dumpJson(copy.toJson()), c.written);
        EXPECT_TRUE(trade.sameAs(TransactionEntry::fromJson(trade.toJson())));
    }
    // Trades differ not only by a known field such as the type but also by an unknown key: the
    // extra x must make sameAs false, or a change made by a newer version would go unnoticed.
    const auto buy = TransactionEntry::fromJson(json(R"({"id":"t","code":"1","type":"buy","date":"d"})"));
    EXPECT_FALSE(
        buy.sameAs(TransactionEntry::fromJson(json(R"({"id":"t","code":"1","type":"sell","date":"d"})"))));
    EXPECT_FALSE(buy.sameAs(
        TransactionEntry::fromJson(json(R"({"id":"t","code":"1","type":"buy","date":"d","x":1})"))));
}

// A plan's trades carry fields most trades lack; each is read and written on its own, whether the
// trade keeps its map or not, and absent ones stay absent.
TEST(TransactionEntry, PlanFieldsSurviveOnTheirOwnAndBesideAKeptMap) {
    // A null pointer or an empty optional means that the field must be absent, as opposed to
    // present and empty.
    struct Case {
        const char* map;
        const char* groupId;
        const char* dcaPlanId;
        const char* scheduledDate;
        std::optional<double> grossAmount;
    };
    const Case cases[] = {
        {R"({"id":"t","code":"1","type":"buy","date":"d","timestamp":7,"groupId":"g","platformId":"a","dcaPlanId":"p","scheduledDate":"s","grossAmount":100.0,"isDca":true,"isHistoryOnly":false})",
         "g", "p", "s", 100.0},
        {R"({"id":"t","code":"1","type":"buy","date":"d","timestamp":7,"grossAmount":5.5,"isDca":false,"isHistoryOnly":false})",
         nullptr, nullptr, nullptr, 5.5},
        {R"({"id":"t","code":"1","type":"buy","date":"d","timestamp":7,"scheduledDate":"s","isDca":false,"isHistoryOnly":false})",
         nullptr, nullptr, "s", std::nullopt},
        // A kept map (an unknown key) and plan fields together.
        {R"({"id":"t","code":"1","v2":1,"type":"buy","date":"d","timestamp":7,"groupId":"g","dcaPlanId":"p","isDca":true,"isHistoryOnly":false})",
         "g", "p", nullptr, std::nullopt},
        {R"({"id":"t","code":"1","type":"buy","share":1.5,"date":"d","timestamp":7,"isDca":false,"isHistoryOnly":false})",
         nullptr, nullptr, nullptr, std::nullopt},
    };
    // Turns an absent text into a null pointer, which EXPECT_STREQ treats as equal only to another
    // null. The pointer is valid only as long as the string passed in, so it is used within the
    // same expression.
    const auto text = [](const std::optional<std::string>& value) {
        return value ? value->c_str() : nullptr;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        const TransactionEntry trade = TransactionEntry::fromJson(json(c.map));
        // Every check runs twice, on the trade as first read and on one read back from its written
        // form, so a field lost in writing shows up in the second round.
        for (const TransactionEntry& read : {trade, TransactionEntry::fromJson(trade.toJson())}) {
            EXPECT_STREQ(text(read.groupId()), c.groupId);
            EXPECT_STREQ(text(read.dcaPlanId()), c.dcaPlanId);
            EXPECT_STREQ(text(read.scheduledDate()), c.scheduledDate);
            EXPECT_EQ(read.grossAmount(), c.grossAmount);
            // The maps above are already in written form, which is why the input itself is the
            // expected output.
            EXPECT_EQ(dumpJson(read.toJson()), c.map);
        }
    }
}

TEST(DcaPlan, DefaultsAndWrittenForm) {
    struct Case {
        const char* map;
        const char* cycle;
    };
    // A missing or null cycle becomes monthly, but a blank one is trimmed to empty text and gets
    // no default.
    const Case cases[] = {
        {R"({"cycle":null})", "monthly"},
        {R"({})", "monthly"},
        {R"({"cycle":"  "})", ""},
        {R"({"cycle":" weekly "})", "weekly"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        EXPECT_EQ(DcaPlan::fromJson(json(c.map)).cycle(), c.cycle);
    }

    // Keys present in the map keep their order, with the text "100" written as 100.0 and the
    // number 1 as true. Missing ones follow with their defaults, except weeklyDay, which has no
    // default and is left out.
    const auto plan = DcaPlan::fromJson(json(R"({"id":"p1","code":"1","grossAmount":"100","enabled":1})"));
    EXPECT_EQ(plan.scheduleVersion(), 1);
    EXPECT_FALSE(plan.weeklyDay());
    EXPECT_EQ(
        dumpJson(plan.toJson()),
        R"({"id":"p1","code":"1","grossAmount":100.0,"enabled":true,"platformId":"","holdingKey":"",)"
        R"("feeRate":0.0,"cycle":"monthly","startDate":"","scheduleVersion":1,"createdAt":"","updatedAt":""})");
}

// Unlike a trade, a point keeps no unknown keys, so "other" disappears. A percent sign is accepted
// when reading, which makes "1.5%" the number 1.5, and missing earnings are read and written as 0.
TEST(DailyEarningPoint, HasExactlyItsFourKeys) {
    const auto point = DailyEarningPoint::fromJson(json(R"({"date":"2025-01-02","rate":"1.5%","other":1})"));
    EXPECT_EQ(point.earnings, 0);
    EXPECT_EQ(point.rate, 1.5);
    EXPECT_EQ(dumpJson(point.toJson()), R"({"date":"2025-01-02","earnings":0.0,"rate":1.5})");
    // An absent rate leaves its key out, while a base cost that is set is written after the
    // earnings.
    const DailyEarningPoint made{
        .date = "2025-01-03", .earnings = 2.5, .rate = std::nullopt, .baseCostAmount = 100};
    EXPECT_EQ(dumpJson(made.toJson()), R"({"date":"2025-01-03","earnings":2.5,"baseCostAmount":100.0})");
}

// A lenient read of "NaN" or "Infinity" is written as absent: the map then holds what a save and a
// reload would give, so comparing documents stays meaningful.
TEST(BusinessRecords, WriteNonFiniteNumbersAsAbsent) {
    const Json trade =
        TransactionEntry::fromJson(json(R"({"id":"t","amount":"NaN","fee":"-Infinity","price":1})")).toJson();
    EXPECT_FALSE(trade.contains("amount"));
    EXPECT_FALSE(trade.contains("fee"));
    EXPECT_EQ(trade["price"], 1.0);

    const Json holding = HoldingEntry::fromJson(json(R"({"share":"Infinity","costAmount":"NaN"})")).toJson();
    EXPECT_FALSE(holding.contains("share"));
    EXPECT_FALSE(holding.contains("costAmount"));

    const Json plan = DcaPlan::fromJson(json(R"({"id":"p","grossAmount":"NaN"})")).toJson();
    EXPECT_FALSE(plan.contains("grossAmount"));

    // Earnings are written even when they are 0, but a NaN leaves the key out, and only the date
    // remains.
    const DailyEarningPoint point{.date = "d", .earnings = std::numeric_limits<double>::quiet_NaN()};
    EXPECT_EQ(dumpJson(point.toJson()), R"({"date":"d"})");
}

TEST(BusinessRecords, WrittenMapsReadBackToTheSameRecord) {
    const char* trades[] = {
        R"({"id":"a","code":"1","type":"sell","share":1.25,"fee":0.5,"timestamp":"17","groupId":"g","dcaPlanId":"p"})",
        R"({"id":"b","code":"2","isDca":true,"scheduledDate":"2025-01-02","grossAmount":"10"})",
    };
    // The first pass may change the input, for example the timestamp "17" into a number, so the
    // second pass is compared with the first written form and not with the original text.
    for (const char* text : trades) {
        SCOPED_TRACE(text);
        const Json written = TransactionEntry::fromJson(json(text)).toJson();
        EXPECT_EQ(dumpJson(TransactionEntry::fromJson(written).toJson()), dumpJson(written));
    }
    const Json plan =
        DcaPlan::fromJson(json(R"({"id":"p","weeklyDay":"3","lastGeneratedNominalDate":"x"})")).toJson();
    EXPECT_EQ(plan["weeklyDay"], 3);
    EXPECT_EQ(dumpJson(DcaPlan::fromJson(plan).toJson()), dumpJson(plan));
}

// A map that is already in written form can be kept as it is: the check must agree with the trip
// through the record exactly, number kinds and key order included.
TEST(TransactionEntry, WrittenFormIsRecognisedExactly) {
    // Kept without its braces so that a case can put further keys before or after it. A key
    // repeated after it replaces the earlier value, so adding "share":1 tests an integer share and
    // not a second one.
    const std::string whole =
        R"("id":"t","code":"1","type":"buy","share":1.5,"amount":2.0,"date":"d","timestamp":7,"isDca":false,)"
        R"("isHistoryOnly":true)";
    struct Case {
        std::string map;
        bool writtenForm;
    };
    // Optional and unknown keys may stand anywhere without breaking the written form. Nulls matter
    // only at the top level: the one nested inside extra is kept, while a null extra would be
    // dropped.
    const Case cases[] = {
        {"{" + whole + "}", true},
        {"{" + whole + R"(,"groupId":"g","memo":"m","fee":0.0,"extra":{"k":null},"list":[]})", true},
        {R"({"extra":1,)" + whole + "}", true},
        {R"({"id":"t","code":"1","type":"buy","share":1.5,"amount":2.0,"date":"d","timestamp":7,"isDca":false})",
         false},                                       // isHistoryOnly would be appended
        {"{" + whole + R"(,"share":1})", false},       // an integer share is written as 1.0
        {"{" + whole + R"(,"price":"1.5"})", false},   // a text number is written as a number
        {"{" + whole + R"(,"memo":""})", false},       // a blank memo is dropped
        {"{" + whole + R"(,"groupId":" g"})", false},  // texts are trimmed
        {"{" + whole + R"(,"extra":null})", false},    // nulls are dropped
        {"{" + whole + R"(,"timestamp":"7"})", false}, // a text timestamp becomes a number
        {"{" + whole + R"(,"timestamp":7.0})", false},
        {"{" + whole + R"(,"isDca":1})", false},
        {"{" + whole + R"(,"id":5})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.map);
        const Json map = json(c.map);
        // The expected answer is also worked out by the full trip through the record, which checks
        // the table itself. Comparing text and not values makes 7 and 7.0 count as different.
        const bool unchanged = dumpJson(TransactionEntry::fromJson(map).toJson()) == dumpJson(map);
        EXPECT_EQ(unchanged, c.writtenForm);
        // A wrong true would keep a map that the record would have written differently, so the
        // shortcut has to agree in each case.
        EXPECT_EQ(TransactionEntry::isWrittenForm(map), c.writtenForm);
    }
}

// The rate is a percentage of the size of the cost, ignoring its sign: -20 on 200 gives -10, and
// 20 on -200 gives 10. A zero cost, a missing profit or a NaN on either side gives no rate.
TEST(HoldingArithmetic, ProfitRate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::optional<double> profit;
        double cost;
        std::optional<double> rate;
    };
    const Case cases[] = {
        {-20, 200, -10},          {20, -200, 10},
        {20, 0, std::nullopt},    {std::nullopt, 100, std::nullopt},
        {nan, 100, std::nullopt}, {1, nan, std::nullopt},
    };
    for (const auto& c : cases) {
        // The -1 only labels a missing profit in the failure message; the calculation gets the
        // empty optional.
        SCOPED_TRACE(::testing::Message() << c.profit.value_or(-1) << " / " << c.cost);
        EXPECT_EQ(calculateHoldingProfitRate(c.profit, c.cost), c.rate);
    }
}

// The cost shrinks in proportion to the share sold: selling 4 of 10 leaves 100 * 6 / 10 = 60.
// Selling as much as is held, or more, leaves 0 and never a negative cost. A sale of zero or less,
// or a held share of 0 or NaN, leaves the cost as it was.
TEST(HoldingArithmetic, RemainingCostAfterSell) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double costAmount;
        double held;
        double sold;
        double remaining;
    };
    const Case cases[] = {
        {100, 10, 4, 60},   {100, 10, 10, 0}, {100, 10, 12, 0},   {100, 10, 0, 100},
        {100, 10, -3, 100}, {100, 0, 1, 100}, {100, nan, 1, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.costAmount << " " << c.held << " " << c.sold);
        EXPECT_DOUBLE_EQ(calculateRemainingCostAmountAfterSell(c.costAmount, c.held, c.sold), c.remaining);
    }
    // Checked apart from the table because NaN does not compare equal even to itself.
    EXPECT_TRUE(std::isnan(calculateRemainingCostAmountAfterSell(nan, 10, 4)));
}

// Ties can be tested only with values that binary stores exactly, such as 0.125 and 2.5. The
// results are compared exactly, so a remainder in the last digits would fail.
TEST(HoldingArithmetic, RoundingToFixedDecimals) {
    struct Case {
        double value;
        int decimals;
        double rounded;
    };
    const Case cases[] = {
        {1234.56789, 2, 1234.57},
        // An exact tie goes away from zero, as the cloud's writers round it.
        {0.125, 2, 0.13},
        {-0.125, 2, -0.13},
        {2.5, 0, 3},
        // 1.005 is stored as 1.00499999999999989...: no tie, down.
        {1.005, 2, 1.0},
        {99.9999996, 6, 100.0},
        {0, 2, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(roundToDecimals(c.value, c.decimals), c.rounded) << c.value << " to " << c.decimals;
    }
    EXPECT_TRUE(std::isnan(roundToDecimals(std::numeric_limits<double>::quiet_NaN(), 2)));
    // Scaling this value by 100 would overflow to infinity, so a number too large to scale has to
    // come back unchanged.
    EXPECT_EQ(roundToDecimals(1e308, 2), 1e308);
}
