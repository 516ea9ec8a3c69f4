#pragma once

#include "core/async/instant.h"
#include "core/async/life_flag.h"
#include "core/containers/shared_value.h"
#include "core/json/json_fwd.h"
#include "data/services/local/fund_sequence_cache_service.h"
#include "data/services/local/ranking_cache_service.h"

#include <QCoro/QCoroTask>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo {

class ChinaWallTime;
class Clock;
class FundRefreshLedger;
class KeyValueStore;

// What the sync records of a user hold.
struct SyncMeta {
    std::optional<Instant> lastRefreshAt;
    std::optional<Instant> lastSyncAt;
    std::optional<std::string> lastSyncMessage;
};

struct UpdateMeta {
    std::optional<Instant> lastCheckedAt;
    std::optional<std::string> remindedVersion;
};

// The two fields of the login form, each possibly empty.
struct RememberedLoginFields {
    std::string username;
    std::string email;
};

// A payload after a refresh marking. `changed` is false when no fund entry was rewritten; the
// payload is then the one given, untouched.
struct MarkedPayload {
    Json payload;
    bool changed = false;
    // Marked for a new release without `persistPayload`: the payload and the identity are still
    // to be saved (saveReleaseMarkedPayload).
    bool unsaved = false;
};

// The one facade over the small local records: the key-value store (sync records, markers, device
// id, login fields, fallback intents, the anonymous payload) and the cache database (signed-in
// payloads, history rows, ranking rounds). It keeps no state of its own, so several instances may
// exist at once over the same stores. Key-value operations run synchronously on the UI thread;
// those that reach the database are tasks. Failures of either store reach the caller unless an
// operation says otherwise.
class LocalCacheService {
public:
    // ---- Keys.
    static constexpr std::string_view kLocalPayloadKey = "varnelo_local_payload";
    static constexpr std::string_view kCachedUserIdsKey = "varnelo_cached_user_ids";
    static constexpr std::string_view kFundRefreshLedgerKey = "varnelo_fund_refresh_ledger";
    static constexpr std::string_view kLastSyncAtKey = "varnelo_last_sync_at";
    static constexpr std::string_view kLastRefreshAtKey = "varnelo_last_refresh_at";
    static constexpr std::string_view kLastSyncMessageKey = "varnelo_last_sync_message";
    static constexpr std::string_view kLastValuationDayKey = "varnelo_last_valuation_day";
    static constexpr std::string_view kReleaseRefreshIdentityKey = "varnelo_release_refresh_identity";
    static constexpr std::string_view kCloudHydratedAtKey = "varnelo_cloud_hydrated_at";
    static constexpr std::string_view kSyncFallbackIntentsKey = "varnelo_sync_fallback_intents";
    static constexpr std::string_view kSyncFallbackCorruptKey = "varnelo_sync_fallback_corrupt";
    static constexpr std::string_view kDeviceIdKey = "varnelo_device_id";
    static constexpr std::string_view kPendingPayloadDeletionUsersKey =
        "varnelo_pending_payload_deletion_users";
    static constexpr std::string_view kPendingClearAllPayloadsKey = "varnelo_pending_clear_all_payloads";
    static constexpr std::string_view kUpdateCheckAtKey = "varnelo_update_check_at";
    static constexpr std::string_view kUpdateRemindedVersionKey = "varnelo_update_reminded_version";
    // The newest release the manifest marked as forced while it was above the installed version.
    static constexpr std::string_view kUpdateForcedVersionKey = "varnelo_update_forced_version";
    static constexpr std::string_view kAvatarIndexKey = "varnelo_avatar_index";
    static constexpr std::string_view kRememberedEmailKey = "varnelo_remembered_email";
    static constexpr std::string_view kRememberedUsernameKey = "varnelo_remembered_username";
    static constexpr std::string_view kCacheResetVersionKey = "varnelo_cache_reset_version";
    static constexpr std::string_view kLegacyRankingCacheKey = "varnelo_ranking_cache";

