/*
 * Keeps for each fund code whether the estimate and the official NAV of a target day are
 * confirmed, and when to look again. prepareTargets sets the targets, while migrateLegacyMetadata
 * seeds missing entries from flags in the fund records. Network answers then go through
 * recordValuationResponse and recordRealNavResponse, which confirm only entries that already
 * exist, so the entries have to be prepared first. valuationPending and realNavPending read the
 * result. entries_ is what gets stored; elapsedChecks_ lives in memory and ties check times to the
 * monotonic clock, so that a changed wall clock does not stretch or shorten a wait. Codes are
 * trimmed before they become keys.
 */
#include "data/services/refresh/fund_refresh_ledger.h"

#include "core/text/enum_names.h"

#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "data/services/refresh/fund_refresh_metadata.h"
#include "data/services/refresh/fund_refresh_policy.h"
#include "shared/china_time.h"

#include <array>
#include <type_traits>
#include <utility>

namespace varnelo {
namespace {

using Status = FundRefreshVerificationStatus;

// These names are written to the stored ledger. A renamed one would no longer be recognised on
// reading, and the status would fall back to the older key or to pending.
constexpr EnumNameTable<Status, 3> kStatusNames{{
    {Status::pending, "pending"},
    {Status::verified, "verified"},
    {Status::notApplicable, "notApplicable"},
}};

std::string _trimmed(std::string_view text) {
    return std::string(trimText(text));
}

void _putTime(Json& map, const char* key, const std::optional<Instant>& time) {
    // An absent time writes no key at all, which _readTime turns back into an absent time.
    if (time) {
        map[key] = toIsoUtc(*time);
    }
}

std::optional<Instant> _readTime(const Json& map, std::string_view key) {
    const std::string text = asString(jsonField(map, key));
    if (text.empty()) {
        return std::nullopt;
    }
    return parseChinaInstant(text);
}

// The status by its exact name; else the older boolean key; else pending.
Status _readStatus(const Json& map, std::string_view key, std::string_view legacyKey) {
    if (const auto status = fundRefreshVerificationStatusFromName(asString(jsonField(map, key)))) {
        return *status;
    }
    const Json& legacy = jsonField(map, legacyKey);
    if (legacy.is_boolean()) {
        // The older key says whether work is still open, so true becomes pending and false becomes
        // verified.
        return legacy.get<bool>() ? Status::pending : Status::verified;
    }
    // Without any readable status the entry counts as open, which costs one more check instead of
    // skipping one that is needed.
    return Status::pending;
}

// A NAV date stands for the start of that China day.
Instant _chinaDayStart(std::chrono::sys_days day) {
    const std::chrono::year_month_day ymd(day);
    // Midnight in China is 16:00 UTC of the day before, so the date cannot simply be taken as a
    // UTC midnight.
    return ChinaWallTime::fromFields(static_cast<int>(ymd.year()),
                                     static_cast<int>(static_cast<unsigned>(ymd.month())),
                                     static_cast<int>(static_cast<unsigned>(ymd.day())))
        .toInstant();
}

// Whether the close-of-day flags a fund record still carries prove its estimate final for `target`.
bool _legacyValuationCoversTarget(const FundSummary& fund, std::string_view target) {
    // An empty target names no day to prove, so the flags alone decide in the migration.
    if (target.empty()) {
        return true;
    }
    const auto estimate = usableEstimateTime(fund);
    // The estimate's own day, the verified date and the evidence must all agree on the target. A
    // verified date left over from another day is not enough, nor is an estimate of the target day
    // without its evidence.
    return estimate && parseDateKey(target) && chinaWallDateKey(*estimate) == target &&
           FundRefreshMetadata::closeValuationVerifiedDate(&fund) == target &&
           FundRefreshMetadata::hasCurrentCloseValuationEvidence(&fund);
}

// A change when one is given, else the current value (an optional field cannot be cleared this way).
template <typename T>
T _changedOr(const std::optional<T>& change, const T& current) {
    return change ? *change : current;
}

// Chosen when the entry's field is itself optional, where the template above cannot settle on one
// type. An absent change keeps the current value, even when that is absent too.
template <typename T>
std::optional<T> _changedOr(const std::optional<T>& change, const std::optional<T>& current) {
    return change ? change : current;
}

} // namespace

std::string_view enumValueName(FundRefreshVerificationStatus value) {
    return enumNameIn(kStatusNames, value);
}

std::optional<FundRefreshVerificationStatus> fundRefreshVerificationStatusFromName(std::string_view name) {
    return enumValueIn(kStatusNames, name);
}

std::string enumText(FundRefreshVerificationStatus value) {
    return qualifiedEnumText("FundRefreshVerificationStatus", enumValueName(value));
}

FundRefreshLedgerEntry FundRefreshLedgerEntry::copyWith(const Changes& changes) const {
    // Starts from a full copy, so the release identity, policy key and target dates carry over
    // untouched. Optional fields can only be replaced here; prepareTargets clears them directly on
    // the entry.
    FundRefreshLedgerEntry copy = *this;
    copy.valuationStatus = _changedOr(changes.valuationStatus, valuationStatus);
    copy.realNavStatus = _changedOr(changes.realNavStatus, realNavStatus);
    copy.actualSourceId = _changedOr(changes.actualSourceId, actualSourceId);
    copy.requestStartedAt = _changedOr(changes.requestStartedAt, requestStartedAt);
    copy.verifiedAt = _changedOr(changes.verifiedAt, verifiedAt);
    copy.remoteDataTime = _changedOr(changes.remoteDataTime, remoteDataTime);
    copy.valuationNextCheckAt = _changedOr(changes.valuationNextCheckAt, valuationNextCheckAt);
    copy.realNavNextCheckAt = _changedOr(changes.realNavNextCheckAt, realNavNextCheckAt);
    copy.valuationFinalizationPolicyVersion =
        _changedOr(changes.valuationFinalizationPolicyVersion, valuationFinalizationPolicyVersion);
    copy.valuationFinalizationMethod =
        _changedOr(changes.valuationFinalizationMethod, valuationFinalizationMethod);
    return copy;
}

Json FundRefreshLedgerEntry::toJson() const {
    Json map = Json::object();
    map["releaseIdentity"] = releaseIdentity;
    map["policyKey"] = policyKey;
    map["valuationTargetDate"] = valuationTargetDate;
    map["valuationStatus"] = enumValueName(valuationStatus);
    map["realNavTargetDate"] = realNavTargetDate;
    map["realNavStatus"] = enumValueName(realNavStatus);
    // The source id and the times are left out when absent, while statuses, dates and texts are
    // written even when empty or pending.
    if (actualSourceId) {
        map["actualSourceId"] = *actualSourceId;
    }
    _putTime(map, "requestStartedAt", requestStartedAt);
    _putTime(map, "verifiedAt", verifiedAt);
    _putTime(map, "remoteDataTime", remoteDataTime);
    _putTime(map, "valuationNextCheckAt", valuationNextCheckAt);
    _putTime(map, "realNavNextCheckAt", realNavNextCheckAt);
    map["valuationFinalizationPolicyVersion"] = valuationFinalizationPolicyVersion;
    map["valuationFinalizationMethod"] = valuationFinalizationMethod;
    return map;
}

FundRefreshLedgerEntry FundRefreshLedgerEntry::fromJson(const Json& map) {
    FundRefreshLedgerEntry entry;
    entry.releaseIdentity = asString(jsonField(map, "releaseIdentity"));
    entry.policyKey = asString(jsonField(map, "policyKey"));
    entry.valuationTargetDate = asString(jsonField(map, "valuationTargetDate"));
    entry.valuationStatus = _readStatus(map, "valuationStatus", "valuationPending");
    entry.realNavTargetDate = asString(jsonField(map, "realNavTargetDate"));
    entry.realNavStatus = _readStatus(map, "realNavStatus", "realNavPending");
    entry.actualSourceId = asInt(jsonField(map, "actualSourceId"));
    entry.requestStartedAt = _readTime(map, "requestStartedAt");
    entry.verifiedAt = _readTime(map, "verifiedAt");
    entry.remoteDataTime = _readTime(map, "remoteDataTime");
    entry.valuationNextCheckAt = _readTime(map, "valuationNextCheckAt");
    entry.realNavNextCheckAt = _readTime(map, "realNavNextCheckAt");
    // A missing version reads as 0, the value that markPending and prepareTargets write when no
    // finalization holds.
    entry.valuationFinalizationPolicyVersion =
        asInt(jsonField(map, "valuationFinalizationPolicyVersion")).value_or(0);
    entry.valuationFinalizationMethod = asString(jsonField(map, "valuationFinalizationMethod"));
    return entry;
}

FundRefreshLedger FundRefreshLedger::fromJson(const Json& json) {
    FundRefreshLedger ledger;
    // Anything but an object gives an empty ledger instead of an error, and the entries are then
    // built anew.
    if (!json.is_object()) {
        return ledger;
    }
    for (auto it = json.begin(); it != json.end(); ++it) {
        // Two keys that differ only in surrounding blanks become one entry, and the later one
        // replaces the earlier. An empty code or a value that is not an object is skipped.
        std::string code = _trimmed(it.key());
        if (code.empty() || !it.value().is_object()) {
            continue;
        }
        ledger.entries_.insertOrAssign(std::move(code), FundRefreshLedgerEntry::fromJson(it.value()));
    }
    return ledger;
}

Json FundRefreshLedger::toJson() const {
    Json json = Json::object();
    for (const auto& [code, entry] : entries_) {
        json[code] = entry.toJson();
    }
    return json;
}

// Copies the entries without the monotonic check times, which toJson does not write either.
FundRefreshLedger FundRefreshLedger::storedForm() const {
    FundRefreshLedger stored;
    stored.entries_ = entries_;
    return stored;
}

// Null when the code is unknown. The pointer refers into entries_, so it must not be kept across a
// call that inserts or rebuilds.
const FundRefreshLedgerEntry* FundRefreshLedger::entryFor(std::string_view code) const {
    return entries_.find(trimText(code));
}

bool FundRefreshLedger::valuationPending(std::string_view code, std::string_view policyKey,
                                         std::string_view targetDate) const {
    const FundRefreshLedgerEntry* entry = entryFor(code);
    // An answer for another target day or another policy key proves nothing for this question, so
    // any mismatch counts as pending.
    if (!entry || entry->valuationTargetDate != targetDate || entry->policyKey != policyKey) {
        return true;
    }
    switch (entry->valuationStatus) {
    case Status::notApplicable:
        return false;
    case Status::verified:
        // A confirmation made under another policy version does not hold, so the estimate is
        // sought again.
        return entry->valuationFinalizationPolicyVersion != FundRefreshMetadata::kCurrentPolicyVersion;
    case Status::pending:
        break;
    }
    return true;
}

bool FundRefreshLedger::realNavPending(std::string_view code, std::string_view targetDate) const {
    const FundRefreshLedgerEntry* entry = entryFor(code);
    // Unlike the estimate's check, the policy key and version play no part here. A status of
    // notApplicable counts as done as long as the target matches.
    return !entry || entry->realNavTargetDate != targetDate || entry->realNavStatus == Status::pending;
}

void FundRefreshLedger::scheduleNextChecks(std::string_view code, std::optional<Instant> realNavNextCheckAt,
                                           std::optional<Instant> valuationNextCheckAt) {
    std::string key = _trimmed(code);
    if (key.empty()) {
        return;
    }
    const FundRefreshLedgerEntry* old = entryFor(key);
    // Works on a copy, and an unknown code gets a new entry. An absent time leaves the stored one
    // in place, so either check can be scheduled alone.
    FundRefreshLedgerEntry entry = old ? *old : FundRefreshLedgerEntry{};
    entries_.insertOrAssign(std::move(key), entry.copyWith({.valuationNextCheckAt = valuationNextCheckAt,
                                                            .realNavNextCheckAt = realNavNextCheckAt}));
}

void FundRefreshLedger::scheduleNextChecksAfter(std::string_view code, std::optional<Duration> realNavIn,
                                                std::optional<Duration> valuationIn, Instant now,
                                                Duration monotonicNow) {
    std::string key = _trimmed(code);
    if (key.empty()) {
        return;
    }
    // An absent delay stays absent, which tells scheduleNextChecks to keep that part's time.
    const auto at = [now](const std::optional<Duration>& in) {
        return in ? std::optional<Instant>(now + *in) : std::nullopt;
    };
    // Runs before the key is moved away below. It stores the wall clock instants, the part that
    // outlives this run.
    scheduleNextChecks(key, at(realNavIn), at(valuationIn));
    _ElapsedChecks& elapsed = elapsedChecks_[std::move(key)];
    // The instant is the same one just stored in the entry. _seenAt compares the two to tell
    // whether this monotonic time still belongs to the stored check.
    if (realNavIn) {
        elapsed.realNav = _ElapsedCheck{now + *realNavIn, monotonicNow + *realNavIn};
    }
    if (valuationIn) {
        elapsed.valuation = _ElapsedCheck{now + *valuationIn, monotonicNow + *valuationIn};
    }
}

std::optional<Instant> FundRefreshLedger::_seenAt(const std::optional<Instant>& stored,
                                                  const std::optional<_ElapsedCheck>& elapsed, Instant now,
                                                  Duration monotonicNow) {
    // Only while the entry still holds the instant scheduled with it (a preparation may have
    // cleared it, a stored ledger may have replaced it).
    if (!stored || !elapsed || elapsed->at != *stored) {
        // An instant of an earlier run further ahead than any spacing the policy gives was written
        // under a wrong wall clock (a year ahead): held to it, the fund would wait that long.
        if (stored && *stored > now + kLongestRefreshCheckSpacing) {
            return now;
        }
        // With no matching monotonic time the stored instant is used as it is, and it may lie in
        // the past, which means the check is due.
        return stored;
    }
    // Gives the rest of the wait in terms of the present wall clock. A check set at 10:00 for
    // 10:10 has 6 minutes left after 4 minutes; if the clock was meanwhile set back an hour to
    // 09:04, this gives 09:10, whereas the stored 10:10 would mean waiting 66 minutes.
    return now + (elapsed->monotonicAt - monotonicNow);
}

std::optional<Instant> FundRefreshLedger::valuationNextCheckAt(std::string_view code, Instant now,
                                                               Duration monotonicNow) const {
    const std::string key = _trimmed(code);
    const FundRefreshLedgerEntry* entry = entryFor(key);
    // The entry decides whether there is a check at all; a monotonic time without an entry is
    // ignored.
    if (entry == nullptr) {
        return std::nullopt;
    }
    const auto elapsed = elapsedChecks_.find(key);
    return _seenAt(entry->valuationNextCheckAt,
                   elapsed != elapsedChecks_.end() ? elapsed->second.valuation : std::nullopt, now,
                   monotonicNow);
}

std::optional<Instant> FundRefreshLedger::realNavNextCheckAt(std::string_view code, Instant now,
                                                             Duration monotonicNow) const {
    const std::string key = _trimmed(code);
    const FundRefreshLedgerEntry* entry = entryFor(key);
    if (entry == nullptr) {
        return std::nullopt;
    }
    // Same path as for the estimate, with the NAV's own monotonic time. The two parts may be
    // scheduled at different moments.
    const auto elapsed = elapsedChecks_.find(key);
    return _seenAt(entry->realNavNextCheckAt,
                   elapsed != elapsedChecks_.end() ? elapsed->second.realNav : std::nullopt, now,
                   monotonicNow);
}

bool FundRefreshLedger::recordValuationResponse(const FundValuationResponse& response) {
    const std::string code = _trimmed(response.code);
    const FundRefreshLedgerEntry* entry = entryFor(code);
    // The policy key is compared because prepareTargets may have changed it while the request was
    // under way. Answers not from the network, without a source or without a data time confirm
    // nothing.
    if (!entry || entry->policyKey != response.policyKey || !response.actualSourceId ||
        !response.fromNetwork || !response.dataTime) {
        return false;
    }
    const std::string target = normalizeChinaDateKey(std::string_view(entry->valuationTargetDate));
    const auto targetDay = parseDateKey(target);
    // The day is taken in China time: data stamped 17:00 UTC already belongs to the next China
    // day.
    if (!targetDay || toChinaTime(*response.dataTime).date() != *targetDay) {
        return false;
    }
    // Keeps a late answer with older data from confirming the entry. An equal time is accepted.
    if (response.previousDataTime && *response.dataTime < *response.previousDataTime) {
        return false;
    }
    // The final decision works on a fund record, so a small one is built from the answer. Missing
    // figures go in as null for that decision to judge.
    Json map = Json::object();
    map["code"] = code;
    map["gsz"] = response.gsz ? Json(*response.gsz) : Json();
    map["gszzl"] = response.gszzl ? Json(*response.gszzl) : Json();
    map["gztime"] = toIsoUtc(*response.dataTime);
    map["dataSource"] = *response.actualSourceId;
    const ValuationFinalDecision decision = resolveValuationFinalDecision(
        FundSummary::fromJson(map), response.respondedAt, *response.actualSourceId, target);
    // An estimate that is not yet final changes nothing, so the entry stays pending and can be
    // asked about again.
    if (!decision.isFinal) {
        return false;
    }
    // The new entry is built in full before the insertion starts, so `entry` may still point at
    // the one being replaced. Targets and next check times carry over.
    entries_.insertOrAssign(
        code,
        entry->copyWith({
            .valuationStatus = Status::verified,
            .actualSourceId = response.actualSourceId,
            .requestStartedAt = response.requestStartedAt,
            .verifiedAt = response.respondedAt,
            .remoteDataTime = response.dataTime,
            .valuationFinalizationPolicyVersion = FundRefreshMetadata::kCurrentPolicyVersion,
            .valuationFinalizationMethod = std::string(valuationFinalizationMethodText(*decision.method)),
        }));
    return true;
}

bool FundRefreshLedger::recordRealNavResponse(const FundRealNavResponse& response) {
    const std::string code = _trimmed(response.code);
    const FundRefreshLedgerEntry* entry = entryFor(code);
    if (!entry || !response.fromNetwork || !response.snapshotComplete || !response.navDate) {
        return false;
    }
    const auto targetDay = parseDateKey(normalizeChinaDateKey(std::string_view(entry->realNavTargetDate)));
    // Without a readable target day there is nothing to measure the NAV against, so the answer is
    // not recorded.
    if (!targetDay) {
        return false;
    }
    // A NAV published after the target (today's, before 18:00) is welcome; an older one is not.
    if (*response.navDate < *targetDay ||
        (response.previousNavDate && *response.navDate < *response.previousNavDate)) {
        return false;
    }
    // The request, verification and data times are shared with the estimate, so whichever answer
    // is recorded last overwrites them. The source id and the estimate's status stay as they were.
    entries_.insertOrAssign(code, entry->copyWith({
                                      .realNavStatus = Status::verified,
                                      .requestStartedAt = response.requestStartedAt,
                                      .verifiedAt = response.respondedAt,
                                      .remoteDataTime = _chinaDayStart(*response.navDate),
                                  }));
    return true;
}

// Reopens the estimate of each given code; the NAV status of an existing entry is left alone.
// Returns whether anything changed.
bool FundRefreshLedger::markPending(const std::vector<std::string>& codes) {
    bool changed = false;
    for (const auto& raw : codes) {
        std::string code = _trimmed(raw);
        if (code.empty()) {
            continue;
        }
        // The version 0 and the empty method are given explicitly, because copyWith would keep the
        // old values for fields left out.
        const FundRefreshLedgerEntry::Changes pending{
            .valuationStatus = Status::pending,
            .valuationFinalizationPolicyVersion = 0,
            .valuationFinalizationMethod = std::string(),
        };
        if (FundRefreshLedgerEntry* held = entries_.find(code)) {
            FundRefreshLedgerEntry entry = held->copyWith(pending);
            // Compared first, so marking an entry that is already open does not report a change.
            if (!(entry == *held)) {
                *held = std::move(entry);
                changed = true;
            }
            continue;
        }
        // A code not yet known gets an entry without targets, which prepareTargets can fill in
        // later.
        entries_.insertOrAssign(std::move(code), FundRefreshLedgerEntry{}.copyWith(pending));
        changed = true;
    }
    return changed;
}

// Moves each given fund to its present targets and reopens what the move makes outdated. Codes
// that are not given are left alone; dropping them is the work of retainCodes.
bool FundRefreshLedger::prepareTargets(const TextsByCode& policyKeysByCode,
                                       std::string_view realNavTargetDate, std::string_view releaseIdentity,
                                       std::string_view defaultValuationTargetDate,
                                       const TextsByCode& valuationTargetDatesByCode) {
    const std::string identity = _trimmed(releaseIdentity);
    bool changed = false;
    for (const auto& [rawCode, rawPolicyKey] : policyKeysByCode) {
        std::string code = _trimmed(rawCode);
        if (code.empty()) {
            continue;
        }
        const std::string policyKey = _trimmed(rawPolicyKey);
        // A fund may have an estimate target of its own; the default date serves the others.
        const std::string* target = valuationTargetDatesByCode.find(code);
        const std::string_view valuationTarget =
            target ? std::string_view(*target) : defaultValuationTargetDate;
        FundRefreshLedgerEntry* held = entries_.find(code);
        // Starts as the old entry; the rules below read the old values before they change them.
        FundRefreshLedgerEntry entry = held ? *held : FundRefreshLedgerEntry{};

        // Counts as a change only when both identities are known and differ. An old entry without
        // one just takes on the new identity and keeps its confirmations.
        const bool identityChanged =
            !identity.empty() && !entry.releaseIdentity.empty() && identity != entry.releaseIdentity;
        // A new policy key reopens the estimate even for the same day, because valuationPending
        // would not accept the old confirmation under that key.
        const bool valuationTargetChanged =
            entry.valuationTargetDate != valuationTarget || entry.policyKey != policyKey;
        const bool olderPolicyVerified =
            entry.valuationStatus == Status::verified &&
            entry.valuationFinalizationPolicyVersion != FundRefreshMetadata::kCurrentPolicyVersion;
        const bool realNavTargetChanged = entry.realNavTargetDate != realNavTargetDate;

        if (!identity.empty()) {
            entry.releaseIdentity = identity;
        }
        entry.policyKey = policyKey;
        entry.valuationTargetDate = std::string(valuationTarget);
        entry.realNavTargetDate = std::string(realNavTargetDate);
        // The source and the times describe the answer that confirmed the old state, so they go
        // with it. A change of the NAV target alone leaves them in place.
        if (identityChanged || valuationTargetChanged || olderPolicyVerified) {
            entry.valuationStatus = Status::pending;
            entry.actualSourceId.reset();
            entry.requestStartedAt.reset();
            entry.verifiedAt.reset();
            entry.remoteDataTime.reset();
        }
        if (identityChanged || realNavTargetChanged) {
            entry.realNavStatus = Status::pending;
        }
        // Only a new target makes the planned check time outdated. After a change of identity
        // alone the status is reopened but the planned time is kept.
        if (valuationTargetChanged) {
            entry.valuationNextCheckAt.reset();
        }
        if (realNavTargetChanged) {
            entry.realNavNextCheckAt.reset();
        }
        if (olderPolicyVerified) {
            entry.valuationFinalizationPolicyVersion = 0;
            entry.valuationFinalizationMethod.clear();
        }
        if (held == nullptr) {
            entries_.insertOrAssign(std::move(code), std::move(entry));
            // A new entry counts as a change, while an existing one does so only if a field
            // differs. Preparing the same targets twice in a row therefore reports nothing the
            // second time.
            changed = true;
        } else if (!(entry == *held)) {
            *held = std::move(entry);
            changed = true;
        }
    }
    return changed;
}

template <typename Funds>
bool FundRefreshLedger::_migrateLegacyMetadata(const Funds& funds, const TextsByCode& policyKeysByCode,
                                               std::string_view realNavTargetDate,
                                               std::string_view releaseIdentity,
                                               std::string_view valuationTargetDate) {
    // Lets one body serve a plain list of funds and a table keyed by code: an item is either the
    // fund itself or a pair whose second part is the fund.
    const auto fundOf = [](const auto& item) -> const FundSummary& {
        if constexpr (std::is_same_v<std::decay_t<decltype(item)>, FundSummary>) {
            return item;
        } else {
            return item.second;
        }
    };
    // Room for every new entry at once: on a first run (no stored ledger) each fund gets one, and
    // growing one insertion at a time moved the whole table many times over.
    std::size_t missing = 0;
    for (const auto& item : funds) {
        const std::string_view code = trimText(fundOf(item).code());
        // A code listed twice is counted twice, which only reserves a little more room than
        // needed.
        missing += !code.empty() && entries_.find(code) == nullptr ? 1 : 0;
    }
    // With an entry for each fund the second pass is skipped, and the result says that nothing was
    // added.
    if (missing == 0) {
        return false;
    }
    entries_.reserve(entries_.size() + missing);
    const std::string identity = _trimmed(releaseIdentity);
    for (const auto& item : funds) {
        const FundSummary& fund = fundOf(item);
        std::string code = _trimmed(fund.code());
        // Existing entries are not touched, so old flags cannot override what the ledger has
        // recorded. If a code is listed twice, the first fund provides the entry.
        if (code.empty() || entryFor(code)) {
            continue;
        }
        const Json& raw = fund.raw();
        const std::string legacyIdentity = asString(jsonField(raw, FundRefreshMetadata::kReleaseIdentityKey));
        // The flag alone is not enough: a record without a pending flag is still open when its
        // estimate is not proven final for the target day.
        const bool valuationPending = FundRefreshMetadata::valuationPending(&fund) ||
                                      !_legacyValuationCoversTarget(fund, valuationTargetDate);
        // The same for the NAV, where the snapshot must be complete for the target date. With an
        // empty target only the flag counts.
        const bool realNavPending =
            FundRefreshMetadata::realNavPending(fund) ||
            (!realNavTargetDate.empty() && !isRealNavSnapshotComplete(&fund, realNavTargetDate));

        FundRefreshLedgerEntry entry;
        entry.releaseIdentity = identity.empty() ? legacyIdentity : identity;
        const std::string* policyKey = policyKeysByCode.find(code);
        entry.policyKey = policyKey ? _trimmed(*policyKey) : std::string();
        entry.valuationTargetDate = std::string(valuationTargetDate);
        entry.realNavTargetDate = std::string(realNavTargetDate);
        entry.valuationStatus = valuationPending ? Status::pending : Status::verified;
        entry.realNavStatus = realNavPending ? Status::pending : Status::verified;
        // Source, version and method are filled in only for a confirmed estimate. Without the
        // current version, valuationPending would treat that confirmation as open.
        if (!valuationPending) {
            entry.actualSourceId = fund.dataSource();
            entry.valuationFinalizationPolicyVersion = FundRefreshMetadata::kCurrentPolicyVersion;
            entry.valuationFinalizationMethod = FundRefreshMetadata::closeValuationFinalizationMethod(fund);
        }
        entries_.insertOrAssign(std::move(code), std::move(entry));
    }
    return true;
}

bool FundRefreshLedger::migrateLegacyMetadata(const std::vector<FundSummary>& funds,
                                              const TextsByCode& policyKeysByCode,
                                              std::string_view realNavTargetDate,
                                              std::string_view releaseIdentity,
                                              std::string_view valuationTargetDate) {
    return _migrateLegacyMetadata(funds, policyKeysByCode, realNavTargetDate, releaseIdentity,
                                  valuationTargetDate);
}

bool FundRefreshLedger::migrateLegacyMetadata(const OrderedStringMap<FundSummary>& fundsByCode,
                                              const TextsByCode& policyKeysByCode,
                                              std::string_view realNavTargetDate,
                                              std::string_view releaseIdentity,
                                              std::string_view valuationTargetDate) {
    return _migrateLegacyMetadata(fundsByCode, policyKeysByCode, realNavTargetDate, releaseIdentity,
                                  valuationTargetDate);
}

// Drops the entries of codes that are no longer wanted and tells whether any entry went. An empty
// list removes them all.
bool FundRefreshLedger::retainCodes(const std::vector<std::string>& codes) {
    // A flat table of the kept codes (a node per code cost more than the look-ups).
    OrderedStringMap<bool> kept;
    kept.reserve(codes.size());
    for (const auto& code : codes) {
        if (std::string trimmed = _trimmed(code); !trimmed.empty()) {
            kept.insertOrAssign(std::move(trimmed), true);
        }
    }
    // Done before the early return below. It does not affect the result, as these times are not
    // part of the stored ledger.
    std::erase_if(elapsedChecks_, [&kept](const auto& elapsed) { return !kept.contains(elapsed.first); });
    std::size_t keptEntries = 0;
    for (const auto& [code, entry] : entries_) {
        keptEntries += kept.contains(code) ? 1 : 0;
    }
    // The usual case keeps every entry: nothing to rebuild.
    if (keptEntries == entries_.size()) {
        return false;
    }
    // The kept entries are copied over in their present order and the table is then replaced as a
    // whole, so pointers from entryFor no longer hold afterwards.
    Entries retained;
    retained.reserve(keptEntries);
    for (const auto& [code, entry] : entries_) {
        if (kept.contains(code)) {
            retained.insertOrAssign(code, entry);
        }
    }
    entries_ = std::move(retained);
    return true;
}

} // namespace varnelo
