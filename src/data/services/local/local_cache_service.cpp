/*
 * Keeps a user's app state on the device. Small records go into a key-value store under keys
 * scoped by user; the large business payload of a user goes into the database, its fund history
 * rows split off into a shared table on save and merged back on load. Ledger saves, fallback
 * intent writes and history hand-offs each run through a process-wide serial chain. Code that
 * resumes after a wait checks a life watch before it touches the service again. Deletions are
 * noted as pending before they are tried, and a load completes them first, so cleared data does
 * not come back.
 */
#include "data/services/local/local_cache_service.h"

#include "core/async/clock.h"
#include "core/async/detach.h"
#include "core/async/later_turn.h"
#include "core/async/run_on_pool.h"
#include "core/async/serial_chain.h"
#include "core/containers/ordered_set.h"
#include "core/errors/app_exception.h"
#include "core/json/json_text.h"
#include "core/log/log.h"
#include "core/log/step_probe.h"
#include "core/storage/key_value_store.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/refresh/fund_refresh_ledger.h"
#include "data/services/refresh/fund_refresh_metadata.h"
#include "data/services/refresh/fund_refresh_policy.h"
#include "shared/china_market.h"
#include "shared/china_time.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThreadPool>

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

namespace varnelo {
namespace {

// Dropped from a fund's history maps when a payload is trimmed for storage. kDisplayCacheModules
// repeats these names because it is applied to the top level of the payload instead.
constexpr std::array<std::string_view, 6> kHistoryDisplayCaches = {
    "previewRows", "previewRecords", "previewPages", "previewPage", "chartRows", "pagesData",
};

// Keys of a fund's "raw" map that go first when a payload is over the storage budget.
constexpr std::array<std::string_view, 7> kOptionalFundModules = {
    "detail",
    "rating",
    "pingzhongdata",
    "percentRankSeries",
    "assetAllocationSeries",
    "performanceEvaluationSnapshot",
    "sameTypeSnapshot",
};

// Top-level payload keys that go second, when dropping the optional fund modules was not enough.
constexpr std::array<std::string_view, 10> kDisplayCacheModules = {
    "previewRows", "previewRecords", "previewPages", "previewPage",    "chartRows",
    "pagesData",   "rankingRows",    "marketRows",   "dailySnapshots", "fundValuationTimeseries",
};

// The scoped keys a cleared user loses; release identity, intents and avatar stay.
constexpr std::array<std::string_view, 7> kClearedUserKeys = {
    LocalCacheService::kLocalPayloadKey,     LocalCacheService::kLastSyncAtKey,
    LocalCacheService::kLastRefreshAtKey,    LocalCacheService::kLastSyncMessageKey,
    LocalCacheService::kLastValuationDayKey, LocalCacheService::kFundRefreshLedgerKey,
    LocalCacheService::kCloudHydratedAtKey,
};

// A digit's index is its value, so _base36 and _secureBase36Digit can look it up directly.
constexpr std::string_view kBase36Digits = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr int kDeviceIdRandomDigits = 12;

std::string _key(std::string_view key) {
    return std::string(key);
}

std::string _cacheTrimmed(std::string_view text) {
    return std::string(trimText(text));
}

// A copy of `map` without `keys` (a value that is not a map is returned as it is).
template <std::size_t N>
Json _cacheWithout(const Json& map, const std::array<std::string_view, N>& keys) {
    Json copy = map;
    if (copy.is_object()) {
        for (const auto key : keys) {
            copy.erase(_key(key));
        }
    }
    return copy;
}

// A copy of the payload whose "funds" list has each entry replaced by `transform` of it; the
// payload as it is when "funds" is not a list.
Json _mapFunds(const Json& payload, const std::function<Json(const Json&)>& transform) {
    const Json& funds = jsonField(payload, "funds");
    if (!funds.is_array()) {
        return payload;
    }
    Json mapped = Json::array();
    for (const Json& entry : funds) {
        mapped.push_back(transform(entry));
    }
    Json copy = payload;
    copy["funds"] = std::move(mapped);
    return copy;
}

std::optional<Instant> _readInstant(const std::optional<std::string>& text) {
    return text ? parseChinaInstant(*text) : std::nullopt;
}

bool _isEmailShaped(const std::string& text) {
    static const QRegularExpression pattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern.match(QString::fromStdString(text)).hasMatch();
}

std::string _base36(std::int64_t value) {
    // The loop below yields no digits for zero, so zero is answered here.
    if (value == 0) {
        return "0";
    }
    const bool negative = value < 0;
    // Unsigned, so the most negative value has a magnitude too.
    std::uint64_t magnitude =
        negative ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
    std::string digits;
    while (magnitude > 0) {
        // Remainders come lowest digit first, so each goes in front. For 1000: 1000 % 36 is 28,
        // giving "s", then 27 gives "r", and the result is "rs".
        digits.insert(digits.begin(), kBase36Digits[magnitude % 36]);
        magnitude /= 36;
    }
    return negative ? "-" + digits : digits;
}

// One base-36 digit, uniform over 0..35: draws from the top of the range that 36 does not divide
// are drawn again.
char _secureBase36Digit() {
    constexpr std::uint64_t range = std::uint64_t(1) << 32;
    // 2^32 leaves a remainder of 4 when divided by 36, so the limit is 4294967292 and the four
    // draws from there up are rejected. Taking them would make the digits 0 to 3 slightly more
    // likely.
    constexpr std::uint64_t limit = range - range % 36;
    while (true) {
        const std::uint32_t drawn = QRandomGenerator::system()->generate();
        if (drawn < limit) {
            return kBase36Digits[drawn % 36];
        }
    }
}

// Each record becomes its own list element, so one that cannot be parsed later does not take the
// others with it.
std::vector<std::string> _encodeRecords(const std::vector<Json>& records) {
    std::vector<std::string> texts;
    texts.reserve(records.size());
    for (const Json& record : records) {
        texts.push_back(dumpJson(record));
    }
    return texts;
}

// Walks `sizes` (oldest first) from the newest entry and returns the indexes kept, oldest first:
// at most 100 entries, at most 256 KiB together. An entry over 256 KiB is skipped, or ends the
// walk with `oversizedEndsWalk`.
std::vector<std::size_t> _fitFallbackSizes(const std::vector<std::size_t>& sizes, bool oversizedEndsWalk) {
    std::vector<std::size_t> kept;
    std::size_t total = 0;
    for (std::size_t i = sizes.size(); i-- > 0;) {
        // For sizes of 50, 300 and 100 KiB the walk keeps the 100, then meets the 300: skipping it
        // goes on to keep the 50 as well, while `oversizedEndsWalk` stops with the 100 alone.
        if (sizes[i] > LocalCacheService::kMaxFallbackBytes) {
            if (oversizedEndsWalk) {
                break;
            }
            continue;
        }
        if (kept.size() == LocalCacheService::kMaxFallbackRecords) {
            break;
        }
        total += sizes[i];
        // The first entry that overruns the total ends the walk, even if an older and smaller one
        // would still fit. What is kept is therefore the newest run of entries, apart from skipped
        // oversized ones.
        if (total > LocalCacheService::kMaxFallbackBytes) {
            break;
        }
        kept.push_back(i);
    }
    // The walk collected newest first; the stored lists are oldest first.
    std::reverse(kept.begin(), kept.end());
    return kept;
}

// One write of fallback intents at a time across the process: every service instance shares the
// store, and a read-modify-write of the list must not interleave with another.
SerialChain& _fallbackIntentChain() {
    static SerialChain chain;
    return chain;
}

// Wraps plain synchronous work as a step of the chain. The work has no suspension point, so its
// read, change and write of the list finish within one turn. Waiting on the returned task also
// brings an exception from the work back to the caller.
QCoro::Task<> _chainFallbackWrite(std::function<void()> work) {
    // The step reads `work` through the closure, not from its own frame, so the function object
    // has to live until the step has ended.
    std::function<QCoro::Task<>()> step = [work = std::move(work)]() -> QCoro::Task<> {
        work();
        co_return;
    };
    auto running = _fallbackIntentChain().run<void>(std::move(step));
    co_await std::move(running);
}

// The ledger saves of every instance, one after another: each is encoded on a worker, and an older
// ledger must never land after a newer one.
SerialChain& _ledgerWriteChain() {
    static SerialChain chain;
    return chain;
}

// Takes the store as an argument so that it can also run inside a storeChanges call, where the
// service may already be gone. An id already in the list keeps its place and causes no write.
void _rememberUserIn(KeyValueStore& store, const std::string& id) {
    std::vector<std::string> ids = store.getStringList(std::string(LocalCacheService::kCachedUserIdsKey))
                                       .value_or(std::vector<std::string>{});
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
        return;
    }
    ids.push_back(id);
    // The ids at the front, added longest ago, fall off. The start-up payload migrations find
    // users through this list, so a dropped id is no longer visited by them.
    if (ids.size() > LocalCacheService::kMaxCachedUserIds) {
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(LocalCacheService::kMaxCachedUserIds));
    }
    store.setStringList(std::string(LocalCacheService::kCachedUserIdsKey), ids);
}

