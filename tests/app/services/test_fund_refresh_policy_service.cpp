/*
 * Checks how the refresh policy decides whether a fund's estimate or its real NAV should be
 * fetched at a given instant. Most tests decode a state from JSON, resolve the schedule decision
 * for a fixed instant and hand both to the policy together with a ledger. The policy answers with
 * a plan for one summary, a need for one code of the state, or a count over the state, and the
 * first test requires plan and need to agree. The last test skips the schedule and puts ledger
 * entries directly to a static check.
 */
#include "app/services/fund_refresh_policy_service.h"
#include "app/services/fund_scope_service.h"
#include "data/models/varnelo_data_state.h"
#include "data/services/portfolio/payload_codec.h"
#include "data/services/refresh/fund_realtime_merge_service.h"
#include "data/services/refresh/fund_refresh_ledger.h"
#include "data/services/refresh/fund_refresh_policy.h"
#include "support/fake_clock.h"

#include <gtest/gtest.h>

namespace varnelo::testing {
namespace {

using namespace std::chrono_literals;

// The arguments are UTC, eight hours behind China, so hour 2 is 10:00, hour 4 is 12:00 and hour 13
// is 21:00. The three instants share one China date, so differences between them come from the
// time of day and not from a change of day.
const Instant kPolicyMorning = utcInstant(2026, 3, 2, 2); // Monday 10:00 China time
const Instant kMidday = utcInstant(2026, 3, 2, 4);        // Monday 12:00
const Instant kEvening = utcInstant(2026, 3, 2, 13);      // Monday 21:00

class PolicyTest : public ::testing::Test {
protected:
    // Funds and watch codes are given separately so that a test can watch a code for which it
    // supplies no figures.
    std::shared_ptr<const VarneloDataState> watching(std::vector<Json> funds,
                                                     std::vector<std::string> codes) {
        return PayloadCodec().decode(Json{{"funds", funds}, {"watchCodes", codes}});
    }

