/*
 * Checks a per-fund ledger that tracks two refresh channels, the day's estimate and the official
 * NAV, each with its own target date, status and next check time. The cases share one fixed
 * timeline around Monday 2024-03-04 in China time: a ledger is prepared with targets, given
 * network answers, then asked what is still pending. Preparation has to come before recording,
 * because an answer is judged against the targets and source order that the entry already holds.
 * Other cases cover lenient reading and exact writing of the JSON form, migration from older fund
 * records, entry order, and next checks that survive a stepped wall clock. Rejected or redundant
 * operations are compared with a copy taken beforehand, so that an unwanted change to any compared
 * field shows.
 */
#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "data/services/refresh/fund_refresh_ledger.h"
#include "support/china_instant.h"

#include <gtest/gtest.h>

#include <functional>

using namespace varnelo;
using namespace std::chrono_literals;
using varnelo::testing::chinaInstant;
using Status = FundRefreshVerificationStatus;

namespace {

// Times are given in China time, eight hours ahead of the stored UTC text, so monday(16, 10, 5)
// appears in JSON as 2024-03-04T08:10:05.000Z.
Instant monday(int hour, int minute, int second = 0) {
    return chinaInstant(2024, 3, 4, hour, minute, second);
}

// The parse result is dereferenced unchecked, so the key must be a valid date such as
// "2024-03-01".
std::chrono::sys_days dayRefreshLedger(const char* key) {
    return *parseDateKey(key);
}

// A ledger with one fund prepared for Monday's estimate and Friday's NAV under source order "2,3".
FundRefreshLedger preparedLedger() {
    // Both channels start out pending, and the release identity is "1.0.0+1". Tests that change
    // one detail rely on these exact targets and on the source order "2,3".
    FundRefreshLedger ledger;
    ledger.prepareTargets({{"000001", "2,3"}}, "2024-03-01", "1.0.0+1", "2024-03-04", {});
    return ledger;
}

// An estimate answer that meets every condition for being recorded against preparedLedger(). Its
// data time of 16:05 falls on the target day and is later than the held 15:00, and the answer came
// at 16:10:05. The rejection cases each spoil one field of it, so it must stay acceptable as it
// stands.
FundValuationResponse finalAnswer() {
    return {
        .code = "000001",
        .actualSourceId = 2,
        .gszzl = 0.82,
        .gsz = 1.2345,
        .respondedAt = monday(16, 10, 5),
        .previousDataTime = monday(15, 0),
        .fromNetwork = true,
        .policyKey = "2,3",
        .dataTime = monday(16, 5),
        .requestStartedAt = monday(16, 10, 1),
    };
}

// The NAV counterpart of finalAnswer(): a complete network snapshot whose date equals the prepared
// target of 2024-03-01 and is newer than the held 2024-02-29.
FundRealNavResponse navAnswer() {
    return {
        .code = "000001",
        .respondedAt = monday(17, 0),
        .snapshotComplete = true,
        .previousNavDate = dayRefreshLedger("2024-02-29"),
        .fromNetwork = true,
        .navDate = dayRefreshLedger("2024-03-01"),
        .requestStartedAt = monday(16, 59, 58),
    };
}

} // namespace

// Reading drops what cannot be an entry and falls back to defaults for bad fields, so one damaged
// record does not cost the other funds their state.
TEST(FundRefreshLedger, ReadsStoredJsonLeniently) {
    // Keys are trimmed, so " 000001 " is stored as "000001". The blank key and the two values that
    // are not objects yield no entry, while the empty object yields one with defaults.
    const auto json = parseJson(R"({
        " 000001 ": {"valuationStatus": "done", "valuationPending": false, "realNavStatus": "verified"},
        "000002": {"valuationStatus": "Verified", "realNavPending": true},
        "000003": {},
        "000004": ["not", "a", "map"],
        "000005": "text",
        "  ": {"valuationStatus": "verified"},
        "000006": {"actualSourceId": "3", "valuationFinalizationPolicyVersion": 2.0,
                   "verifiedAt": "2024-03-04T08:10:05.000Z", "requestStartedAt": "garbage",
                   "remoteDataTime": "", "realNavNextCheckAt": "2024-03-04 18:01:00",
                   "valuationStatus": "notApplicable", "policyKey": " 1,2 "}
    })");
    // A failed parse has to stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(json);
    const FundRefreshLedger ledger = FundRefreshLedger::fromJson(*json);
    std::vector<std::string> codes;
    for (const auto& [code, entry] : ledger.entries()) {
        codes.push_back(code);
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"000001", "000002", "000003", "000006"}));

    struct Case {
        const char* code;
        Status valuation;
        Status realNav;
    };
    // For 000001 the status "done" is not a known name, so valuationPending false makes it
    // verified. For 000002 "Verified" differs in case and no valuation boolean is present, so the
    // default of pending stands.
    const Case cases[] = {
        {"000001", Status::verified, Status::verified}, // unknown name: the older boolean decides
        {"000002", Status::pending, Status::pending},   // names are exact
        {"000003", Status::pending, Status::pending},
        {"000006", Status::notApplicable, Status::pending},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const FundRefreshLedgerEntry* entry = ledger.entryFor(c.code);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->valuationStatus, c.valuation) << enumText(entry->valuationStatus);
        EXPECT_EQ(entry->realNavStatus, c.realNav) << enumText(entry->realNavStatus);
    }

    // Lookup trims its argument as well, so " 000006" finds the entry stored as "000006".
    const FundRefreshLedgerEntry& read = *ledger.entryFor(" 000006");
    // Integers are accepted as numeric text and as whole floating-point values: "3" reads as 3 and
    // 2.0 reads as 2.
    EXPECT_EQ(read.actualSourceId, 3);
    EXPECT_EQ(read.valuationFinalizationPolicyVersion, 2);
    EXPECT_EQ(read.policyKey, "1,2");
    EXPECT_EQ(read.verifiedAt, monday(16, 10, 5));
    // Unreadable and empty times both become absent values, and the rest of the entry is still
    // read.
    EXPECT_EQ(read.requestStartedAt, std::nullopt);
    EXPECT_EQ(read.remoteDataTime, std::nullopt);
    EXPECT_EQ(read.realNavNextCheckAt, monday(18, 1)); // a time without a zone is China time

    // A root that is not an object gives an empty ledger instead of an error.
    EXPECT_TRUE(FundRefreshLedger::fromJson(Json::array()).entries().empty());
}