// A field that is absent leaves its stored value alone; it does not clear it. A blank user writes
// to the unscoped keys and is not added to the list of known users.
void _writeSyncMetaIn(KeyValueStore& store, const SyncMeta& meta, std::string_view userId) {
    if (const std::string id = _cacheTrimmed(userId); !id.empty()) {
        _rememberUserIn(store, id);
    }
    if (meta.lastSyncAt) {
        store.setString(LocalCacheService::scopedKey(LocalCacheService::kLastSyncAtKey, userId),
                        toIsoUtc(*meta.lastSyncAt));
    }
    if (meta.lastRefreshAt) {
        store.setString(LocalCacheService::scopedKey(LocalCacheService::kLastRefreshAtKey, userId),
                        toIsoUtc(*meta.lastRefreshAt));
    }
    if (meta.lastSyncMessage) {
        store.setString(LocalCacheService::scopedKey(LocalCacheService::kLastSyncMessageKey, userId),
                        *meta.lastSyncMessage);
    }
}

// The history hand-offs of payload saves, one after another.
SerialChain& _payloadHistoryChain() {
    static SerialChain chain;
    return chain;
}

} // namespace

// Both caches are built from the member, because the parameter has been moved from by then.
// Members initialise in the order of their declaration, so database_ has to be declared ahead of
// the two caches.
LocalCacheService::LocalCacheService(KeyValueStore& store, Clock& clock, AppCacheDatabase database,
                                     std::int64_t rankingCacheMaxChars)
    : store_(store)
    , clock_(clock)
    , database_(std::move(database))
    , historyCache_(database_)
    , rankingCache_(database_, rankingCacheMaxChars) {}

LocalCacheService::LocalCacheService()
    : LocalCacheService(KeyValueStore::shared(), Clock::system(), AppCacheDatabase::shared()) {}

// ---- Key scoping and the users with local data.

std::string LocalCacheService::scopedKey(std::string_view baseKey, std::string_view userId) {
    // Base key "k" with user " 42 " gives "k_42"; a blank user gives "k" itself. Methods whose
    // record belongs to a user therefore check for a blank id first, or they would write the
    // shared unscoped key.
    const std::string_view id = trimText(userId);
    if (id.empty()) {
        return std::string(baseKey);
    }
    return std::string(baseKey) + "_" + std::string(id);
}

void LocalCacheService::rememberUser(std::string_view userId) {
    const std::string id = _cacheTrimmed(userId);
    if (id.empty()) {
        return;
    }
    _rememberUserIn(store_, id);
}

// ---- Sync records, ledger, markers.

void LocalCacheService::saveSyncMeta(std::optional<Instant> lastRefreshAt, std::optional<Instant> lastSyncAt,
                                     const std::optional<std::string>& lastSyncMessage,
                                     std::string_view userId) {
    _writeSyncMetaIn(store_, {lastRefreshAt, lastSyncAt, lastSyncMessage}, userId);
}

QCoro::Task<> LocalCacheService::storeSyncMeta(SyncMeta meta, bool clearMessage, std::string_view userId) {
    // Runs before this returns (tasks start at once): nothing of the service is kept.
    return store_.storeChanges(
        [meta = std::move(meta), clearMessage, id = std::string(userId)](KeyValueStore& store) {
            _writeSyncMetaIn(store, meta, id);
            // Comes after the write, so clearing wins when `meta` carries a message as well.
            if (clearMessage) {
                store.remove(scopedKey(kLastSyncMessageKey, id));
            }
        });
}

// A record that was not stored leaves its field empty, so a new user gets a SyncMeta with nothing
// set.
SyncMeta LocalCacheService::loadSyncMeta(std::string_view userId) const {
    SyncMeta meta;
    meta.lastRefreshAt = _readInstant(store_.getString(scopedKey(kLastRefreshAtKey, userId)));
    meta.lastSyncAt = _readInstant(store_.getString(scopedKey(kLastSyncAtKey, userId)));
    meta.lastSyncMessage = store_.getString(scopedKey(kLastSyncMessageKey, userId));
    return meta;
}

void LocalCacheService::clearSyncMessage(std::string_view userId) {
    store_.remove(scopedKey(kLastSyncMessageKey, userId));
}

// The ledger moves into a shared constant object, so the queued step and the encoding job on the
// pool can both hold it without a copy. The step then waits for its turn, encodes off this thread
// and stores the text. A blank user saves nothing.
QCoro::Task<> LocalCacheService::saveFundRefreshLedger(FundRefreshLedger ledger, std::string userId) {
    const std::string id = _cacheTrimmed(userId);
    if (id.empty()) {
        co_return;
    }
    // The store outlives the service; the service may not outlive the queued save.
    std::function<QCoro::Task<>()> write =
        [&store = store_, id,
         ledger = std::make_shared<const FundRefreshLedger>(std::move(ledger))]() -> QCoro::Task<> {
        // A thousand funds' ledger takes milliseconds to encode, and as much again to store as text.
        auto encoding = runOnPool(*QThreadPool::globalInstance(), [ledger] {
            return KeyValueStore::prepareString(dumpJson(ledger->toJson()));
        });
        KeyValueStore::PreparedString text = co_await std::move(encoding);
        // The references into this step's frame stay valid because the step waits for the store
        // call before it ends. Registering the user goes into the same change as the ledger text.
        auto storing = store.storeChanges([&id, &text](KeyValueStore& changing) {
            _rememberUserIn(changing, id);
            changing.setPreparedString(scopedKey(kFundRefreshLedgerKey, id), std::move(text));
        });
        co_await std::move(storing);
    };
    auto writing = _ledgerWriteChain().run<void>(std::move(write));
    co_await std::move(writing);
}

// Missing, empty or unparsable text and a map that fromJson rejects all give an empty ledger, so a
// damaged record does not fail the caller. The stored text is left as it is until the next save
// writes over it.
FundRefreshLedger LocalCacheService::loadFundRefreshLedger(std::string_view userId) const {
    const auto text = store_.getString(scopedKey(kFundRefreshLedgerKey, userId));
    if (!text || text->empty()) {
        return FundRefreshLedger();
    }
    const auto decoded = parseJson(*text);
    if (!decoded || !decoded->is_object()) {
        return FundRefreshLedger();
    }
    try {
        return FundRefreshLedger::fromJson(*decoded);
    } catch (const std::exception&) {
        return FundRefreshLedger();
    }
}

