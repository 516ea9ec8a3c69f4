/*
 * Builds one large JSON document from index arithmetic alone, with no random values or clock, so
 * each call with the same fund count gives the same text. The builder derives funds, holdings,
 * trades, plans and groups from the same codes, which keeps their references to each other valid.
 * A benchmark takes the text once, times its own work with the steady clock, and sets its median
 * against that of the plain parse and dump. Results flow into a caller's `sink`, which keeps the
 * timed work in use.
 */
#pragma once

// The heavy business payload the benchmarks share (1,000 funds with market data and history,
// 2,000 holdings, 20,000 trades, 200 plans, 10 groups, a tag), and their timing helpers.
#include "core/json/json.h"
#include "core/json/json_text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace varnelo::bench {

inline constexpr int kFunds = 1000;
inline constexpr int kTradesPerFund = 20;
inline constexpr int kPlans = 200;

// Six digits for any index from 0 to 899,999: 7 gives "100007".
inline std::string codeOf(int index) {
    return std::to_string(100000 + index);
}

inline std::string twoDigits(int value) {
    std::string text = std::to_string(value);
    return text.size() < 2 ? std::string("0").append(text) : text;
}

// Treats months as 28 days long, so each result is a real date: 30 gives month 2 and day 3,
// "2024-02-03". The dates repeat after 336 days.
inline std::string dateOf(int dayIndex) {
    return "2024-" + twoDigits(1 + dayIndex / 28 % 12) + "-" + twoDigits(1 + dayIndex % 28);
}

inline Json fundRecord(int index) {
    const std::string code = codeOf(index);
    Json history = Json::array();
    for (int day = 0; day < 5; ++day) {
        // The value depends on fund and day, so histories differ: fund 2 on day 3 has 1.0 + 0.002
        // + 0.03 = 1.032.
        history.push_back(
            {{"date", dateOf(day)}, {"nav", 1.0 + index * 0.001 + day * 0.01}, {"growth", 0.12}});
    }
    return {
        {"code", code},
        {"name", "基金" + code + "混合A"},
        {"dwjz", 1.2345 + index * 0.0001},
        {"jzrq", "2025-01-09"},
        {"gsz", 1.2401},
        {"gszzl", 0.45},
        {"gztime", "2025-01-10 15:00"},
        {"zzl", -0.32},
        {"lastNav", 1.2385},
        {"week1", 1.1},
        {"month1", -2.5},
        {"year1", 12.75},
        {"confirmDays", 1},
        {"dataSource", 1},
        {"showImageChart", false},
        {"noValuation", false},
        {"memo", "长期持有"},
        {"reminderChangeRange", 2.5},
        {"reminderNavTarget", nullptr},
        {"valuationPendingRefresh", false},
        {"realNavPendingRefresh", false},
        {"closeValuationVerifiedDate", "2025-01-09"},
        {"marketProfile", "domestic"},
        {"history", {{"allRows", history}, {"lastUpdatedDay", "2025-01-09"}}},
    };
}