// The comparison is on the dumped text, so field names, their order and the number format are all
// fixed here. Changing any of them changes the stored form.
TEST(FundRefreshLedger, WritesOnlyPresentValuesInFieldOrder) {
    // A default entry leaves out its absent source and times, but still writes empty texts, the
    // pending statuses and version 0.
    const Json defaultJson = FundRefreshLedgerEntry{}.toJson();
    EXPECT_EQ(dumpJson(defaultJson),
              R"({"releaseIdentity":"","policyKey":"","valuationTargetDate":"","valuationStatus":"pending",)"
              R"("realNavTargetDate":"","realNavStatus":"pending","valuationFinalizationPolicyVersion":0,)"
              R"("valuationFinalizationMethod":""})");

    FundRefreshLedger ledger = preparedLedger();
    ASSERT_TRUE(ledger.recordValuationResponse(finalAnswer()));
    // The NAV check time comes before the valuation check time in the arguments. The extra 250
    // microseconds show that a time finer than a millisecond is written with six fractional
    // digits, 08:10:35.000250Z, while whole milliseconds get three.
    ledger.scheduleNextChecks("000001", monday(18, 0), monday(16, 10, 35) + 250us);
    const Json json = ledger.toJson();
    EXPECT_EQ(
        dumpJson(json["000001"]),
        R"({"releaseIdentity":"1.0.0+1","policyKey":"2,3","valuationTargetDate":"2024-03-04",)"
        R"("valuationStatus":"verified","realNavTargetDate":"2024-03-01","realNavStatus":"pending",)"
        R"("actualSourceId":2,"requestStartedAt":"2024-03-04T08:10:01.000Z",)"
        R"("verifiedAt":"2024-03-04T08:10:05.000Z","remoteDataTime":"2024-03-04T08:05:00.000Z",)"
        R"("valuationNextCheckAt":"2024-03-04T08:10:35.000250Z","realNavNextCheckAt":"2024-03-04T10:00:00.000Z",)"
        R"("valuationFinalizationPolicyVersion":2,"valuationFinalizationMethod":"window_closed"})");
    // The deep copy handed to persistence reads back equal.
    EXPECT_EQ(FundRefreshLedger::fromJson(json), ledger);
}