// The key is the China date, so 17:00 UTC already counts as the next day.
// clearStaleValuationIfNeeded compares with this marker but does not write it; until it is saved,
// a further check on the same day marks the funds again.
void LocalCacheService::saveValuationDayMarker(Instant now, std::string_view userId) {
    store_.setString(scopedKey(kLastValuationDayKey, userId), chinaWallDateKey(toChinaTime(now)));
}

void LocalCacheService::saveCloudHydration(std::string_view userId) {
    if (trimText(userId).empty()) {
        return;
    }
    store_.setString(scopedKey(kCloudHydratedAtKey, userId), chinaWallIsoText(toChinaTime(clock_.now())));
}

// The mere presence of the record answers the question; the time stored in it is not read.
bool LocalCacheService::hasCloudHydration(std::string_view userId) const {
    return !trimText(userId).empty() && store_.getString(scopedKey(kCloudHydratedAtKey, userId)).has_value();
}

void LocalCacheService::saveReleaseRefreshIdentity(std::string_view releaseIdentity,
                                                   std::string_view userId) {
    // Blank identities and users are ignored here just as _storedReleaseIdentityMatches gives no
    // answer for them, so a blank value cannot count as a release that was already handled.
    const std::string_view identity = trimText(releaseIdentity);
    if (identity.empty() || trimText(userId).empty()) {
        return;
    }
    store_.setString(scopedKey(kReleaseRefreshIdentityKey, userId), std::string(identity));
}

// ---- Installation, profile and update records.

std::string LocalCacheService::getOrCreateDeviceId() {
    // A stored id that is blank after trimming counts as missing and is replaced.
    if (const auto stored = store_.getString(_key(kDeviceIdKey))) {
        std::string id = _cacheTrimmed(*stored);
        if (!id.empty()) {
            return id;
        }
    }
    // The clock's tick count comes first and twelve random digits follow, so two installations
    // that start in the same tick still differ. The id is stored before it is returned, which
    // makes later calls give the same one.
    std::string id = "apk_" + _base36(clock_.now().time_since_epoch().count());
    for (int i = 0; i < kDeviceIdRandomDigits; ++i) {
        id += _secureBase36Digit();
    }
    store_.setString(_key(kDeviceIdKey), id);
    return id;
}

void LocalCacheService::saveAvatarIndex(std::int64_t index, std::string_view userId) {
    if (trimText(userId).empty()) {
        return;
    }
    rememberUser(userId);
    store_.setInt(scopedKey(kAvatarIndexKey, userId), index);
}

std::optional<std::int64_t> LocalCacheService::loadAvatarIndex(std::string_view userId) const {
    if (trimText(userId).empty()) {
        return std::nullopt;
    }
    return store_.getInt(scopedKey(kAvatarIndexKey, userId));
}

void LocalCacheService::saveRememberedEmail(std::string_view email) {
    _saveRememberedField(kRememberedEmailKey, email);
}

void LocalCacheService::saveRememberedUsername(std::string_view username) {
    _saveRememberedField(kRememberedUsernameKey, username);
}

std::string LocalCacheService::loadRememberedEmail() const {
    return _loadRememberedField(kRememberedEmailKey);
}

std::string LocalCacheService::loadRememberedUsername() const {
    return _loadRememberedField(kRememberedUsernameKey);
}

// Blank text removes the record instead of storing an empty one; the load turns a missing record
// into an empty string, so both sides agree on what "nothing remembered" is.
void LocalCacheService::_saveRememberedField(std::string_view key, std::string_view text) {
    const std::string value = _cacheTrimmed(text);
    if (value.empty()) {
        store_.remove(_key(key));
    } else {
        store_.setString(_key(key), value);
    }
}

std::string LocalCacheService::_loadRememberedField(std::string_view key) const {
    return _cacheTrimmed(store_.getString(_key(key)).value_or(""));
}

RememberedLoginFields LocalCacheService::loadRememberedLoginFields() {
    const std::string storedUsername = loadRememberedUsername();
    const std::string storedEmail = loadRememberedEmail();
    const bool usernameIsEmail = _isEmailShaped(storedUsername);
    const bool emailIsEmail = _isEmailShaped(storedEmail);

    RememberedLoginFields fields;
    // A username that is not shaped like an email has priority; failing that, the email record
    // supplies the name if it holds one. When both are email-shaped, the username ends up empty.
    if (!storedUsername.empty() && !usernameIsEmail) {
        fields.username = storedUsername;
    } else if (!storedEmail.empty() && !emailIsEmail) {
        fields.username = storedEmail;
    }
    // The email record has priority here, so with two email-shaped values the one stored as
    // username is dropped.
    if (emailIsEmail) {
        fields.email = storedEmail;
    } else if (usernameIsEmail) {
        fields.email = storedUsername;
    }
    // Compared with what was stored, so a pair that was already in order causes no write. An
    // emptied field removes its record.
    if (fields.username != storedUsername) {
        saveRememberedUsername(fields.username);
    }
    if (fields.email != storedEmail) {
        saveRememberedEmail(fields.email);
    }
    return fields;
}

void LocalCacheService::saveUpdateMeta(std::optional<Instant> lastCheckedAt,
                                       const std::optional<std::string>& remindedVersion) {
    if (lastCheckedAt) {
        store_.setString(_key(kUpdateCheckAtKey), toIsoUtc(*lastCheckedAt));
    }
    if (remindedVersion) {
        store_.setString(_key(kUpdateRemindedVersionKey), *remindedVersion);
    }
}

UpdateMeta LocalCacheService::loadUpdateMeta() const {
    UpdateMeta meta;
    meta.lastCheckedAt = _readInstant(store_.getString(_key(kUpdateCheckAtKey)));
    meta.remindedVersion = store_.getString(_key(kUpdateRemindedVersionKey));
    return meta;
}

// Unlike saveUpdateMeta, where an absent value leaves the record alone, no version here removes
// the record.
void LocalCacheService::saveForcedUpdateVersion(const std::optional<std::string>& version) {
    if (version) {
        store_.setString(_key(kUpdateForcedVersionKey), *version);
    } else {
        store_.remove(_key(kUpdateForcedVersionKey));
    }
}

std::optional<std::string> LocalCacheService::loadForcedUpdateVersion() const {
    return store_.getString(_key(kUpdateForcedVersionKey));
}

// ---- Business payload.

Json LocalCacheService::_trimFundCacheEntry(const Json& entry, bool stripHistoryRows) {
    // Entries that are not maps have no history to trim and pass through, so the list keeps its
    // length and order.
    if (!entry.is_object()) {
        return entry;
    }
    return transformFundHistories(entry, [stripHistoryRows](Json history) {
        // Runs for each history map the entry holds, its own and the one in "raw". Erasing a key
        // that is not there does nothing.
        for (const auto key : kHistoryDisplayCaches) {
            history.erase(_key(key));
        }
        // Rows are stripped where savePayload goes on to store them in the shared history table.
        // _reshapeStoredPayloads passes false, as it rewrites text in place and hands no rows
        // over.
        if (stripHistoryRows) {
            history.erase("allRows");
        }
        return history;
    });
}

Json LocalCacheService::preparePayloadForStorage(const Json& payload, bool stripHistoryRows) {
    return _mapFunds(payload, [stripHistoryRows](const Json& entry) {
        return _trimFundCacheEntry(entry, stripHistoryRows);
    });
}