    // ---- Limits.
    static constexpr std::size_t kMaxCachedUserIds = 100;
    // The anonymous payload's budget: bytes of its UTF-8 JSON text.
    static constexpr std::size_t kPayloadStorageBudget = 524288;
    static constexpr std::size_t kMaxFallbackPatchBytes = 16384;
    static constexpr std::size_t kMaxFallbackRecords = 100;
    // Of one record, and of all kept records together.
    static constexpr std::size_t kMaxFallbackBytes = 262144;
    static constexpr std::string_view kCacheResetVersion = "2026-06-cache-restore-realtime-v4";

    // `store` and `clock` must outlive the service. `rankingCacheMaxChars` is the ranking table's size
    // limit (tests use a small one instead of building rounds of 32 MiB).
    LocalCacheService(KeyValueStore& store, Clock& clock, AppCacheDatabase database,
                      std::int64_t rankingCacheMaxChars = kRankingCacheMaxChars);
    // Over the process-wide key-value store, the system clock and the shared cache database.
    LocalCacheService();

    KeyValueStore& store() const { return store_; }
    // Whether the service still stands: a caller that keeps a reference across its own waits checks it.
    LifeFlag::Watch lifeWatch() const { return life_.watch(); }

    // ---- Key scoping and the users with local data.

    // The base key, "_" and the trimmed user id; the base key itself for a blank id.
    static std::string scopedKey(std::string_view baseKey, std::string_view userId = {});
    // Adds the trimmed id at the end of the cached user list (at most the last 100); an id already
    // listed leaves the list as it is.
    void rememberUser(std::string_view userId);

    // ---- Sync records, ledger, markers.

    // Remembers the user, then writes the given values (an absent one leaves its key untouched).
    void saveSyncMeta(std::optional<Instant> lastRefreshAt, std::optional<Instant> lastSyncAt,
                      const std::optional<std::string>& lastSyncMessage, std::string_view userId);
    // The same as saveSyncMeta with the given records, then the stored message removed when
    // `clearMessage`, as one change of the store whose file is written on a worker: the values read
    // back at once, the task ends once they are on disk (see KeyValueStore::storeChanges).
    QCoro::Task<> storeSyncMeta(SyncMeta meta, bool clearMessage, std::string_view userId);
    // Unreadable times read as none; never fails on stored text.
    SyncMeta loadSyncMeta(std::string_view userId = {}) const;
    void clearSyncMessage(std::string_view userId);
    // Nothing for a blank user. The ledger is encoded on the global thread pool; ledger saves reach
    // the store in call order, across every instance.
    QCoro::Task<> saveFundRefreshLedger(FundRefreshLedger ledger, std::string userId);
    // An empty ledger when nothing readable is stored.
    FundRefreshLedger loadFundRefreshLedger(std::string_view userId) const;
    // The China date of `now` (YYYY-MM-DD).
    void saveValuationDayMarker(Instant now, std::string_view userId);
    // The user's local data took the user's cloud document in at least once (China wall time of
    // the last time); removed together with the user's payload. Nothing for a blank user.
    void saveCloudHydration(std::string_view userId);
    bool hasCloudHydration(std::string_view userId) const;
    // Only when identity and user are both non-blank.
    void saveReleaseRefreshIdentity(std::string_view releaseIdentity, std::string_view userId);

    // ---- Installation, profile and update records.

    // The stored id, or a new one ("apk_", the time in microseconds in base 36, 12 random base-36
    // digits from the system's secure source) stored first. Never changes once stored.
    std::string getOrCreateDeviceId();
    void saveAvatarIndex(std::int64_t index, std::string_view userId);
    std::optional<std::int64_t> loadAvatarIndex(std::string_view userId) const;
    // Trimmed; an empty text removes the key.
    void saveRememberedEmail(std::string_view email);
    void saveRememberedUsername(std::string_view username);
    std::string loadRememberedEmail() const;
    std::string loadRememberedUsername() const;
    // Both fields, each moved into the field whose shape it has (an e-mail address or not); what
    // moved is written back.
    RememberedLoginFields loadRememberedLoginFields();
    void saveUpdateMeta(std::optional<Instant> lastCheckedAt,
                        const std::optional<std::string>& remindedVersion);
    UpdateMeta loadUpdateMeta() const;
    // nullopt removes the key.
    void saveForcedUpdateVersion(const std::optional<std::string>& version);
    std::optional<std::string> loadForcedUpdateVersion() const;