    // Members are initialised in declaration order, so these three have to stay above policy_,
    // which is constructed from them.
    const FundRealtimeMergeService merge_{};
    const FundScopeService scopes_{};
    FakeClock clock_{kPolicyMorning};
    const FundRefreshPolicyService policy_{merge_, scopes_, clock_};
    // Stays empty in the tests that use it: no earlier check delays a fetch and no stored evidence
    // settles one.
    FundRefreshLedger ledger_;
};

// Complete for Monday 10:00: the estimate is one minute old and the NAV date is the Friday before.
// By 21:00 that NAV date is no longer enough, which the incomplete NAV counts below rely on.
const Json kComplete = {
    {"code", "000001"}, {"gsz", 1.0},           {"gszzl", 0.1}, {"gztime", "2026-03-02 09:59:00"},
    {"dwjz", 1.0},      {"jzrq", "2026-02-27"}, {"zzl", 0.2},   {"lastNav", 0.99}};

// Runs 3 instants, 3 codes, 2 modes and 2 triggers, 36 combinations in all. The codes stand for a
// fund with its figures, a fund with nothing but a code, and a watched code with no fund supplied.
// plan is handed the summary that was looked up, while resolveNeed receives the whole state, so
// this guards against the two paths drifting apart.
TEST_F(PolicyTest, PlanAndNeedAgreeAndOnlyTheModesChannelIsSet) {
    const auto state = watching({kComplete, {{"code", "000002"}}}, {"000001", "000002", "000003"});
    for (const Instant now : {kPolicyMorning, kMidday, kEvening}) {
        const RefreshScheduleDecision& decision = resolveRefreshSchedule(now);
        for (const std::string code : {"000001", "000002", "000003"}) {
            for (const FundRefreshMode mode : {FundRefreshMode::valuation, FundRefreshMode::realNav}) {
                for (const FundRefreshTrigger trigger :
                     {FundRefreshTrigger::timer, FundRefreshTrigger::manual}) {
                    const RealtimeRefreshPlan plan = policy_.plan(state->fundsByCode->find(code), code,
                                                                  decision, mode, ledger_, now, trigger);
                    const FundRefreshNeed need = policy_.resolveNeed(*state, code, decision, ledger_, mode,
                                                                     toChinaTime(now), now, trigger);
                    SCOPED_TRACE(code + " " + std::string(enumValueName(mode)) + " " + toIsoUtc(now));
                    EXPECT_EQ(plan.runValuation, need.runValuation);
                    EXPECT_EQ(plan.runRealNav, need.runRealNav);
                    // Looks at the channel the mode did not ask for. Because need was just found
                    // equal to plan, the check covers both results.
                    EXPECT_FALSE(mode == FundRefreshMode::valuation ? plan.runRealNav : plan.runValuation);
                }
            }
        }
    }
}

// Being stale and being fetched are separate answers. At noon the complete fund is not stale, yet
// a manual trigger still runs its estimate; at 10:00 the same figures count as stale.
TEST_F(PolicyTest, StaleUnlessEveryFigureIsHeldAndNothingIsAskedFor) {
    const auto state = watching({kComplete}, {"000001", "000009"});
    const RefreshScheduleDecision& midday = resolveRefreshSchedule(kMidday);
    // Fixes noon and the manual trigger, so the expectations below differ only in code and mode.
    const auto need = [&](const std::string& code, FundRefreshMode mode) {
        return policy_.resolveNeed(*state, code, midday, ledger_, mode, toChinaTime(kMidday), kMidday,
                                   FundRefreshTrigger::manual);
    };
    EXPECT_FALSE(need("000001", FundRefreshMode::valuation).stale);
    EXPECT_TRUE(need("000001", FundRefreshMode::valuation).runValuation);
    EXPECT_TRUE(need("000009", FundRefreshMode::valuation).stale) << "a code without a cached summary";
    EXPECT_TRUE(need("000009", FundRefreshMode::valuation).runValuation);
    EXPECT_TRUE(need("000009", FundRefreshMode::realNav).runRealNav);
    // During the morning session every estimate is asked for again.
    EXPECT_TRUE(policy_
                    .resolveNeed(*state, "000001", resolveRefreshSchedule(kPolicyMorning), ledger_,
                                 FundRefreshMode::valuation, toChinaTime(kPolicyMorning), kPolicyMorning)
                    .stale);
}

TEST_F(PolicyTest, AFundWithoutEstimatesIsNeverAValuationCandidate) {
    // A copy of the complete fund, so the flag alone is what rules it out.
    Json noValuation = kComplete;
    noValuation["noValuation"] = true;
    const auto state = watching({noValuation, {{"code", "000002"}}}, {"000001", "000002"});
    const RefreshScheduleDecision& decision = resolveRefreshSchedule(kPolicyMorning);
    EXPECT_FALSE(policy_
                     .plan(state->fundsByCode->find("000001"), "000001", decision, FundRefreshMode::valuation,
                           ledger_, kPolicyMorning)
                     .runValuation);
    // 000001 is excluded by its flag and 000002 has no estimate yet, which leaves one candidate.
    EXPECT_EQ(policy_.countValuationCandidates(*state, decision, ledger_, kPolicyMorning,
                                               FundRefreshTrigger::timer),
              1);
    // 000001 already holds the NAV of 2026-02-27, so only 000002 is incomplete. The noValuation
    // flag has no bearing on this count.
    EXPECT_EQ(policy_.countIncompleteRealNav(*state, kPolicyMorning), 1)
        << "Friday's NAV is the target at 10:00";
    // In the evening Friday's NAV no longer satisfies 000001, so it joins 000002 and the count
    // becomes 2.
    EXPECT_EQ(policy_.countIncompleteRealNav(*state, kEvening), 2);
}

TEST_F(PolicyTest, ALoadedNextCheckFurtherAheadThanAnySpacingIsDueNow) {
    // A ledger stored in an earlier run, read back at Monday 10:00 (the live session): its next
    // estimate check `ahead` of now. A check a year ahead was written under a wall clock that was
    // wrong; held to it, the fund would get no estimate until then.
    const auto state = watching({{{"code", "000002"}}}, {"000002"});
    const RefreshScheduleDecision& decision = resolveRefreshSchedule(kPolicyMorning);
    struct Case {
        const char* name;
        Duration ahead;
        bool runs;
    };
    // A stored check holds the fund back only while it lies after now and at most the longest
    // spacing ahead. Ten minutes ahead means waiting until 10:10, and the limit itself still
    // waits, but one second more makes the time implausible and the fund runs at once.
    const Case cases[] = {
        {"already come", -1min, true},
        {"ten minutes ahead", 10min, false},
        {"the midday rest's length ahead", kLongestRefreshCheckSpacing, false},
        {"a second beyond it", kLongestRefreshCheckSpacing + 1s, true},
        {"a year ahead", 24h * 365, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The time passes through its ISO text, which has to keep whole seconds: the limit and the
        // case one second beyond it expect opposite results.
        const FundRefreshLedger loaded = FundRefreshLedger::fromJson(
            Json{{"000002", {{"valuationNextCheckAt", toIsoUtc(kPolicyMorning + c.ahead)}}}});
        EXPECT_EQ(policy_
                      .plan(state->fundsByCode->find("000002"), "000002", decision,
                            FundRefreshMode::valuation, loaded, kPolicyMorning, FundRefreshTrigger::timer)
                      .runValuation,
                  c.runs);
    }
}

// Starts from an entry and a summary that together prove the estimate final, then changes one fact
// at a time so that each refusal has a single cause.
TEST_F(PolicyTest, LedgerEvidenceCountsOnlyUnderTheCurrentRulesAndTheFundsSource) {
    // Matches the entry below on both points that tie them together: the estimate time falls on
    // the target date and dataSource 1 equals actualSourceId 1.
    const FundSummary closed = FundSummary::fromJson(Json{{"code", "000001"},
                                                          {"gsz", 1.0},
                                                          {"gszzl", 0.1},
                                                          {"gztime", "2026-03-02 15:00:00"},
                                                          {"dataSource", 1}});
    // Designated initialisers must follow the order in which the fields are declared, so
    // reordering the struct breaks this line.
    FundRefreshLedgerEntry entry{.valuationTargetDate = "2026-03-02",
                                 .valuationStatus = FundRefreshVerificationStatus::verified,
                                 .actualSourceId = 1,
                                 .valuationFinalizationPolicyVersion = 2,
                                 .valuationFinalizationMethod = "window_closed"};
    EXPECT_TRUE(FundRefreshPolicyService::isValuationFinalized(&entry, &closed, "2026-03-02"));
    FundRefreshLedgerEntry older = entry;
    // Version 2 is accepted and version 1 is not, so a verified status recorded under the earlier
    // rules does not carry over.
    older.valuationFinalizationPolicyVersion = 1;
    EXPECT_FALSE(FundRefreshPolicyService::isValuationFinalized(&older, &closed, "2026-03-02"));
    FundRefreshLedgerEntry otherSource = entry;
    otherSource.actualSourceId = 2;
    EXPECT_FALSE(FundRefreshPolicyService::isValuationFinalized(&otherSource, &closed, "2026-03-02"));
    // Same date and source as the accepted summary, but timed 14:00 instead of 15:00. The entry
    // still says verified, which shows that the ledger alone cannot finalize an estimate.
    const FundSummary early = FundSummary::fromJson(Json{{"code", "000001"},
                                                         {"gsz", 1.0},
                                                         {"gszzl", 0.1},
                                                         {"gztime", "2026-03-02 14:00:00"},
                                                         {"dataSource", 1}});
    EXPECT_FALSE(FundRefreshPolicyService::isValuationFinalized(&entry, &early, "2026-03-02"))
        << "the estimate itself must be a closing one";
}

} // namespace
} // namespace varnelo::testing