std::string LocalCacheService::encodePayloadForStorage(const Json& payload, bool stripHistoryRows) {
    // Gives the JSON that preparePayloadForStorage would lead to, but appends it piece by piece:
    // one trimmed fund exists at a time instead of a second tree of the whole payload. Without a
    // list of funds there is nothing to trim.
    const Json& funds = jsonField(payload, "funds");
    if (!funds.is_array()) {
        return dumpJson(payload);
    }
    std::string out;
    out.reserve(256);
    out += '{';
    bool first = true;
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        // Puts a comma before each member except the first, whichever key that is.
        if (!std::exchange(first, false)) {
            out += ',';
        }
        appendJsonString(out, it.key());
        out += ':';
        // Finds the "funds" member by its address. This relies on jsonField handing back a
        // reference into the payload; with a copy no member would match and the funds would be
        // written untrimmed.
        if (&it.value() != &funds) {
            appendJsonText(out, it.value());
            continue;
        }
        out += '[';
        for (std::size_t i = 0; i < funds.size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            appendJsonText(out, _trimFundCacheEntry(funds[i], stripHistoryRows));
        }
        out += ']';
    }
    out += '}';
    return out;
}

// Counts bytes of the encoded text, not characters, and encodes the whole value to do so. On a
// full payload each call costs as much as a save's encoding.
std::size_t LocalCacheService::encodedBytes(const Json& payload) {
    return dumpJson(payload).size();
}

Json LocalCacheService::_removeOptionalFundModules(const Json& payload) {
    return _mapFunds(payload, [](const Json& entry) {
        const Json& raw = jsonField(entry, "raw");
        if (!raw.is_object()) {
            return entry;
        }
        Json copy = entry;
        copy["raw"] = _cacheWithout(raw, kOptionalFundModules);
        return copy;
    });
}

Json LocalCacheService::_removeDisplayCacheModules(const Json& payload) {
    return _cacheWithout(payload, kDisplayCacheModules);
}

// The smallest form of a fund: code, name and "raw", with the history in "raw" cut down. Other
// fields at the entry's own level are dropped, and an entry that is not a map becomes an empty
// one.
Json LocalCacheService::_compactFundForStorage(const Json& entry) {
    if (!entry.is_object()) {
        return Json::object();
    }
    Json compact = {{"code", jsonField(entry, "code")}, {"name", jsonField(entry, "name")}};
    const Json& raw = jsonField(entry, "raw");
    if (!raw.is_object()) {
        return compact;
    }
    Json reducedRaw = raw;
    // Replaces the history by its "latest" and "previous" and at most the first two of its rows:
    // 60 rows leave 2, one leaves 1. Other fields of "raw" stay. A history without a row list gets
    // no "allRows" at all.
    if (const Json& history = jsonField(raw, "history"); history.is_object()) {
        Json reduced = {{"latest", jsonField(history, "latest")},
                        {"previous", jsonField(history, "previous")}};
        if (const Json& rows = jsonField(history, "allRows"); rows.is_array()) {
            Json firstRows = Json::array();
            for (std::size_t i = 0; i < rows.size() && i < 2; ++i) {
                firstRows.push_back(rows[i]);
            }
            reduced["allRows"] = std::move(firstRows);
        }
        reducedRaw["history"] = std::move(reduced);
    }
    compact["raw"] = std::move(reducedRaw);
    return compact;
}

// Each step reduces the result of the step before and the first one within the budget is returned,
// so a payload loses no more than it has to. The last form is returned without being measured,
// which is why a caller must still expect the store to refuse it.
Json LocalCacheService::fitPayloadToStorageBudget(const Json& payload, bool aggressive) {
    const auto fits = [aggressive](const Json& candidate) {
        // With `aggressive` no candidate fits, so even a payload within the budget goes through
        // every reduction.
        return !aggressive && encodedBytes(candidate) <= kPayloadStorageBudget;
    };
    if (fits(payload)) {
        return payload;
    }
    Json fitted = _removeOptionalFundModules(payload);
    if (fits(fitted)) {
        return fitted;
    }
    fitted = _removeDisplayCacheModules(fitted);
    if (fits(fitted)) {
        return fitted;
    }
    return _mapFunds(fitted, &_compactFundForStorage);
}

void LocalCacheService::_scheduleSavePayloadHistories(SharedValue<Json> payload) {
    // The hand-off lets go of the payload once the save has it: the rows' writes take long and a
    // payload is megabytes (the start's marked copy lived past the first frame).
    auto held = std::make_shared<std::optional<SharedValue<Json>>>(std::move(payload));
    // Captures a copy of the cache and not `this`: the step is detached and may run after the
    // service is gone. A failure ends in the log, since the payload itself is already stored.
    std::function<QCoro::Task<>()> handOff = [cache = historyCache_, held]() -> QCoro::Task<> {
        // After the save has completed, never inside it.
        co_await laterTurn();
        std::exception_ptr failure;
        try {
            auto saving = [&] {
                const ScopedStep step("history hand-off");
                auto picking = cache.savePayloadHistories(**held);
                // Gives up the hand-off's own hold as soon as the save has been started with its
                // copy; waiting until the save had ended would keep the whole payload alive for as
                // long as the writes take.
                held->reset();
                return picking;
            }();
            co_await std::move(saving);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            logFailure(LogName::localCacheService, "业务 payload 已保存，但公共序列缓存写入失败", failure);
        }
    };
    // The caller of savePayload does not wait for the rows. Code that needs them written waits on
    // payloadHistoryHandOffsIdle.
    detach(_payloadHistoryChain().run<void>(std::move(handOff)), "业务 payload 历史序列写入失败");
}

// The chain belongs to the process, so this waits for ledger saves of other service instances as
// well.
QCoro::Task<> LocalCacheService::ledgerSavesIdle() {
    auto idle = _ledgerWriteChain().idle();
    co_await std::move(idle);
}

QCoro::Task<> LocalCacheService::payloadHistoryHandOffsIdle() {
    auto idle = _payloadHistoryChain().idle();
    co_await std::move(idle);
}

// With a user the payload becomes a database row, without one a size-limited text in the key-value
// store. Either way the stored form has no history rows, and these follow through the hand-off at
// the end. A failed payload write leaves by exception before the hand-off, so rows are not
// scheduled for it.
QCoro::Task<> LocalCacheService::savePayload(SharedValue<Json> payload, std::string userId) {
    const auto life = life_.watch();
    const std::string id = _cacheTrimmed(userId);
    if (!id.empty()) {
        // Trimmed and encoded on the database worker as the write's turn comes: a thousand funds
        // take tens of milliseconds, and the write keeps its place in the queue.
        auto saving =
            database_.saveUserPayloadJson(id, [payload] { return encodePayloadForStorage(*payload, true); });
        co_await std::move(saving);
        // The row is stored by now. If the service has gone in the meantime, the cleanup and the
        // hand-off below are skipped and the caller gets an exception.
        life.throwIfGone();
        // The older copies, scoped and unscoped, go once the row is in the database; removing them
        // earlier could lose the last copy when the write fails. An error here is logged and not
        // passed on, because the payload has been saved.
        try {
            rememberUser(id);
            store_.remove(scopedKey(kLocalPayloadKey, id));
            store_.remove(_key(kLocalPayloadKey));
        } catch (...) {
            logFailure(LogName::localCacheService, "业务 payload 已保存，但轻量注册表或旧缓存键清理失败",
                       std::current_exception());
        }
    } else {
        const Json prepared = preparePayloadForStorage(*payload, true);
        try {
            // Tries the mildest reduction that meets the budget first. The store can still refuse
            // the text, and then the smallest form is tried once.
            store_.setString(_key(kLocalPayloadKey), dumpJson(fitPayloadToStorageBudget(prepared)));
        } catch (const AppException&) {
            // Smaller still; a second failure is the caller's.
            store_.setString(_key(kLocalPayloadKey), dumpJson(fitPayloadToStorageBudget(prepared, true)));
        }
    }
    _scheduleSavePayloadHistories(payload);
}