    // ---- Business payload. Signed-in users in the cache database, the anonymous user in the
    // key-value store within the storage budget.

    // Stores the payload trimmed for storage (history rows stripped); the history rows go to
    // their own table on a later turn, not awaited. Fails when the payload cannot be stored. A
    // signed-in user's payload is trimmed and encoded on the database worker as its write's turn
    // comes (saves are written in call order); the payload is shared and must never change.
    QCoro::Task<> savePayload(SharedValue<Json> payload, std::string userId);
    // The stored payload (an empty map when none), with its history rows put back. Completes
    // pending deletions first and refuses to restore anything while one fails. A failed database
    // read fails the load; a database text that is not a JSON map fails it with a format error.
    // With `whileParsing`, the stored text is parsed on the database worker (a database row's
    // history rows put back in the same job) and `whileParsing` runs on the caller's thread
    // meanwhile (the start compiles its screens there); it runs at most once, and not at all when
    // there is no text to parse.
    QCoro::Task<Json> loadPayload(std::string userId = {}, std::function<void()> whileParsing = {});
    // The start's load: loadPayload with `whileParsing`, then markReleaseRefreshIfNeeded without
    // its save, then `finish` with the marked payload. For a database row the mark and `finish` run
    // in the parse's job on the database worker (`finish` must touch nothing another thread uses);
    // otherwise here. A failure of the mark or of `finish` fails the call after the load's end.
    QCoro::Task<MarkedPayload> loadReleaseMarkedPayload(std::string userId, std::string releaseIdentity,
                                                        std::function<void()> whileParsing,
                                                        std::function<void(MarkedPayload&)> finish);
    // Deletes the user's stored payload and sync records. A failed delete stays pending and is
    // completed by the user's next load.
    QCoro::Task<> clearUserPayload(std::string userId);

    // Every fund's history maps without the display caches (and without "allRows" when stripping).
    static Json preparePayloadForStorage(const Json& payload, bool stripHistoryRows = false);
    // The text of preparePayloadForStorage's payload, written one fund at a time: no copy of the
    // whole payload (megabytes on the database worker, while the start's cloud load runs).
    static std::string encodePayloadForStorage(const Json& payload, bool stripHistoryRows = false);
    // The payload within the budget: optional fund modules, then the display caches, then every
    // fund reduced to its essentials, stopping at the first stage that fits (all three when
    // aggressive).
    static Json fitPayloadToStorageBudget(const Json& payload, bool aggressive = false);
    static std::size_t encodedBytes(const Json& payload);

    // Waits until every history hand-off started so far has ended (tests, orderly shut-down).
    static QCoro::Task<> payloadHistoryHandOffsIdle();
    // Waits until every ledger save started so far has ended (tests, orderly shut-down: a save
    // left behind by a disposed caller still writes into its store).
    static QCoro::Task<> ledgerSavesIdle();

    // ---- Sync fallback intents. Saves and removes run one after another across the whole
    // process, so two instances never lose each other's write.

    QCoro::Task<> saveSyncFallbackIntent(Json intent, std::string userId);
    // The stored intents that decode to maps, oldest first; texts that do not decode are copied
    // to the user's corrupt list (and stay in the intent list until the next save or remove).
    std::vector<Json> loadSyncFallbackIntents(std::string_view userId);
    // Removes every intent with this id (compared trimmed); removes the key when none is left.
    QCoro::Task<> removeSyncFallbackIntent(std::string intentId, std::string userId);

    static Json compactSyncFallbackIntent(const Json& intent);
    // Newest first within the limits; a record over the per-record limit is skipped. Oldest first.
    static std::vector<Json> fitSyncFallbackRecords(const std::vector<Json>& records);
    // As above, except that a text over the per-record limit drops itself and everything older.
    static std::vector<std::string> fitRawFallbackRecords(const std::vector<std::string>& texts);

    // ---- Start-up migrations and refresh markers.

