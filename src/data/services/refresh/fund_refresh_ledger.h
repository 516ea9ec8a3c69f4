#pragma once

#include "core/async/instant.h"
#include "core/containers/ordered_map.h"
#include "core/json/json_fwd.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

class FundSummary;

// Stored by name.
enum class FundRefreshVerificationStatus {
    pending,
    verified,
    // Nothing to verify; only ever read from stored JSON.
    notApplicable,
};

std::string_view enumValueName(FundRefreshVerificationStatus value);
std::optional<FundRefreshVerificationStatus> fundRefreshVerificationStatusFromName(std::string_view name);
std::string enumText(FundRefreshVerificationStatus value);

// What the refresh engine knows about one fund: the days it seeks, what it has verified, with which
// evidence, and when each channel is next due. A value: the ledger replaces entries, never edits them.
struct FundRefreshLedgerEntry {
    std::string releaseIdentity;
    // The fund's valuation source ids in trial order joined by ",".
    std::string policyKey;
    std::string valuationTargetDate;
    FundRefreshVerificationStatus valuationStatus = FundRefreshVerificationStatus::pending;
    std::string realNavTargetDate;
    FundRefreshVerificationStatus realNavStatus = FundRefreshVerificationStatus::pending;
    std::optional<std::int64_t> actualSourceId;
    std::optional<Instant> requestStartedAt;
    std::optional<Instant> verifiedAt;
    std::optional<Instant> remoteDataTime;
    std::optional<Instant> valuationNextCheckAt;
    std::optional<Instant> realNavNextCheckAt;
    // 0 for none, 2 for the current finality rules.
    std::int64_t valuationFinalizationPolicyVersion = 0;
    // "source_terminal_time", "window_closed" or "".
    std::string valuationFinalizationMethod;

    // The fields copyWith may change; a field left empty keeps its value. Identity, policy key and
    // target dates are always kept.
    struct Changes {
        std::optional<FundRefreshVerificationStatus> valuationStatus;
        std::optional<FundRefreshVerificationStatus> realNavStatus;
        std::optional<std::int64_t> actualSourceId;
        std::optional<Instant> requestStartedAt;
        std::optional<Instant> verifiedAt;
        std::optional<Instant> remoteDataTime;
        std::optional<Instant> valuationNextCheckAt;
        std::optional<Instant> realNavNextCheckAt;
        std::optional<std::int64_t> valuationFinalizationPolicyVersion;
        std::optional<std::string> valuationFinalizationMethod;
    };
    FundRefreshLedgerEntry copyWith(const Changes& changes) const;

    // The fourteen keys in field order; absent values are left out.
    Json toJson() const;
    // Lenient: missing or unreadable values read as the default entry's.
    static FundRefreshLedgerEntry fromJson(const Json& map);

    bool operator==(const FundRefreshLedgerEntry&) const = default;
};

// One answer of a valuation fetch, as the ledger weighs it.
struct FundValuationResponse {
    std::string code;
    // The valuation source that answered.
    std::optional<std::int64_t> actualSourceId;
    std::optional<double> gszzl;
    std::optional<double> gsz;
    Instant respondedAt;
    // The instant of the estimate the fund held before the fetch.
    std::optional<Instant> previousDataTime;
    // false when a cache served the answer.
    bool fromNetwork = false;
    std::string policyKey;
    // The instant of the answer's gztime.
    std::optional<Instant> dataTime;
    Instant requestStartedAt;
};

// One answer of an official-NAV fetch, as the ledger weighs it.
struct FundRealNavResponse {
    std::string code;
    Instant respondedAt;
    // isRealNavSnapshotComplete of the answer for the real-NAV target date.
    bool snapshotComplete = false;
    // The fund's NAV date before the fetch.
    std::optional<std::chrono::sys_days> previousNavDate;
    bool fromNetwork = false;
    std::optional<std::chrono::sys_days> navDate;
    Instant requestStartedAt;
};

// The per-user memory of the refresh engine: one entry per tracked fund code (trimmed), in the
// order the codes first came (stored in that order too). Used on the UI thread only; copies are
// independent (a copy is the deep copy handed to persistence).
class FundRefreshLedger {
public:
    using Entries = OrderedStringMap<FundRefreshLedgerEntry>;
    // Fund code to text (policy key, target date), in the funds' order.
    using TextsByCode = OrderedStringMap<std::string>;

    // Lenient: members that are not maps and empty codes are skipped.
    static FundRefreshLedger fromJson(const Json& json);
    Json toJson() const;