// A user is listed once however often the deletion is asked for. The entry has to be written
// before the deletion starts, so that a stop in between leaves a trace for the next load.
void LocalCacheService::_markPayloadDeletionPending(std::string_view userId) {
    const std::string id = _cacheTrimmed(userId);
    auto ids =
        store_.getStringList(_key(kPendingPayloadDeletionUsersKey)).value_or(std::vector<std::string>{});
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
        return;
    }
    ids.push_back(id);
    store_.setStringList(_key(kPendingPayloadDeletionUsersKey), ids);
}

void LocalCacheService::_clearPayloadDeletionPending(std::string_view userId) {
    const std::string id = _cacheTrimmed(userId);
    const auto stored = store_.getStringList(_key(kPendingPayloadDeletionUsersKey));
    if (!stored) {
        return;
    }
    std::vector<std::string> ids = *stored;
    std::erase(ids, id);
    // An empty list is removed and not stored, and a list that did not contain the user is not
    // written again.
    if (ids.empty()) {
        store_.remove(_key(kPendingPayloadDeletionUsersKey));
    } else if (ids.size() != stored->size()) {
        store_.setStringList(_key(kPendingPayloadDeletionUsersKey), ids);
    }
}

QCoro::Task<> LocalCacheService::_completePendingGlobalPayloadClear() {
    // A missing flag counts as not set, so the usual load goes on without touching the database
    // here.
    if (store_.getBool(_key(kPendingClearAllPayloadsKey)) != true) {
        co_return;
    }
    const auto life = life_.watch();
    auto clearing = database_.clearUserPayloadJsonCache();
    co_await std::move(clearing);
    life.throwIfGone();
    // Clearing everything covers the single users too, so their list goes with it. The flag is
    // removed last: a stop before that repeats the whole clear, which does no harm on an empty
    // table.
    store_.remove(_key(kPendingPayloadDeletionUsersKey));
    store_.remove(_key(kPendingClearAllPayloadsKey));
}

QCoro::Task<> LocalCacheService::_completePendingPayloadDeletion(std::string userId) {
    const std::string id = _cacheTrimmed(userId);
    const auto ids = store_.getStringList(_key(kPendingPayloadDeletionUsersKey));
    if (id.empty() || !ids || std::find(ids->begin(), ids->end(), id) == ids->end()) {
        co_return;
    }
    const auto life = life_.watch();
    // The pending entry is taken away after the deletion has succeeded. An exception leaves it in
    // place and reaches _loadPayload, which then refuses to read the row.
    auto deleting = database_.deleteUserPayloadJson(id);
    co_await std::move(deleting);
    life.throwIfGone();
    _clearPayloadDeletionPending(id);
}

QCoro::Task<Json> LocalCacheService::loadPayload(std::string userId, std::function<void()> whileParsing) {
    // Passes no finishing step, so the payload comes back in the result and is not taken over on
    // the worker.
    auto loading = _loadPayload(std::move(userId), std::move(whileParsing), {});
    LoadedPayload loaded = co_await std::move(loading);
    co_return std::move(loaded.payload);
}

QCoro::Task<MarkedPayload>
LocalCacheService::loadReleaseMarkedPayload(std::string userId, std::string releaseIdentity,
                                            std::function<void()> whileParsing,
                                            std::function<void(MarkedPayload&)> finish) {
    const std::string identity = _cacheTrimmed(releaseIdentity);
    // The store is this thread's: what the mark needs of it is read before the job.
    const std::optional<bool> sameIdentity = _storedReleaseIdentityMatches(identity, userId);
    struct Outcome {
        MarkedPayload marked;
        std::exception_ptr failure;
    };
    // Shared with the job on the worker, which fills it. This side reads it after waiting for the
    // load, so the two do not touch it at the same time.
    const auto outcome = std::make_shared<Outcome>();
    // A failure here fails the load only after its end, as a failed mark or finish after loadPayload did.
    const std::function<void(Json&)> markAndFinish = [identity, sameIdentity, finish = std::move(finish),
                                                      outcome](Json& payload) {
        try {
            outcome->marked = _releaseMarked(std::move(payload), identity, sameIdentity);
            if (finish) {
                finish(outcome->marked);
            }
        } catch (...) {
            outcome->failure = std::current_exception();
        }
    };
    auto loading = _loadPayload(std::move(userId), std::move(whileParsing), markAndFinish);
    LoadedPayload loaded = co_await std::move(loading);
    // The worker did not run the marking when there was no stored payload, when it came from the
    // key-value store or when there was no `whileParsing`. It runs here then, so `finish` has to
    // suit both the worker and this thread.
    if (!loaded.finished) {
        markAndFinish(loaded.payload);
    }
    if (outcome->failure) {
        std::rethrow_exception(outcome->failure);
    }
    co_return std::move(outcome->marked);
}

// Loads in a fixed order: finish pending deletions, read the text, parse it, settle the legacy
// copy, merge the stored history rows. `finished` tells the caller whether `finishOnWorker` has
// already taken the payload; if it has, the returned payload is empty.
QCoro::Task<LocalCacheService::LoadedPayload>
LocalCacheService::_loadPayload(std::string userId, std::function<void()> whileParsing,
                                std::function<void(Json&)> finishOnWorker) {
    const auto life = life_.watch();
    const std::string id = _cacheTrimmed(userId);
    std::exception_ptr failure;
    try {
        auto clearing = _completePendingGlobalPayloadClear();
        co_await std::move(clearing);
    } catch (...) {
        failure = std::current_exception();
    }
    // Going on after a failed clear would bring back data that was meant to be gone, so the load
    // fails instead. The pending flag is still set and the next load tries again.
    if (failure) {
        throw AppException("本地全量缓存清理尚未完成，已阻止恢复旧数据: " + describeError(failure));
    }
    if (!id.empty()) {
        try {
            auto deleting = _completePendingPayloadDeletion(id);
            co_await std::move(deleting);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            throw AppException("本地账号缓存清理尚未完成，已阻止恢复旧数据: " + describeError(failure));
        }
    }

    std::optional<std::string> text;
    bool fromDatabase = false;
    const std::string legacyKey = scopedKey(kLocalPayloadKey, id);
    if (id.empty()) {
        text = store_.getString(_key(kLocalPayloadKey));
    } else {
        // A failed read fails the load: the legacy copy may be older than the row that could not
        // be read, and restoring it would write it over that row.
        auto reading = database_.loadUserPayloadJson(id);
        text = co_await std::move(reading);
        life.throwIfGone();
        // A row with empty text counts as no row, and the legacy copy is looked up instead.
        fromDatabase = text && !text->empty();
        if (!fromDatabase) {
            text = store_.getString(legacyKey);
        }
    }
    // Nothing stored is not an error; a new user gets an empty map.
    if (!text || text->empty()) {
        co_return LoadedPayload{Json::object(), false};
    }
    // None when the text is no JSON map.
    std::optional<LoadedPayload> decoded;
    // A database row's history rows are read on the worker's own connection in the parse's job,
    // and `finishOnWorker` follows there, so all of it ends while `whileParsing` still runs here.
    // A legacy copy moves into the database first, so its rows come after.
    const bool mergeOnWorker = whileParsing && fromDatabase;
    if (whileParsing) {
        // The text moves to the job and is freed there.
        auto parsing = database_.read([text = std::move(*text), mergeOnWorker,
                                       finish = mergeOnWorker ? std::move(finishOnWorker) : nullptr](
                                          SqliteConnection& db) mutable -> std::optional<LoadedPayload> {
            std::optional<Json> parsed;
            {
                const ScopedStep step("payload parse");
                parsed = parseJson(text);
            }
            // Leaves the choice between an error and an empty payload to the code after the wait,
            // which knows where the text came from.
            if (!parsed || !parsed->is_object()) {
                return std::nullopt;
            }
            if (mergeOnWorker) {
                FundSequenceCacheService::hydratePayloadOn(db, *parsed);
                if (finish) {
                    // `finish` may move the payload away, so an empty one is returned with the
                    // flag set and the caller takes the result from where `finish` put it.
                    finish(*parsed);
                    return LoadedPayload{{}, true};
                }
            }
            return LoadedPayload{std::move(*parsed), false};
        });
        // Called between starting the job and waiting for it, so this thread's work overlaps with
        // the parse instead of coming before or after it.
        whileParsing();
        decoded = co_await std::move(parsing);
        life.throwIfGone();
    } else {
        const ScopedStep step("payload parse");
        if (std::optional<Json> parsed = parseJson(*text); parsed && parsed->is_object()) {
            decoded = LoadedPayload{std::move(*parsed), false};
        }
    }
    // Broken text in the database fails the load, as it is the current copy and an empty payload
    // could later be saved over it. Broken text from the key-value store counts as no payload.
    if (!decoded) {
        if (fromDatabase) {
            throw AppException("本地业务 payload 不是 JSON 对象");
        }
        co_return LoadedPayload{Json::object(), false};
    }

    // The row has proved readable, so the legacy copy is no longer needed. Failing to remove it
    // does not spoil the load.
    if (fromDatabase) {
        try {
            store_.remove(legacyKey);
        } catch (...) {
            logFailure(LogName::localCacheService, "旧缓存键清理失败，继续恢复数据库业务快照",
                       std::current_exception());
        }
    } else if (!id.empty()) {
        // The legacy copy moves into the database; on any failure it stays for the next load.
        try {
            // Written with its history rows still inside, because this path hands none to the
            // history table.
            auto saving = database_.saveUserPayloadJson(id, dumpJson(decoded->payload));
            co_await std::move(saving);
            // Checks without throwing: an exception here would be caught below and logged as a
            // failed move although the row was saved. The check after the try block throws
            // instead.
            if (life.alive()) {
                store_.remove(legacyKey);
            }
        } catch (...) {
            logFailure(LogName::localCacheService, "旧缓存键迁入数据库失败，下次加载重试",
                       std::current_exception());
        }
        life.throwIfGone();
    }
    if (mergeOnWorker) {
        co_return std::move(*decoded);
    }
    // Reached by payloads the worker did not merge: those of the key-value store, moved legacy
    // copies, and rows loaded without `whileParsing`.
    auto hydrating = historyCache_.hydratePayload(std::move(decoded->payload));
    Json hydrated = co_await std::move(hydrating);
    co_return LoadedPayload{std::move(hydrated), false};
}