    // Moves the legacy ranking cache and legacy per-user payloads into the database (both moves
    // swallow their own failures), then, once per reset version, reshapes the payloads still kept
    // in the key-value store. A failed write-back fails the call and leaves that payload as stored.
    QCoro::Task<> clearLegacyFundCacheIfNeeded();
    // Marks the funds for refresh after a new release (or the funds added since), and with
    // `persistPayload` saves the payload and the identity.
    QCoro::Task<MarkedPayload> markReleaseRefreshIfNeeded(Json payload, std::string releaseIdentity,
                                                          std::string userId, bool persistPayload = true);
    // Saves a payload marked for a new release, then the identity: the persisting half of the above,
    // for a caller that shares the payload instead of handing over a copy.
    QCoro::Task<> saveReleaseMarkedPayload(SharedValue<Json> payload, std::string releaseIdentity,
                                           std::string userId);
    // On the first start of a valuation day (A-share weekday from 09:15 China time) marks every
    // fund and clears the ranking cache. The caller saves the marker.
    QCoro::Task<MarkedPayload> clearStaleValuationIfNeeded(Json payload, Instant now, std::string userId);
    // A fund whose final estimate was verified at close on its estimate's own date and whose
    // official NAV is complete needs no refresh for a new release.
    static bool canReuseCompletedFundOnRelease(const Json& entry);

    // ---- Ranking rounds.

    // Merges `map` into the stored map (a null never replaces a value, an empty list never a
    // non-empty one) and stores the merge. false when the merge was refused as too large (logged;
    // the stored round stays as it was); database failures are thrown.
    QCoro::Task<bool> saveRankingCacheEntry(std::string key, Json map);
    QCoro::Task<std::optional<Json>> loadRankingCacheEntry(std::string key);
    QCoro::Task<> clearRankingCache();
    // Moves the key-value ranking cache of earlier versions into the database; any failure, and any
    // round refused as too large (logged), leaves it for the next start.
    QCoro::Task<> migrateLegacyRankingCache();

private:
    static Json _trimFundCacheEntry(const Json& entry, bool stripHistoryRows);
    static Json _removeOptionalFundModules(const Json& payload);
    static Json _removeDisplayCacheModules(const Json& payload);
    struct LoadedPayload {
        Json payload;
        // `finishOnWorker` already ran over it.
        bool finished = false;
    };
    QCoro::Task<LoadedPayload> _loadPayload(std::string userId, std::function<void()> whileParsing,
                                            std::function<void(Json&)> finishOnWorker);
    // Whether the stored release identity is `identity`; none when nothing is to be marked (no
    // identity or no user).
    std::optional<bool> _storedReleaseIdentityMatches(const std::string& identity,
                                                      std::string_view userId) const;
    // markReleaseRefreshIfNeeded's mark, `unsaved` when it marked: pure, so any thread may run it.
    static MarkedPayload _releaseMarked(Json payload, const std::string& identity,
                                        std::optional<bool> sameIdentity);
    static Json _compactFundForStorage(const Json& entry);
    QCoro::Task<> _completePendingGlobalPayloadClear();
    QCoro::Task<> _completePendingPayloadDeletion(std::string userId);
    void _markPayloadDeletionPending(std::string_view userId);
    void _clearPayloadDeletionPending(std::string_view userId);
    // Moves every cached user's legacy key-value copy into the database; a user whose move fails
    // keeps the copy for the next start.
    QCoro::Task<> _migrateScopedPayloadsToDatabase();
    // Marks in place: the payload is taken whole and handed back (a copy of every trade and
    // holding cost a full payload's worth of allocations per start).
    static MarkedPayload
    _markFundFieldsPendingRefresh(Json payload, bool onlyUnmarkedRelease = false,
                                  const std::optional<std::string>& releaseIdentity = {});
    static bool _shouldMarkTradingDayRefresh(const ChinaWallTime& time);
    // Trimmed; an empty text removes the key.
    void _saveRememberedField(std::string_view key, std::string_view text);
    std::string _loadRememberedField(std::string_view key) const;
    void _reshapeStoredPayloads();
    void _writeFallbackIntents(const std::string& key, const std::vector<Json>& records);
    void _scheduleSavePayloadHistories(SharedValue<Json> payload);

    KeyValueStore& store_;
    Clock& clock_;
    AppCacheDatabase database_;
    const FundSequenceCacheService historyCache_;
    const RankingCacheService rankingCache_;
    // Last member: ended first, so a database reply that comes after the service has gone never
    // resumes into it.
    LifeFlag life_;
};

} // namespace varnelo