// `funds` funds (default 1,000) with two holdings and 20 trades each; groups of `funds` / 20 codes.
inline std::string heavyPayloadText(int fundCount = kFunds) {
    Json funds = Json::array();
    Json watchCodes = Json::array();
    Json holdings = Json::object();
    Json transactions = Json::object();
    for (int i = 0; i < fundCount; ++i) {
        const std::string code = codeOf(i);
        funds.push_back(fundRecord(i));
        watchCodes.push_back(code);
        for (const char* platform : {"tiantian", "alipay"}) {
            // The plans below build the same "holding:alipay:" key for their holdingKey, so a
            // change to this format has to be made in both places.
            holdings["holding:" + std::string(platform) + ":" + code] = {{"share", 1000.5 + i},
                                                                         {"cost", 1.1},
                                                                         {"costAmount", 1100.55 + i},
                                                                         {"firstPurchaseDate", "2024-01-02"},
                                                                         {"code", code},
                                                                         {"platform", platform}};
        }
        Json trades = Json::array();
        for (int t = 0; t < kTradesPerFund; ++t) {
            // The remainders mix the kinds of trade. Of 20 trades, 7 are sells (t = 0, 3, up to
            // 18), the two platforms alternate, and every fourth is marked isDca. The LL suffix
            // makes the product 64 bits wide; with a 32-bit int it would overflow from t = 25 if
            // the trade count were raised.
            trades.push_back({{"id", "tx:" + code + ":" + std::to_string(t)},
                              {"code", code},
                              {"type", t % 3 == 0 ? "sell" : "buy"},
                              {"share", 10.123456},
                              {"amount", 12.5},
                              {"price", 1.2345},
                              {"fee", 0.02},
                              {"date", dateOf(t)},
                              {"timestamp", 1704153600000 + t * 86400000LL},
                              {"platformId", t % 2 == 0 ? "tiantian" : "alipay"},
                              {"memo", "定投"},
                              {"isDca", t % 4 == 0}});
        }
        transactions[code] = std::move(trades);
    }
    Json plans = Json::array();
    // Capped by the fund count, so no plan names a missing fund: 500 funds give 200 plans, 100
    // funds give 100.
    for (int p = 0; p < std::min(kPlans, fundCount); ++p) {
        const std::string code = codeOf(p);
        plans.push_back({{"id", "plan:" + code},
                         {"code", code},
                         {"platformId", "alipay"},
                         {"holdingKey", "holding:alipay:" + code},
                         {"enabled", true},
                         {"grossAmount", 100.0},
                         {"feeRate", 0.0015},
                         {"cycle", "weekly"},
                         {"startDate", "2024-01-01"},
                         {"weeklyDay", 3},
                         {"scheduleVersion", 2},
                         {"createdAt", "2024-01-01T00:00:00.000Z"},
                         {"updatedAt", "2024-06-01T00:00:00.000Z"}});
    }
    Json groups = Json::array();
    for (int g = 0; g < 10; ++g) {
        Json codes = Json::array();
        // Ten groups of a twentieth each cover the first half of the funds without overlap: 1,000
        // funds give groups of 50, up to index 499. Below 20 funds the division gives 0 and the
        // groups are empty.
        const int perGroup = fundCount / 20;
        for (int i = g * perGroup; i < g * perGroup + perGroup; ++i) {
            codes.push_back(codeOf(i));
        }
        std::string id = "g";
        id += std::to_string(g);
        std::string name = "分组";
        name += std::to_string(g);
        groups.push_back({{"id", id}, {"name", name}, {"sort", g}, {"codes", codes}});
    }
    Json payload = {
        {"dataVersion", 42},
        {"customSettings", {{"notificationSettings", {{"fundEnabled", true}, {"reminderTime", "14:30"}}}}},
        {"funds", funds},
        {"watchCodes", watchCodes},
        {"groups", groups},
        {"platformHoldings", holdings},
        {"transactions", transactions},
        {"dcaPlans", plans},
        {"fundTags", Json::array({{{"id", "t1"}, {"name", "红利"}, {"codes", {codeOf(1), codeOf(2)}}}})},
        {"clearedHoldings", Json::object()},
    };
    return dumpJson(payload);
}

using SteadyClock = std::chrono::steady_clock;

inline double millisecondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Needs at least one value, as it has no check for an empty list. An even count gives the upper
// middle value: 1, 2, 3, 4 gives 3.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The yardstick of the benchmarks: a plain nlohmann parse and dump of the same text.
inline double plainParseAndDumpMilliseconds(const std::string& text, std::size_t& sink) {
    // The clock covers the parse, the dump and the addition to `sink`, which makes the dumped text
    // count as used.
    const auto start = SteadyClock::now();
    const Json parsed = Json::parse(text);
    sink += parsed.dump().size();
    return millisecondsSince(start);
}

// Works the counts out from the constants instead of reading the text, so `fundCount` must be the
// number given to heavyPayloadText, and a change to the builder has to be repeated here. For 500
// funds it prints 1,000 holdings and 10,000 trades.
inline void printPayloadSummary(const std::string& text, int fundCount = kFunds) {
    std::printf("payload: %d funds, %d holdings, %d trades, %d plans, %.1f MB of JSON text\n", fundCount,
                fundCount * 2, fundCount * kTradesPerFund, std::min(kPlans, fundCount),
                static_cast<double>(text.size()) / 1e6);
}

} // namespace varnelo::bench