QCoro::Task<> LocalCacheService::clearUserPayload(std::string userId) {
    const std::string id = _cacheTrimmed(userId);
    if (id.empty()) {
        co_return;
    }
    const auto life = life_.watch();
    // Noted before the deletion is tried. If the process stops or the deletion fails,
    // _completePendingPayloadDeletion finds the entry and deletes the row ahead of the next read.
    _markPayloadDeletionPending(id);
    try {
        auto deleting = database_.deleteUserPayloadJson(id);
        co_await std::move(deleting);
        if (life.alive()) {
            _clearPayloadDeletionPending(id);
        }
    } catch (...) {
        // Stays pending: the user's next load deletes the row before reading.
        logFailure(LogName::localCacheService, "本地账号缓存删除失败，下次加载前重试",
                   std::current_exception());
    }
    life.throwIfGone();
    // Runs even when the row could not be deleted. The legacy payload copy is among these keys, so
    // it cannot stand in for the row at the next load.
    for (const auto key : kClearedUserKeys) {
        store_.remove(scopedKey(key, id));
    }
}

QCoro::Task<> LocalCacheService::_migrateScopedPayloadsToDatabase() {
    const auto life = life_.watch();
    std::vector<std::string> ids;
    try {
        ids = store_.getStringList(_key(kCachedUserIdsKey)).value_or(std::vector<std::string>{});
    } catch (...) {
        logFailure(LogName::localCacheService, "旧版账号业务缓存迁移失败，下次启动重试",
                   std::current_exception());
        co_return;
    }
    for (const std::string& rawId : ids) {
        const std::string id = _cacheTrimmed(rawId);
        if (id.empty()) {
            continue;
        }
        // Failures are kept per user, so one payload that cannot be moved does not hold up the
        // others.
        std::exception_ptr failure;
        try {
            const std::string legacyKey = scopedKey(kLocalPayloadKey, id);
            const auto text = store_.getString(legacyKey);
            if (!text || text->empty()) {
                continue;
            }
            std::string trimmed;
            {
                // The tree goes before the waits; only its stored text crosses them.
                const auto decoded = parseJson(*text);
                // Text that is not a JSON map stays where it is; this step deletes nothing it
                // could not read.
                if (!decoded || !decoded->is_object()) {
                    continue;
                }
                trimmed = encodePayloadForStorage(*decoded, true);
            }
            auto reading = database_.loadUserPayloadJson(id);
            const std::optional<std::string> existing = co_await std::move(reading);
            // An existing row is kept over the legacy copy, which may be older. In both cases the
            // database holds a payload by the time the key is removed below.
            if (!existing || existing->empty()) {
                auto saving = database_.saveUserPayloadJson(id, std::move(trimmed));
                co_await std::move(saving);
            }
            life.throwIfGone();
            store_.remove(legacyKey);
        } catch (...) {
            failure = std::current_exception();
        }
        // The catch above also takes the exception of a service that has gone. Checking again
        // outside it ends the whole run instead of going on to the next user with a dead store
        // reference.
        life.throwIfGone();
        if (failure) {
            logFailure(LogName::localCacheService, "旧版账号业务缓存迁移失败，下次启动重试", failure);
        }
    }
}

// ---- Sync fallback intents.

Json LocalCacheService::compactSyncFallbackIntent(const Json& intent) {
    // Builds a fresh record from the known fields, so anything else in the intent is not stored.
    // Entity type, entity id and operation get default values when absent, which spares readers of
    // the list the missing case.
    Json record = {
        {"intentId", asString(jsonField(intent, "intentId"))},
        {"userId", asString(jsonField(intent, "userId"))},
        {"entityType", asString(jsonField(intent, "entityType"), "config")},
        {"entityId", asString(jsonField(intent, "entityId"), "snapshot")},
        {"opType", asString(jsonField(intent, "opType"), "patch")},
    };
    if (const Json& patch = jsonField(intent, "patch"); patch.is_object()) {
        // A patch over the limit is replaced by a mark, so the intent itself survives and a reader
        // can tell a dropped patch from one that was not there.
        if (encodedBytes(patch) > kMaxFallbackPatchBytes) {
            record["patchOmitted"] = true;
        } else {
            record["patch"] = patch;
        }
    }
    return record;
}

std::vector<Json> LocalCacheService::fitSyncFallbackRecords(const std::vector<Json>& records) {
    std::vector<std::size_t> sizes;
    sizes.reserve(records.size());
    for (const Json& record : records) {
        sizes.push_back(encodedBytes(record));
    }
    std::vector<Json> kept;
    // An oversized record is skipped here, so it does not cost the older ones their place.
    for (const std::size_t index : _fitFallbackSizes(sizes, false)) {
        kept.push_back(records[index]);
    }
    return kept;
}

// The texts are stored as they are, so their length is the size. Here an oversized text ends the
// walk: of 10, 300 and 20 KiB, oldest first, only the 20 KiB text stays.
std::vector<std::string> LocalCacheService::fitRawFallbackRecords(const std::vector<std::string>& texts) {
    std::vector<std::size_t> sizes;
    sizes.reserve(texts.size());
    for (const std::string& text : texts) {
        sizes.push_back(text.size());
    }
    std::vector<std::string> kept;
    for (const std::size_t index : _fitFallbackSizes(sizes, true)) {
        kept.push_back(texts[index]);
    }
    return kept;
}