    const Entries& entries() const { return entries_; }
    const FundRefreshLedgerEntry* entryFor(std::string_view code) const;

    // Whether the estimate of the target date still needs verifying under this source order.
    bool valuationPending(std::string_view code, std::string_view policyKey,
                          std::string_view targetDate) const;
    bool realNavPending(std::string_view code, std::string_view targetDate) const;

    // Stores the given times; a time not given keeps its old value.
    void scheduleNextChecks(std::string_view code, std::optional<Instant> realNavNextCheckAt,
                            std::optional<Instant> valuationNextCheckAt);
    // Schedules the next checks `realNavIn` / `valuationIn` after `now` (the instants the entry
    // stores, so they outlive the run) and remembers them as elapsed time too: while this ledger
    // lives, a wall clock set back or forward moves no check it scheduled (`monotonicNow` is the
    // clock's monotonic time at `now`).
    void scheduleNextChecksAfter(std::string_view code, std::optional<Duration> realNavIn,
                                 std::optional<Duration> valuationIn, Instant now, Duration monotonicNow);
    // The entry's next check as seen at `now` (`monotonicNow` being the clock's monotonic time then):
    // one scheduled by scheduleNextChecksAfter and still in the entry comes after its elapsed time,
    // whatever the wall clock did meanwhile; any other is the stored instant, or `now` when that lies
    // more than kLongestRefreshCheckSpacing ahead (stored under a wall clock that was wrong).
    std::optional<Instant> valuationNextCheckAt(std::string_view code, Instant now,
                                                Duration monotonicNow) const;
    std::optional<Instant> realNavNextCheckAt(std::string_view code, Instant now,
                                              Duration monotonicNow) const;

    // true when the answer verified the day's final estimate (the entry then holds the source id
    // and a non-empty finalization method).
    bool recordValuationResponse(const FundValuationResponse& response);
    // true when the answer verified the official NAV.
    bool recordRealNavResponse(const FundRealNavResponse& response);

    // The steps a preparation takes each say whether they changed an entry (added, dropped or
    // replaced by a different value), so a preparation knows without a copy to compare against.

    // Resets the valuation verification of the given funds (creating entries where needed).
    bool markPending(const std::vector<std::string>& codes);

    // Sets the targets of every fund of `policyKeysByCode` (new entries in its order) and drops
    // evidence that no longer holds.
    bool prepareTargets(const TextsByCode& policyKeysByCode, std::string_view realNavTargetDate,
                        std::string_view releaseIdentity, std::string_view defaultValuationTargetDate,
                        const TextsByCode& valuationTargetDatesByCode);

    // Creates entries for funds without one from the refresh flags their records still carry.
    bool migrateLegacyMetadata(const std::vector<FundSummary>& funds, const TextsByCode& policyKeysByCode,
                               std::string_view realNavTargetDate, std::string_view releaseIdentity,
                               std::string_view valuationTargetDate);
    bool migrateLegacyMetadata(const OrderedStringMap<FundSummary>& fundsByCode,
                               const TextsByCode& policyKeysByCode, std::string_view realNavTargetDate,
                               std::string_view releaseIdentity, std::string_view valuationTargetDate);

    // Drops the entries of every code not given.
    bool retainCodes(const std::vector<std::string>& codes);

    // A copy of the entries alone, which is all a save writes (the elapsed-time memory of the next
    // checks is the running ledger's).
    FundRefreshLedger storedForm() const;

    // The entries only: the elapsed-time memory of the next checks is not stored.
    bool operator==(const FundRefreshLedger& other) const { return entries_ == other.entries_; }

private:
    // A next check scheduled in this run: the instant written to the entry, and when it comes as
    // the clock's monotonic time.
    struct _ElapsedCheck {
        Instant at;
        Duration monotonicAt;
    };
    struct _ElapsedChecks {
        std::optional<_ElapsedCheck> valuation;
        std::optional<_ElapsedCheck> realNav;
    };
    template <typename Funds>
    bool _migrateLegacyMetadata(const Funds& funds, const TextsByCode& policyKeysByCode,
                                std::string_view realNavTargetDate, std::string_view releaseIdentity,
                                std::string_view valuationTargetDate);
    static std::optional<Instant> _seenAt(const std::optional<Instant>& stored,
                                          const std::optional<_ElapsedCheck>& elapsed, Instant now,
                                          Duration monotonicNow);

    Entries entries_;
    std::map<std::string, _ElapsedChecks, std::less<>> elapsedChecks_;
};

} // namespace varnelo