// A verified estimate counts as done only if its target day, source order and rules version all
// match the question. Asking is a pure query here, made on a const ledger.
TEST(FundRefreshLedger, ValuationPendingFollowsTargetPolicyAndRules) {
    struct Case {
        const char* label;
        Status status;
        std::int64_t version;
        const char* policyKey;
        const char* target;
        bool pending;
    };
    // The stored entry is always for "2,3" and 2024-03-04, and the rows vary either the stored
    // status and version or the question. Version 1 is pending again because the current rules are
    // version 2, whereas a not applicable estimate is settled even with version 0.
    const Case cases[] = {
        {"verified under the current rules", Status::verified, 2, "2,3", "2024-03-04", false},
        {"not applicable", Status::notApplicable, 0, "2,3", "2024-03-04", false},
        {"still pending", Status::pending, 2, "2,3", "2024-03-04", true},
        {"verified under older rules", Status::verified, 1, "2,3", "2024-03-04", true},
        {"source order changed", Status::verified, 2, "3,2", "2024-03-04", true},
        {"another target day", Status::verified, 2, "2,3", "2024-03-05", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Building the entry through JSON allows combinations that recording would not produce,
        // such as verified with version 1.
        Json entry = FundRefreshLedgerEntry{}.toJson();
        entry["policyKey"] = "2,3";
        entry["valuationTargetDate"] = "2024-03-04";
        entry["valuationStatus"] = enumValueName(c.status);
        entry["valuationFinalizationPolicyVersion"] = c.version;
        const FundRefreshLedger ledger = FundRefreshLedger::fromJson({{"000001", entry}});
        EXPECT_EQ(ledger.valuationPending("000001", c.policyKey, c.target), c.pending);
    }
    // A fund without an entry is pending, so a newly added fund gets its first refresh.
    EXPECT_TRUE(FundRefreshLedger{}.valuationPending("000001", "2,3", "2024-03-04"));
}

// The NAV channel depends on status and target date alone; source order and rules version are not
// part of the question.
TEST(FundRefreshLedger, RealNavPendingUntilTheTargetIsVerified) {
    FundRefreshLedger ledger = preparedLedger();
    EXPECT_TRUE(ledger.realNavPending("000001", "2024-03-01"));
    ASSERT_TRUE(ledger.recordRealNavResponse(navAnswer()));
    EXPECT_FALSE(ledger.realNavPending("000001", "2024-03-01"));
    EXPECT_FALSE(ledger.realNavPending(" 000001 ", "2024-03-01"));
    // Verification for 2024-03-01 says nothing about 2024-03-04, so asking about a different
    // target reports pending before any preparation has moved the entry.
    EXPECT_TRUE(ledger.realNavPending("000001", "2024-03-04"));
    EXPECT_TRUE(ledger.realNavPending("000002", "2024-03-01"));
}

// The channels move independently: a new valuation target resets the estimate and its evidence,
// while an unchanged NAV target keeps its verified status and its next check.
TEST(FundRefreshLedger, PreparesANewDay) {
    FundRefreshLedger ledger = preparedLedger();
    ASSERT_TRUE(ledger.recordValuationResponse(finalAnswer()));
    ASSERT_TRUE(ledger.recordRealNavResponse(navAnswer()));
    ledger.scheduleNextChecks("000001", monday(18, 0), monday(16, 11));

    // Tuesday: a new estimate is sought; Friday's NAV is still the one expected before 18:00.
    ledger.prepareTargets({{"000001", "2,3"}}, "2024-03-01", "1.0.0+1", "2024-03-05", {});
    // The reference is taken after preparation, so it shows the entry as the new day left it.
    const FundRefreshLedgerEntry& entry = *ledger.entryFor("000001");
    EXPECT_EQ(entry.valuationTargetDate, "2024-03-05");
    EXPECT_EQ(entry.valuationStatus, Status::pending);
    // The source, request, verification and data times go with the old estimate. The three times
    // are also written when a NAV is recorded, so after this reset they no longer describe
    // Friday's verified NAV either.
    EXPECT_EQ(entry.actualSourceId, std::nullopt);
    EXPECT_EQ(entry.requestStartedAt, std::nullopt);
    EXPECT_EQ(entry.verifiedAt, std::nullopt);
    EXPECT_EQ(entry.remoteDataTime, std::nullopt);
    EXPECT_EQ(entry.valuationNextCheckAt, std::nullopt);
    EXPECT_EQ(entry.realNavStatus, Status::verified);
    EXPECT_EQ(entry.realNavNextCheckAt, monday(18, 0));
    // Version and method are left for the next verification to replace.
    EXPECT_EQ(entry.valuationFinalizationPolicyVersion, 2);
    // The version left at 2 does not make the new day look done, because the pending status and
    // the question are both checked.
    EXPECT_TRUE(ledger.valuationPending("000001", "2,3", "2024-03-05"));
}

// Each row changes one input to preparation against an entry verified on both channels, and states
// which parts survive.
TEST(FundRefreshLedger, PreparationCases) {
    struct Case {
        const char* label;
        const char* identity;
        const char* policyKey;
        const char* realNavTarget;
        std::int64_t storedVersion;
        // Expected afterwards:
        const char* releaseIdentity;
        Status valuation;
        Status realNav;
        std::int64_t version;
        bool valuationNextKept;
        bool realNavNextKept;
    };
    // Changes reset different amounts. A new release makes both channels pending but keeps both
    // check times. A new source order clears the valuation check, and a moved NAV target clears
    // the NAV check. Outdated rules reset the estimate and also bring the version from 1 to 0, the
    // only row here where version and method are wiped.
    const Case cases[] = {
        {"nothing changed", "1.0.0+1", "2,3", "2024-03-01", 2, "1.0.0+1", Status::verified, Status::verified,
         2, true, true},
        {"empty identity keeps the stored one", "  ", "2,3", "2024-03-01", 2, "1.0.0+1", Status::verified,
         Status::verified, 2, true, true},
        {"new release resets both channels", "1.1.0+2", "2,3", "2024-03-01", 2, "1.1.0+2", Status::pending,
         Status::pending, 2, true, true},
        {"source order changed", "1.0.0+1", "3,2", "2024-03-01", 2, "1.0.0+1", Status::pending,
         Status::verified, 2, false, true},
        {"NAV target moved", "1.0.0+1", "2,3", "2024-03-04", 2, "1.0.0+1", Status::verified, Status::pending,
         2, true, false},
        {"verified under older rules", "1.0.0+1", "2,3", "2024-03-01", 1, "1.0.0+1", Status::pending,
         Status::verified, 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json stored = FundRefreshLedgerEntry{}.toJson();
        stored["releaseIdentity"] = "1.0.0+1";
        stored["policyKey"] = "2,3";
        stored["valuationTargetDate"] = "2024-03-04";
        stored["valuationStatus"] = "verified";
        stored["realNavTargetDate"] = "2024-03-01";
        stored["realNavStatus"] = "verified";
        stored["actualSourceId"] = 2;
        stored["valuationNextCheckAt"] = "2024-03-04T08:11:00Z";
        stored["realNavNextCheckAt"] = "2024-03-04T10:00:00Z";
        stored["valuationFinalizationPolicyVersion"] = c.storedVersion;
        stored["valuationFinalizationMethod"] = "window_closed";
        // The second fund holds the same data but is absent from the targets, so it serves as a
        // control.
        FundRefreshLedger ledger = FundRefreshLedger::fromJson({{"000001", stored}, {"000009", stored}});

        // The padded code has to reach the existing entry and not create a second one, and the
        // empty code has to create none; the entry count of two at the end covers both.
        ledger.prepareTargets({{" 000001 ", c.policyKey}, {"", "1"}}, c.realNavTarget, c.identity,
                              "2024-03-04", {});
        const FundRefreshLedgerEntry& entry = *ledger.entryFor("000001");
        EXPECT_EQ(entry.releaseIdentity, c.releaseIdentity);
        EXPECT_EQ(entry.policyKey, c.policyKey);
        EXPECT_EQ(entry.realNavTargetDate, c.realNavTarget);
        EXPECT_EQ(entry.valuationStatus, c.valuation);
        EXPECT_EQ(entry.realNavStatus, c.realNav);
        // The answering source is evidence for the estimate alone, so it stays exactly when the
        // valuation is still verified, even in the row where the NAV was reset.
        EXPECT_EQ(entry.actualSourceId.has_value(), c.valuation == Status::verified);
        EXPECT_EQ(entry.valuationFinalizationPolicyVersion, c.version);
        // Method and version are cleared together, so an entry with version 0 does not name a
        // method.
        EXPECT_EQ(entry.valuationFinalizationMethod.empty(), c.version == 0);
        EXPECT_EQ(entry.valuationNextCheckAt.has_value(), c.valuationNextKept);
        EXPECT_EQ(entry.realNavNextCheckAt.has_value(), c.realNavNextKept);
        // Funds not listed are not touched; empty codes are skipped.
        EXPECT_EQ(*ledger.entryFor("000009"), FundRefreshLedgerEntry::fromJson(stored));
        EXPECT_EQ(ledger.entries().size(), 2u);
    }
}

// The last argument overrides the common valuation target by code. 000002 gets 2024-03-04 from it,
// and 000001 falls back to the common 2024-03-01.
TEST(FundRefreshLedger, PreparationTakesPerFundValuationTargets) {
    FundRefreshLedger ledger;
    ledger.prepareTargets({{"000001", "1"}, {"000002", "2,3"}}, "2024-03-01", "", "2024-03-01",
                          {{"000002", "2024-03-04"}});
    EXPECT_EQ(ledger.entryFor("000001")->valuationTargetDate, "2024-03-01");
    EXPECT_EQ(ledger.entryFor("000002")->valuationTargetDate, "2024-03-04");
    // A new entry has no earlier identity to keep, so an empty one stays empty.
    EXPECT_EQ(ledger.entryFor("000002")->releaseIdentity, "");
}

// Recording an estimate fills the evidence fields from the answer and leaves the NAV channel and
// the already scheduled check alone.
TEST(FundRefreshLedger, RecordsAFinalEstimate) {
    FundRefreshLedger ledger = preparedLedger();
    ledger.scheduleNextChecks("000001", monday(18, 0), monday(16, 10, 30));
    ASSERT_TRUE(ledger.recordValuationResponse(finalAnswer()));
    const FundRefreshLedgerEntry& entry = *ledger.entryFor("000001");
    EXPECT_EQ(entry.valuationStatus, Status::verified);
    EXPECT_EQ(entry.actualSourceId, 2);
    EXPECT_EQ(entry.requestStartedAt, monday(16, 10, 1));
    // The verification time is the moment of the answer, not the time stamped on the data, which
    // goes to remoteDataTime.
    EXPECT_EQ(entry.verifiedAt, monday(16, 10, 5));
    EXPECT_EQ(entry.remoteDataTime, monday(16, 5));
    EXPECT_EQ(entry.valuationFinalizationPolicyVersion, 2);
    EXPECT_EQ(entry.valuationFinalizationMethod, "window_closed");
    EXPECT_EQ(entry.valuationNextCheckAt, monday(16, 10, 30));
    EXPECT_EQ(entry.realNavStatus, Status::pending);
    EXPECT_FALSE(ledger.valuationPending("000001", "2,3", "2024-03-04"));

    // The method depends on the data's own time. Data stamped 16:05 and answered at 16:10:05 is
    // final because the window has closed; data stamped 16:10 is final by its own stamp.
    FundRefreshLedger terminal = preparedLedger();
    FundValuationResponse stamped1610 = finalAnswer();
    stamped1610.dataTime = monday(16, 10);
    ASSERT_TRUE(terminal.recordValuationResponse(stamped1610));
    EXPECT_EQ(terminal.entryFor("000001")->valuationFinalizationMethod, "source_terminal_time");
}

// Each condition for recording is broken on its own, so a row fails if its check is dropped even
// when the others still hold.
TEST(FundRefreshLedger, RejectsAnswersThatProveNothing) {
    struct Case {
        const char* label;
        // A plain function pointer is enough, because none of the lambdas captures anything.
        void (*change)(FundValuationResponse&);
    };
    // The dates decide two rows: 2024-03-01 is not the target day, and a held estimate of 16:06 is
    // newer than the answer's 16:05. An answer at 16:08 comes too early for data stamped 16:05,
    // whereas finalAnswer() at 16:10:05 is accepted.
    const Case cases[] = {
        {"served from a cache", [](FundValuationResponse& r) { r.fromNetwork = false; }},
        {"another source order", [](FundValuationResponse& r) { r.policyKey = "3,2"; }},
        {"estimate of another day",
         [](FundValuationResponse& r) { r.dataTime = chinaInstant(2024, 3, 1, 16, 5); }},
        {"older than the held estimate",
         [](FundValuationResponse& r) { r.previousDataTime = monday(16, 6); }},
        {"no answering source", [](FundValuationResponse& r) { r.actualSourceId.reset(); }},
        {"no estimate time", [](FundValuationResponse& r) { r.dataTime.reset(); }},
        {"not final yet (16:08)", [](FundValuationResponse& r) { r.respondedAt = monday(16, 8); }},
        {"no estimate figure", [](FundValuationResponse& r) { r.gsz.reset(); }},
        {"unknown fund", [](FundValuationResponse& r) { r.code = "000002"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FundRefreshLedger ledger = preparedLedger();
        // A full copy lets the comparison below catch a rejected answer that has written some
        // fields before being refused.
        const FundRefreshLedger before = ledger;
        FundValuationResponse response = finalAnswer();
        c.change(response);
        EXPECT_FALSE(ledger.recordValuationResponse(response));
        EXPECT_EQ(ledger, before);
    }
}

// A NAV proves the target when it is dated on or after it, comes complete from the network and is
// not older than the one already held.
TEST(FundRefreshLedger, RecordsOfficialNavs) {
    struct Case {
        const char* label;
        void (*change)(FundRealNavResponse&);
        bool accepted;
    };
    // With the target at 2024-03-01, a NAV of 2024-03-04 is accepted and one of 2024-02-29 is
    // refused. A held date of 2024-03-04 makes the answer's 2024-03-01 a step backwards, while a
    // missing held date leaves nothing to compare and does no harm.
    const Case cases[] = {
        {"NAV of the target day", [](FundRealNavResponse&) {}, true},
        {"NAV dated after the target",
         [](FundRealNavResponse& r) { r.navDate = dayRefreshLedger("2024-03-04"); }, true},
        {"no previous NAV date", [](FundRealNavResponse& r) { r.previousNavDate.reset(); }, true},
        {"NAV dated before the target",
         [](FundRealNavResponse& r) { r.navDate = dayRefreshLedger("2024-02-29"); }, false},
        {"older than the held NAV",
         [](FundRealNavResponse& r) { r.previousNavDate = dayRefreshLedger("2024-03-04"); }, false},
        {"incomplete snapshot", [](FundRealNavResponse& r) { r.snapshotComplete = false; }, false},
        {"served from a cache", [](FundRealNavResponse& r) { r.fromNetwork = false; }, false},
        {"no NAV date", [](FundRealNavResponse& r) { r.navDate.reset(); }, false},
        {"unknown fund", [](FundRealNavResponse& r) { r.code = "000002"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FundRefreshLedger ledger = preparedLedger();
        const FundRefreshLedger before = ledger;
        FundRealNavResponse response = navAnswer();
        c.change(response);
        EXPECT_EQ(ledger.recordRealNavResponse(response), c.accepted);
        if (!c.accepted) {
            // A refusal must leave the entry untouched, and the field checks after this apply to
            // accepted answers alone.
            EXPECT_EQ(ledger, before);
            continue;
        }
        const FundRefreshLedgerEntry& entry = *ledger.entryFor("000001");
        EXPECT_EQ(entry.realNavStatus, Status::verified);
        EXPECT_EQ(entry.valuationStatus, Status::pending);
        // A NAV answer names no source, so recording it on a fresh entry leaves the source absent.
        EXPECT_EQ(entry.actualSourceId, std::nullopt);
        EXPECT_EQ(entry.verifiedAt, monday(17, 0));
        EXPECT_EQ(entry.requestStartedAt, monday(16, 59, 58));
        // The NAV date stands for the start of that China day.
        EXPECT_EQ(entry.remoteDataTime, parseChinaInstant(dateKeyOf(*response.navDate) + " 00:00"));
    }

    FundRefreshLedger noTarget;
    // An empty NAV target cannot be met: an otherwise valid answer is refused, since no date is
    // there to measure it against.
    noTarget.prepareTargets({{"000001", "1"}}, "", "", "2024-03-04", {});
    EXPECT_FALSE(noTarget.recordRealNavResponse(navAnswer()));
}

// Covers the operations that change an entry without any answer from the network, and the copy
// with selected fields replaced.
TEST(FundRefreshLedger, ScheduleMarkAndCopy) {
    FundRefreshLedger ledger;
    // A blank code is ignored, so no entry with an empty key can appear.
    ledger.scheduleNextChecks("  ", monday(18, 0), monday(10, 0));
    EXPECT_TRUE(ledger.entries().empty());

    // Scheduling creates the entry if there is none. An absent time means no change, not a reset:
    // the second call passes none for the valuation, and the 10:00 set here remains.
    ledger.scheduleNextChecks(" 000001 ", std::nullopt, monday(10, 0));
    ledger.scheduleNextChecks("000001", monday(18, 0), std::nullopt);
    const FundRefreshLedgerEntry* entry = ledger.entryFor("000001");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->valuationNextCheckAt, monday(10, 0));
    EXPECT_EQ(entry->realNavNextCheckAt, monday(18, 0));

    FundRefreshLedger verified = preparedLedger();
    ASSERT_TRUE(verified.recordValuationResponse(finalAnswer()));
    ASSERT_TRUE(verified.recordRealNavResponse(navAnswer()));
    // Marking resets the estimate alone: status, version and method go back to their defaults,
    // while the NAV status and the answering source stay. The unknown 000002 gains a default entry
    // and the empty code is skipped.
    verified.markPending({"000001", "", " 000002 "});
    const FundRefreshLedgerEntry& marked = *verified.entryFor("000001");
    EXPECT_EQ(marked.valuationStatus, Status::pending);
    EXPECT_EQ(marked.valuationFinalizationPolicyVersion, 0);
    EXPECT_EQ(marked.valuationFinalizationMethod, "");
    EXPECT_EQ(marked.realNavStatus, Status::verified);
    EXPECT_EQ(marked.actualSourceId, 2);
    EXPECT_EQ(*verified.entryFor("000002"), (FundRefreshLedgerEntry{}));
    EXPECT_EQ(verified.entries().size(), 2u);

    // Fields not named in the change set are taken from the entry, so the copy keeps the pending
    // valuation while its NAV status and method are replaced.
    const FundRefreshLedgerEntry copy = marked.copyWith(
        {.realNavStatus = Status::notApplicable, .valuationFinalizationMethod = "window_closed"});
    EXPECT_EQ(copy.realNavStatus, Status::notApplicable);
    EXPECT_EQ(copy.valuationFinalizationMethod, "window_closed");
    EXPECT_EQ(copy.policyKey, marked.policyKey);
    EXPECT_EQ(copy.verifiedAt, marked.verifiedAt);
    EXPECT_EQ(copy.valuationStatus, Status::pending);
}

// Older fund records carry their refresh state as flags on the fund itself. Migration turns them
// into an entry, accepting the estimate as verified only when its evidence fits the target day and
// the fund's current source.
TEST(FundRefreshLedger, MigratesLegacyFlags) {
    // The consistent starting record: verified on the target day 2024-03-04, by source 1, which is
    // also its dataSource, and with a NAV date equal to the NAV target.
    const Json verifiedFund = {{"code", "000001"},
                               {"gsz", 1.2},
                               {"gszzl", 0.5},
                               {"gztime", "2024-03-04 15:30"},
                               {"dataSource", 1},
                               {"jzrq", "2024-03-01"},
                               {"dwjz", 1.19},
                               {"zzl", 0.3},
                               {"releaseRefreshIdentity", " 0.9.0+5 "},
                               {"closeValuationVerifiedDate", "2024-03-04"},
                               {"closeValuationFinalizationMethod", "source_terminal_time"},
                               {"closeValuationPolicyVersion", 2},
                               {"closeValuationSourceId", 1}};
    struct Case {
        const char* label;
        Json fund;
        const char* identity;
        Status valuation;
        Status realNav;
        const char* expectedIdentity;
    };
    // Works on a copy, so each row differs from the verified record in a single key and rows do
    // not affect one another.
    auto with = [&verifiedFund](const char* key, Json value) {
        Json map = verifiedFund;
        map[key] = std::move(value);
        return map;
    };
    // A given identity wins over the record's; with none given, " 0.9.0+5 " is taken over trimmed.
    // Only a real boolean marks the estimate pending. A verified date of 2024-03-01 or a
    // dataSource of 2 contradicts the evidence, and a NAV of 2024-02-29 falls short of the target
    // 2024-03-01.
    const Case cases[] = {
        {"verified by its own flags", verifiedFund, "1.0.0+1", Status::verified, Status::verified, "1.0.0+1"},
        {"identity from the record", verifiedFund, "", Status::verified, Status::verified, "0.9.0+5"},
        {"still marked pending", with("valuationPendingRefresh", true), "", Status::pending, Status::verified,
         "0.9.0+5"},
        {"pending flag as text does not count", with("valuationPendingRefresh", "true"), "", Status::verified,
         Status::verified, "0.9.0+5"},
        {"evidence of another day", with("closeValuationVerifiedDate", "2024-03-01"), "", Status::pending,
         Status::verified, "0.9.0+5"},
        {"evidence of another source", with("dataSource", 2), "", Status::pending, Status::verified,
         "0.9.0+5"},
        {"NAV refresh pending", with("realNavPendingRefresh", true), "", Status::verified, Status::pending,
         "0.9.0+5"},
        {"NAV older than the target", with("jzrq", "2024-02-29"), "", Status::verified, Status::pending,
         "0.9.0+5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FundRefreshLedger ledger;
        ledger.migrateLegacyMetadata({FundSummary::fromJson(c.fund)}, {{"000001", "1,2"}}, "2024-03-01",
                                     c.identity, "2024-03-04");
        const FundRefreshLedgerEntry* entry = ledger.entryFor("000001");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->releaseIdentity, c.expectedIdentity);
        EXPECT_EQ(entry->policyKey, "1,2");
        EXPECT_EQ(entry->valuationTargetDate, "2024-03-04");
        EXPECT_EQ(entry->realNavTargetDate, "2024-03-01");
        EXPECT_EQ(entry->valuationStatus, c.valuation);
        EXPECT_EQ(entry->realNavStatus, c.realNav);
        // Source, version and method are carried over only with a verified estimate, so a pending
        // entry holds no evidence left from the old flags.
        const bool verified = c.valuation == Status::verified;
        EXPECT_EQ(entry->actualSourceId, verified ? std::optional<std::int64_t>(1) : std::nullopt);
        EXPECT_EQ(entry->valuationFinalizationPolicyVersion, verified ? 2 : 0);
        EXPECT_EQ(entry->valuationFinalizationMethod, verified ? "source_terminal_time" : "");
        // The record gives the day of verification but no instant, so none is made up for the
        // entry.
        EXPECT_EQ(entry->verifiedAt, std::nullopt);
    }

    // Funds with an entry already, and funds without a code, are left alone.
    FundRefreshLedger ledger = preparedLedger();
    // Held as a copy; a reference into the ledger would compare the entry with itself and hide a
    // change.
    const FundRefreshLedgerEntry before = *ledger.entryFor("000001");
    ledger.migrateLegacyMetadata(
        {FundSummary::fromJson(verifiedFund), FundSummary::fromJson({{"name", "无代码"}})}, {}, "2024-03-01",
        "", "2024-03-04");
    EXPECT_EQ(*ledger.entryFor("000001"), before);
    EXPECT_EQ(ledger.entries().size(), 1u);
}

// Exercises the overload taking a map and the one taking a list on the same 300 funds, which must
// give equal ledgers.
TEST(FundRefreshLedger, AMigrationOfManyFundsKeepsTheirOrderAndReadsBackTheSame) {
    // A first run: no stored ledger, every fund migrated at once (in reverse code order, so the
    // entries' order is the funds' and not the codes').
    OrderedStringMap<FundSummary> fundsByCode;
    std::vector<FundSummary> funds;
    FundRefreshLedger::TextsByCode policyKeys;
    // Codes run from 100300 down to 100001. Even numbers get "1,2" and odd ones "2,3", so an entry
    // paired with its neighbour's policy would be noticed.
    for (int i = 300; i > 0; --i) {
        const std::string code = std::to_string(100000 + i);
        FundSummary fund =
            FundSummary::fromJson({{"code", code}, {"name", "基金" + code}, {"dataSource", 1}});
        fundsByCode.insertOrAssign(code, fund);
        funds.push_back(fund);
        policyKeys.insertOrAssign(code, i % 2 == 0 ? "1,2" : "2,3");
    }
    FundRefreshLedger fromMap;
    EXPECT_TRUE(
        fromMap.migrateLegacyMetadata(fundsByCode, policyKeys, "2024-03-01", "1.0.0+1", "2024-03-04"));
    FundRefreshLedger fromList;
    EXPECT_TRUE(fromList.migrateLegacyMetadata(funds, policyKeys, "2024-03-01", "1.0.0+1", "2024-03-04"));
    EXPECT_EQ(fromMap, fromList);

    // The sizes must agree before the loop, which steps through funds by index alongside the
    // entries.
    ASSERT_EQ(fromMap.entries().size(), funds.size());
    std::size_t index = 0;
    for (const auto& [code, entry] : fromMap.entries()) {
        ASSERT_EQ(code, funds[index++].code());
        // Lookup by code has to find the same fund as iteration does, and with that fund's own
        // policy key.
        const FundRefreshLedgerEntry* found = fromMap.entryFor(code);
        ASSERT_NE(found, nullptr) << code;
        EXPECT_EQ(found->policyKey, *policyKeys.find(code)) << code;
    }
    // Passing through text, not just the JSON value, covers what a stored ledger goes through. The
    // second comparison, on text, also fixes the order of the keys.
    const FundRefreshLedger stored = FundRefreshLedger::fromJson(*parseJson(dumpJson(fromMap.toJson())));
    EXPECT_EQ(stored, fromMap);
    EXPECT_EQ(dumpJson(stored.toJson()), dumpJson(fromMap.toJson()));

    // Migrated again, nothing is new.
    EXPECT_FALSE(
        fromMap.migrateLegacyMetadata(fundsByCode, policyKeys, "2024-03-01", "1.0.0+1", "2024-03-04"));
    EXPECT_EQ(fromMap, fromList);
}

// The returned flag has to agree with a real difference between the ledgers, in both directions,
// so a caller can rely on it to tell whether anything changed.
TEST(FundRefreshLedger, EachPreparationStepSaysWhetherItChangedAnEntry) {
    const Json verifiedFund = {{"code", "000002"},
                               {"gsz", 1.2},
                               {"gszzl", 0.5},
                               {"gztime", "2024-03-04 15:30"},
                               {"dataSource", 1},
                               {"jzrq", "2024-03-01"},
                               {"dwjz", 1.19},
                               {"zzl", 0.3},
                               {"closeValuationVerifiedDate", "2024-03-04"},
                               {"closeValuationFinalizationMethod", "source_terminal_time"},
                               {"closeValuationPolicyVersion", 2},
                               {"closeValuationSourceId", 1}};
    // 000001 pending, 000002 verified by its legacy flags, both for Monday.
    const auto base = [&verifiedFund] {
        FundRefreshLedger ledger = preparedLedger();
        ledger.migrateLegacyMetadata({FundSummary::fromJson(verifiedFund)}, {{"000002", "1"}}, "2024-03-01",
                                     "1.0.0+1", "2024-03-04");
        return ledger;
    };
    struct Case {
        const char* label;
        // Needs std::function because one of the steps captures the legacy record, which a plain
        // function pointer could not hold.
        std::function<bool(FundRefreshLedger&)> step;
        bool changes;
    };
    const Case cases[] = {
        {"the same targets",
         [](FundRefreshLedger& l) {
             return l.prepareTargets({{"000001", "2,3"}, {" 000002 ", "1"}}, "2024-03-01", "1.0.0+1",
                                     "2024-03-04", {});
         },
         false},
        {"the same targets, no identity given",
         [](FundRefreshLedger& l) {
             // An empty identity leaves "1.0.0+1" in place and therefore does not count as a
             // change.
             return l.prepareTargets({{"000001", "2,3"}}, "2024-03-01", "", "2024-03-04", {});
         },
         false},
        {"a new day",
         [](FundRefreshLedger& l) {
             return l.prepareTargets({{"000001", "2,3"}}, "2024-03-04", "", "2024-03-05", {});
         },
         true},
        {"another source order",
         [](FundRefreshLedger& l) {
             // The entry's order "1" becomes "2", so its verified estimate no longer applies.
             return l.prepareTargets({{"000002", "2"}}, "2024-03-01", "", "2024-03-04", {});
         },
         true},
        {"a per-fund target equal to the entry's",
         [](FundRefreshLedger& l) {
             // The common target of 2024-03-05 would be a change, but the fund's own target
             // overrides it with the date already stored.
             return l.prepareTargets({{"000002", "1"}}, "2024-03-01", "", "2024-03-05",
                                     {{"000002", "2024-03-04"}});
         },
         false},
        {"a new fund's targets",
         [](FundRefreshLedger& l) {
             return l.prepareTargets({{"000003", "1"}}, "2024-03-01", "", "2024-03-04", {});
         },
         true},
        {"every code kept",
         [](FundRefreshLedger& l) {
             // The codes are trimmed and their order does not matter. The unknown 000404 neither
             // creates an entry nor counts as a change.
             return l.retainCodes({"000002", " 000001", "000404"});
         },
         false},
        {"one code dropped", [](FundRefreshLedger& l) { return l.retainCodes({"000002"}); }, true},
        {"no fund new",
         [&verifiedFund](FundRefreshLedger& l) {
             // The empty policy map would give 000002 a different policy key, but a fund that
             // already has an entry is passed over before that matters.
             return l.migrateLegacyMetadata({FundSummary::fromJson(verifiedFund)}, {}, "2024-03-01", "",
                                            "2024-03-04");
         },
         false},
        {"a new fund migrated",
         [](FundRefreshLedger& l) {
             return l.migrateLegacyMetadata({FundSummary::fromJson({{"code", "000003"}})}, {}, "2024-03-01",
                                            "", "2024-03-04");
         },
         true},
        {"a pending fund marked pending", [](FundRefreshLedger& l) { return l.markPending({"000001"}); },
         false},
        {"a verified fund marked pending", [](FundRefreshLedger& l) { return l.markPending({"000002"}); },
         true},
        {"a new fund marked pending",
         [](FundRefreshLedger& l) {
             // The new entry holds only defaults, yet its existence alone is a change.
             return l.markPending({"000003", ""});
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FundRefreshLedger ledger = base();
        // Guards the starting point: if migration left 000002 pending, the case that marks a
        // verified fund would test nothing.
        ASSERT_EQ(ledger.entryFor("000002")->valuationStatus, Status::verified);
        const FundRefreshLedger before = ledger;
        EXPECT_EQ(c.step(ledger), c.changes);
        EXPECT_EQ(!(ledger == before), c.changes);
    }
}

TEST(FundRefreshLedger, RetainsOnlyTrackedCodes) {
    FundRefreshLedger ledger;
    ledger.prepareTargets({{"000001", "1"}, {"000002", "1"}, {"000003", "1"}}, "2024-03-01", "", "2024-03-04",
                          {});
    // Only codes that are both listed and present survive, here 000002, matched after trimming.
    ledger.retainCodes({" 000002 ", "", "000404"});
    ASSERT_EQ(ledger.entries().size(), 1u);
    EXPECT_NE(ledger.entryFor("000002"), nullptr);
    // An empty list removes every entry; it is not taken to mean that no filter was given.
    ledger.retainCodes({});
    EXPECT_TRUE(ledger.entries().empty());
}

// New entries go to the end, existing ones keep their place when touched again, and removal closes
// the gaps.
TEST(FundRefreshLedger, EntriesKeepTheOrderTheyCameIn) {
    FundRefreshLedger ledger =
        FundRefreshLedger::fromJson(*parseJson(R"({"000003":{},"000001":{},"000002":{}})"));
    // Appends 000009 and 000004 but leaves 000001 in second place; the preparation after it
    // appends 000008 and 000005 and leaves 000002 where it is.
    ledger.markPending({"000009", "000004", "000001"});
    ledger.prepareTargets({{"000008", "1"}, {"000005", "1"}, {"000002", "1"}}, "2024-03-01", "", "2024-03-04",
                          {});
    // The order of this list has no effect. From 3, 1, 2, 9, 4, 8, 5 (last digits) the codes 1 and
    // 4 drop out, leaving 3, 2, 9, 8, 5.
    ledger.retainCodes({"000005", "000009", "000003", "000002", "000008"});

    const std::vector<std::string> expected{"000003", "000002", "000009", "000008", "000005"};
    std::vector<std::string> codes;
    for (const auto& [code, entry] : ledger.entries()) {
        codes.push_back(code);
    }
    EXPECT_EQ(codes, expected);
    // The stored form keeps that order, and reading it back does too.
    const Json stored = *parseJson(dumpJson(ledger.toJson()));
    std::vector<std::string> storedCodes;
    for (auto it = stored.begin(); it != stored.end(); ++it) {
        storedCodes.push_back(it.key());
    }
    EXPECT_EQ(storedCodes, expected);
    EXPECT_EQ(FundRefreshLedger::fromJson(stored), ledger);
}

// Within one run a check falls due by elapsed monotonic time, so moving the wall clock neither
// delays it nor brings it forward. Without that, a clock set back an hour would hold a 30 second
// check for an hour.
TEST(FundRefreshLedger, NextChecksScheduledInThisRunComeAfterTheirElapsedTime) {
    // Scheduled at 10:00 (monotonic 500 s): valuation in 30 s, official NAV in 60 s. Seen later at
    // a wall time a resync stepped, `elapsed` after the scheduling.
    const Duration scheduledAt = 500s;
    struct Case {
        const char* name;
        Duration wallStep;
        Duration elapsed;
    };
    const Case cases[] = {
        {"no step", 0s, 10s},          {"back one hour", -1h, 10s},         {"back five minutes", -5min, 29s},
        {"forward one day", 24h, 10s}, {"forward ten minutes", 10min, 30s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FundRefreshLedger ledger = preparedLedger();
        // The NAV delay comes first and the valuation delay second. The last two arguments are the
        // same moment on both clocks.
        ledger.scheduleNextChecksAfter(" 000001 ", 60s, 30s, monday(10, 0), scheduledAt);
        // Stored as wall instants: they outlive the run.
        EXPECT_EQ(ledger.entryFor("000001")->valuationNextCheckAt, monday(10, 0, 30));
        EXPECT_EQ(ledger.entryFor("000001")->realNavNextCheckAt, monday(10, 1));

        // With the clock an hour back and 10 seconds elapsed, this is 09:00:10. The valuation
        // check has 20 seconds left, so it is reported as 09:00:30 on the clock as it now stands,
        // and the NAV check as 09:00:50.
        const Instant seenAt = monday(10, 0) + c.wallStep + c.elapsed;
        // The monotonic reading moves by the elapsed time alone, for example from 500 s to 510 s,
        // whatever the wall clock does.
        const Duration monotonic = scheduledAt + c.elapsed;
        EXPECT_EQ(ledger.valuationNextCheckAt("000001", seenAt, monotonic), seenAt + (30s - c.elapsed));
        EXPECT_EQ(ledger.realNavNextCheckAt("000001", seenAt, monotonic), seenAt + (60s - c.elapsed));

        // A copy handed to persistence equals the ledger; read back, it knows only the instants.
        EXPECT_EQ(FundRefreshLedger(ledger), ledger);
        const FundRefreshLedger stored = FundRefreshLedger::fromJson(ledger.toJson());
        // The ledgers are equal although only one can still follow elapsed time, so equality
        // covers the stored state and not the deadlines of the current run.
        EXPECT_EQ(stored, ledger);
        // After reading back, the answer is the plain stored instant of 10:00:30, and the step of
        // the clock is no longer corrected.
        EXPECT_EQ(stored.valuationNextCheckAt("000001", seenAt, monotonic), monday(10, 0, 30));

        // A new day's preparation clears the valuation check; a later plain schedule replaces it.
        ledger.prepareTargets({{"000001", "2,3"}}, "2024-03-01", "1.0.0+1", "2024-03-05", {});
        // Clearing has to remove the elapsed-time deadline along with the stored instant, or the
        // old day's check would still be reported.
        EXPECT_EQ(ledger.valuationNextCheckAt("000001", seenAt, monotonic), std::nullopt);
        ledger.scheduleNextChecks("000001", monday(10, 30), std::nullopt);
        // The explicit 10:30 is returned unchanged under every clock step, which shows that the
        // earlier 60 second deadline is gone.
        EXPECT_EQ(ledger.realNavNextCheckAt("000001", seenAt, monotonic), monday(10, 30));
    }
    // Without an entry there is no check to report, and the query does not fail.
    EXPECT_EQ(FundRefreshLedger().valuationNextCheckAt("000001", monday(10, 0), 0s), std::nullopt);
}