std::vector<Json> LocalCacheService::loadSyncFallbackIntents(std::string_view userId) {
    const auto texts = store_.getStringList(scopedKey(kSyncFallbackIntentsKey, userId));
    std::vector<Json> records;
    std::vector<std::string> corrupt;
    // Sorts the texts three ways: maps are returned, text that does not parse is set aside, and
    // valid JSON that is not a map is passed over.
    for (const std::string& text : texts.value_or(std::vector<std::string>{})) {
        auto decoded = parseJson(text);
        if (!decoded) {
            corrupt.push_back(text);
        } else if (decoded->is_object()) {
            records.push_back(std::move(*decoded));
        }
    }
    if (!corrupt.empty()) {
        const std::string corruptKey = scopedKey(kSyncFallbackCorruptKey, userId);
        const auto stored = store_.getStringList(corruptKey).value_or(std::vector<std::string>{});
        // The unreadable texts stay in the main list until the next write of it, so repeated loads
        // find them again. The ordered set keeps such a text from piling up and leaves the older
        // entries in front.
        OrderedStringSet merged;
        for (const std::string& text : stored) {
            merged.insert(text);
        }
        for (const std::string& text : corrupt) {
            merged.insert(text);
        }
        const std::vector<std::string> fitted = fitRawFallbackRecords(merged.values());
        // Without new unreadable text the merged list equals the stored one and the load writes
        // nothing.
        if (fitted != stored) {
            store_.setStringList(corruptKey, fitted);
        }
    }
    return records;
}

void LocalCacheService::_writeFallbackIntents(const std::string& key, const std::vector<Json>& records) {
    store_.setStringList(key, _encodeRecords(records));
}

QCoro::Task<> LocalCacheService::saveSyncFallbackIntent(Json intent, std::string userId) {
    // Queued behind other instances' writes: the service may be gone when its turn comes.
    auto writing = _chainFallbackWrite([this, life = life_.watch(), intent = std::move(intent),
                                        userId = std::move(userId)] {
        life.throwIfGone();
        // Read within the turn, not when the save was asked for, so the changes of writes queued
        // earlier are included.
        std::vector<Json> records = loadSyncFallbackIntents(userId);
        Json record = compactSyncFallbackIntent(intent);
        const std::string intentId = asString(jsonField(record, "intentId"));
        // An intent with the same id is replaced and moves to the end: with A, B and C stored,
        // saving A gives B, C, A. As the newest entry it is then the last to be dropped by the
        // size limits.
        std::erase_if(records, [&intentId](const Json& stored) {
            return asString(jsonField(stored, "intentId")) == intentId;
        });
        records.push_back(std::move(record));
        _writeFallbackIntents(scopedKey(kSyncFallbackIntentsKey, userId), fitSyncFallbackRecords(records));
    });
    co_await std::move(writing);
}

QCoro::Task<> LocalCacheService::removeSyncFallbackIntent(std::string intentId, std::string userId) {
    auto writing = _chainFallbackWrite(
        [this, life = life_.watch(), intentId = _cacheTrimmed(intentId), userId = std::move(userId)] {
            life.throwIfGone();
            std::vector<Json> records = loadSyncFallbackIntents(userId);
            // Stored ids are trimmed (asString): compare the trimmed id.
            std::erase_if(records, [&intentId](const Json& stored) {
                return asString(jsonField(stored, "intentId")) == intentId;
            });
            const std::string key = scopedKey(kSyncFallbackIntentsKey, userId);
            // An empty list is stored as no key. A shorter list needs no fitting, since it was
            // within the limits before.
            if (records.empty()) {
                store_.remove(key);
            } else {
                _writeFallbackIntents(key, records);
            }
        });
    co_await std::move(writing);
}

// ---- Start-up migrations and refresh markers.

QCoro::Task<> LocalCacheService::clearLegacyFundCacheIfNeeded() {
    // The payloads move to the database before the rest is reshaped, so the reshaping has to deal
    // only with texts that were left behind, such as the unscoped one or a user's whose move
    // failed.
    const auto life = life_.watch();
    auto ranking = migrateLegacyRankingCache();
    co_await std::move(ranking);
    life.throwIfGone();
    auto payloads = _migrateScopedPayloadsToDatabase();
    co_await std::move(payloads);
    life.throwIfGone();
    _reshapeStoredPayloads();
}

void LocalCacheService::_reshapeStoredPayloads() {
    // The version is stored after all keys have been gone through, so later starts end here at
    // once.
    if (store_.getString(_key(kCacheResetVersionKey)) == kCacheResetVersion) {
        return;
    }
    // Covers the unscoped payload and those of the known users; a set, so no key is handled twice.
    OrderedStringSet keys;
    keys.insert(_key(kLocalPayloadKey));
    for (const std::string& id :
         store_.getStringList(_key(kCachedUserIdsKey)).value_or(std::vector<std::string>{})) {
        keys.insert(scopedKey(kLocalPayloadKey, id));
    }
    for (const std::string& key : keys) {
        const auto text = store_.getString(key);
        if (!text || text->empty()) {
            continue;
        }
        const auto decoded = parseJson(*text);
        if (decoded && decoded->is_object()) {
            // A refused write leaves the stored text whole, and the version unwritten for a retry.
            store_.setString(key, encodePayloadForStorage(*decoded, false));
        } else {
            store_.remove(key);
        }
    }
    store_.setString(_key(kCacheResetVersionKey), std::string(kCacheResetVersion));
}

// Minutes count from midnight: 09:15 is 9 × 60 + 15 = 555, the first value above 554. Days that
// isAshareWeekday turns down give false at any hour.
bool LocalCacheService::_shouldMarkTradingDayRefresh(const ChinaWallTime& time) {
    // From 09:15: the valuation day has begun.
    return isAshareWeekday(time) && chinaMinutesOfDay(time) > 554;
}

// Says whether a new release may keep a fund's stored values. Each test can rule it out: nothing
// may be pending, the close valuation needs current evidence, its estimate time must fall on the
// verified date, and the NAV snapshot has to be complete. Missing or unreadable times count
// against reuse.
bool LocalCacheService::canReuseCompletedFundOnRelease(const Json& entry) {
    const FundSummary fund = FundSummary::fromJson(entry);
    if (FundRefreshMetadata::valuationPending(&fund) || FundRefreshMetadata::realNavPending(fund)) {
        return false;
    }
    if (!FundRefreshMetadata::hasCurrentCloseValuationEvidence(&fund)) {
        return false;
    }
    const auto estimateTime = fund.gztime() ? parseChinaDateTime(*fund.gztime()) : std::nullopt;
    const std::string verifiedDate = FundRefreshMetadata::closeValuationVerifiedDate(&fund);
    if (!estimateTime || verifiedDate.empty() || chinaWallDateKey(*estimateTime) != verifiedDate) {
        return false;
    }
    // A fund without a NAV date passes an empty key on, and isRealNavSnapshotComplete decides
    // about it.
    const std::string navDate = fund.jzrq() ? normalizeChinaDateKey(std::string_view(*fund.jzrq())) : "";
    return isRealNavSnapshotComplete(&fund, navDate);
}

MarkedPayload
LocalCacheService::_markFundFieldsPendingRefresh(Json payload, bool onlyUnmarkedRelease,
                                                 const std::optional<std::string>& releaseIdentity) {
    // The payload is taken by value and changed in place, which spares a copy of all funds.
    // Without a filled list of funds it goes back as it came.
    const auto funds = payload.is_object() ? payload.find("funds") : payload.end();
    if (funds == payload.end() || !funds->is_array() || funds->empty()) {
        return MarkedPayload{std::move(payload), false};
    }
    bool rewritten = false;
    for (Json& entry : *funds) {
        if (!entry.is_object()) {
            continue;
        }
        // Lets a release that was already applied pick up just the funds added since without its
        // identity.
        if (onlyUnmarkedRelease && releaseIdentity &&
            FundRefreshMetadata::hasReleaseIdentity(entry, *releaseIdentity)) {
            continue;
        }
        rewritten = true;
        // A complete fund gets the identity stamp and keeps its values; the rest are marked for a
        // refresh. Without a release identity no fund is spared, and each map entry is marked
        // pending.
        if (releaseIdentity && canReuseCompletedFundOnRelease(entry)) {
            entry[std::string(FundRefreshMetadata::kReleaseIdentityKey)] = *releaseIdentity;
        } else {
            entry = FundRefreshMetadata::markPending(entry, releaseIdentity);
        }
    }
    return MarkedPayload{std::move(payload), rewritten};
}

// Has three answers: none when identity or user is blank and marking does not apply, true when
// this release was recorded for the user, false when another one or none was.
std::optional<bool> LocalCacheService::_storedReleaseIdentityMatches(const std::string& identity,
                                                                     std::string_view userId) const {
    const std::string id = _cacheTrimmed(userId);
    if (identity.empty() || id.empty()) {
        return std::nullopt;
    }
    return store_.getString(scopedKey(kReleaseRefreshIdentityKey, id)) == identity;
}

MarkedPayload LocalCacheService::_releaseMarked(Json payload, const std::string& identity,
                                                std::optional<bool> sameIdentity) {
    if (!sameIdentity) {
        return MarkedPayload{std::move(payload), false};
    }
    const Json& funds = jsonField(payload, "funds");
    const bool hasUnmarked =
        funds.is_array() && std::any_of(funds.begin(), funds.end(), [&identity](const Json& entry) {
            return entry.is_object() && !FundRefreshMetadata::hasReleaseIdentity(entry, identity);
        });
    // A recorded release whose funds all carry its identity needs no work. If some do not, only
    // those are marked; with a different release the whole list is gone through.
    if (*sameIdentity && !hasUnmarked) {
        return MarkedPayload{std::move(payload), false};
    }
    const ScopedStep step("release mark");
    MarkedPayload marked = _markFundFieldsPendingRefresh(std::move(payload), *sameIdentity, identity);
    // Set even when no fund was rewritten: a payload without funds still has to be saved once,
    // because that save is what records the new identity.
    marked.unsaved = true;
    return marked;
}

QCoro::Task<MarkedPayload> LocalCacheService::markReleaseRefreshIfNeeded(Json payload,
                                                                         std::string releaseIdentity,
                                                                         std::string userId,
                                                                         bool persistPayload) {
    const std::string identity = _cacheTrimmed(releaseIdentity);
    MarkedPayload marked =
        _releaseMarked(std::move(payload), identity, _storedReleaseIdentityMatches(identity, userId));
    // Without `persistPayload` the result stays flagged as unsaved, and the caller has to pass it
    // to saveReleaseMarkedPayload itself.
    if (marked.unsaved && persistPayload) {
        auto saving = saveReleaseMarkedPayload(marked.payload, identity, _cacheTrimmed(userId));
        co_await std::move(saving);
        marked.unsaved = false;
    }
    co_return marked;
}

QCoro::Task<> LocalCacheService::saveReleaseMarkedPayload(SharedValue<Json> payload,
                                                          std::string releaseIdentity, std::string userId) {
    const std::string identity = _cacheTrimmed(releaseIdentity);
    const std::string id = _cacheTrimmed(userId);
    const auto life = life_.watch();
    auto saving = savePayload(std::move(payload), id);
    co_await std::move(saving);
    life.throwIfGone();
    // Recorded after the payload is stored. In the other order a failed save would leave the
    // release looking handled, and the next load would not go through the old funds as a new
    // release.
    saveReleaseRefreshIdentity(identity, id);
}

QCoro::Task<MarkedPayload> LocalCacheService::clearStaleValuationIfNeeded(Json payload, Instant now,
                                                                          std::string userId) {
    const ChinaWallTime china = toChinaTime(now);
    if (!_shouldMarkTradingDayRefresh(china)) {
        co_return MarkedPayload{std::move(payload), false};
    }
    const auto stored = store_.getString(scopedKey(kLastValuationDayKey, userId));
    // Today's marker is there, so the funds have been handled and neither they nor the rankings
    // are touched.
    if (stored && trimText(*stored) == chinaWallDateKey(china)) {
        co_return MarkedPayload{std::move(payload), false};
    }
    MarkedPayload marked = _markFundFieldsPendingRefresh(std::move(payload));
    // Ranking rounds from before the new valuation day go together with the funds' old valuations.
    auto clearing = clearRankingCache();
    co_await std::move(clearing);
    co_return marked;
}

// ---- Ranking rounds.

QCoro::Task<bool> LocalCacheService::saveRankingCacheEntry(std::string key, Json map) {
    const auto life = life_.watch();
    auto loading = rankingCache_.loadRanking(key);
    const std::optional<Json> existing = co_await std::move(loading);
    life.throwIfGone();
    // Merges into what is stored under the key, so a round that brings part of the data does not
    // replace the earlier map outright.
    Json merged = mergeJsonMapsPreserveExisting(existing.value_or(Json::object()), map);
    auto saving = rankingCache_.saveRanking(std::move(key), std::move(merged));
    co_return co_await std::move(saving);
}

QCoro::Task<std::optional<Json>> LocalCacheService::loadRankingCacheEntry(std::string key) {
    auto loading = rankingCache_.loadRanking(std::move(key));
    co_return co_await std::move(loading);
}

QCoro::Task<> LocalCacheService::clearRankingCache() {
    auto clearing = rankingCache_.clearRankings();
    co_await std::move(clearing);
}

// Copies each round of the old single record into the ranking cache and removes the record once no
// round was refused. Rounds that are not maps are passed over. Running it again after a partial
// pass saves the same rounds under the same keys.
QCoro::Task<> LocalCacheService::migrateLegacyRankingCache() {
    const auto life = life_.watch();
    std::exception_ptr failure;
    try {
        const auto text = store_.getString(_key(kLegacyRankingCacheKey));
        if (!text || text->empty()) {
            co_return;
        }
        const auto decoded = parseJson(*text);
        if (!decoded || !decoded->is_object()) {
            co_return;
        }
        std::string refused;
        for (auto it = decoded->begin(); it != decoded->end(); ++it) {
            if (!it.value().is_object()) {
                continue;
            }
            auto saving = rankingCache_.saveRanking(it.key(), it.value());
            const bool saved = co_await std::move(saving);
            life.throwIfGone();
            // Goes on after a refused round, so the others are still saved and the warning can
            // name all the refused ones.
            if (!saved) {
                refused += (refused.empty() ? "" : "、") + it.key();
            }
        }
        if (!refused.empty()) {
            // Removing the key now would lose those rounds.
            logWarning(LogName::localCacheService,
                       "旧版估值排行缓存有轮次未能保存，保留待下次启动：" + refused);
            co_return;
        }
        store_.remove(_key(kLegacyRankingCacheKey));
    } catch (...) {
        // A service that has gone midway lands here too and is logged;
        // clearLegacyFundCacheIfNeeded checks for that again after its wait and stops there.
        failure = std::current_exception();
    }
    if (failure) {
        logFailure(LogName::localCacheService, "旧版估值排行缓存迁移失败，下次启动重试", failure);
    }
}

} // namespace varnelo
