/*
 * Checks the small records that the cache service keeps as texts, numbers and lists in a key-value
 * store: the user list, sync times, refresh ledger, day and release markers, device id, remembered
 * login fields, update data and sync fallback intents. Keys are scoped by appending the trimmed
 * user id, and a user's writes also enter that user in the list of cached users. Many tests write
 * through the service and then read the raw store, or plant a raw value and read it through the
 * service, so the stored format is fixed here as well. Ledger saves and intent changes are tasks,
 * and they must take effect in the order of the calls even when they overlap.
 */
#include "core/async/run_task.h"
#include "core/errors/app_exception.h"
#include "core/json/json_text.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/refresh/fund_refresh_ledger.h"
#include "support/fake_clock.h"
#include "support/fake_key_value_store.h"
#include "support/json_literal.h"
#include "support/pending_task.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <set>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

using Keys = std::vector<std::string>;

// Gives each test a fresh in-memory store and a clock fixed at 07:30 UTC on 10 May 2024. The
// members stand in the order of their use: the service is built from the other three, so it has to
// be declared last and is destroyed first.
class LocalCacheRecords : public ::testing::Test {
protected:
    FakeClock clock_{utcInstant(2024, 5, 10, 7, 30)};
    FakeKeyValueStore store_;
    // Never opened: these records live in the key-value store.
    AppCacheDatabase database_{clock_};
    LocalCacheService service_{store_, clock_, database_};

    // A list that was never written reads as an empty one, so tests can compare without checking
    // for the key.
    Keys cachedUsers() const { return store_.getStringList("varnelo_cached_user_ids").value_or(Keys{}); }
};

} // namespace

TEST(LocalCacheKeys, ScopedKeysCarryTheTrimmedUserId) {
    const struct {
        const char* userId;
        const char* key;
    } cases[] = {
        {"", "varnelo_last_sync_at"},        {" \u3000 ", "varnelo_last_sync_at"},
        {"u1", "varnelo_last_sync_at_u1"},   {"  u1\t", "varnelo_last_sync_at_u1"},
        {"a b", "varnelo_last_sync_at_a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userId);
        EXPECT_EQ(LocalCacheService::scopedKey(LocalCacheService::kLastSyncAtKey, c.userId), c.key);
    }
}

TEST_F(LocalCacheRecords, TheUserListKeepsTheLast100InFirstSeenOrder) {
    for (int i = 1; i <= 100; ++i) {
        service_.rememberUser("user-" + std::to_string(i));
    }
    // The padded id counts as user-1, who is already listed, and a blank id is ignored, so the
    // list stays at 100 entries.
    service_.rememberUser(" user-1 ");
    service_.rememberUser("");
    EXPECT_EQ(cachedUsers().size(), 100u);
    EXPECT_EQ(cachedUsers().front(), "user-1"); // already listed: the list keeps its order

    // The 101st user pushes out the oldest entry. That is user-1, because being remembered again
    // did not move it to the end.
    service_.rememberUser("user-101");
    const Keys users = cachedUsers();
    ASSERT_EQ(users.size(), 100u);
    EXPECT_EQ(users.front(), "user-2");
    EXPECT_EQ(users.back(), "user-101");
}

TEST_F(LocalCacheRecords, BlankUsersWriteNoLedgerOrAvatar) {
    // Without this guard the values would land under the bare key, which belongs to no account.
    for (const char* blank : {"", "  "}) {
        SCOPED_TRACE(blank);
        runTask(service_.saveFundRefreshLedger(FundRefreshLedger::fromJson(json(R"({"161725":{}})")), blank));
        service_.saveAvatarIndex(3, blank);
    }
    EXPECT_EQ(store_.writeCount(), 0);
    // Answered without reading the store.
    store_.failReads();
    // The store fails on reads at this point, so a lookup that touched it could not answer
    // quietly.
    EXPECT_EQ(service_.loadAvatarIndex(" "), std::nullopt);
    store_.heal();

    // Saving an avatar also registers the trimmed user, as the list at the end shows; the blank
    // saves and the lookup for u2 did not.
    service_.saveAvatarIndex(3, " u1 ");
    EXPECT_EQ(store_.getInt("varnelo_avatar_index_u1"), 3);
    EXPECT_EQ(service_.loadAvatarIndex("u1"), 3);
    EXPECT_EQ(service_.loadAvatarIndex("u2"), std::nullopt);
    EXPECT_EQ(cachedUsers(), Keys{"u1"});
}

TEST_F(LocalCacheRecords, SyncMetaWritesOnlyWhatIsGiven) {
    // Just the message is given, so neither of the two time keys may appear; the user is
    // registered before the message is written.
    service_.saveSyncMeta(std::nullopt, std::nullopt, std::string("同步完成"), " u1 ");
    EXPECT_EQ(store_.keys(), (Keys{"varnelo_cached_user_ids", "varnelo_last_sync_message_u1"}));

    const Instant refreshed = utcInstant(2024, 5, 10, 7, 31, 2, 5000);
    const Instant synced = utcInstant(2024, 5, 10, 7, 30);
    // The null message means "leave as it is", not "remove": the text saved above is still there
    // afterwards. Removal has its own call, clearSyncMessage().
    service_.saveSyncMeta(refreshed, synced, std::nullopt, "u1");
    const SyncMeta meta = service_.loadSyncMeta("u1");
    EXPECT_EQ(meta.lastRefreshAt, refreshed);
    EXPECT_EQ(meta.lastSyncAt, synced);
    EXPECT_EQ(meta.lastSyncMessage, "同步完成");
    EXPECT_EQ(store_.getString("varnelo_last_sync_at_u1"), "2024-05-10T07:30:00.000Z");

    // The anonymous user reads the bare keys; unreadable times read as none.
    store_.setString("varnelo_last_sync_at", "yesterday");
    // A stored offset is honoured: 08:00 at +08:00 is 00:00 UTC.
    store_.setString("varnelo_last_refresh_at", "2024-05-10T08:00:00+08:00");
    const SyncMeta anonymous = service_.loadSyncMeta();
    EXPECT_EQ(anonymous.lastSyncAt, std::nullopt);
    EXPECT_EQ(anonymous.lastRefreshAt, utcInstant(2024, 5, 10, 0, 0));
    EXPECT_EQ(anonymous.lastSyncMessage, std::nullopt);

    service_.clearSyncMessage("u1");
    EXPECT_EQ(service_.loadSyncMeta("u1").lastSyncMessage, std::nullopt);
}

TEST_F(LocalCacheRecords, TheLedgerReadsBackOrEmpty) {
    const FundRefreshLedger ledger = FundRefreshLedger::fromJson(json(
        R"({"161725":{"policyKey":"2,3","valuationTargetDate":"2024-05-10","valuationStatus":"verified"}})"));
    runTask(service_.saveFundRefreshLedger(ledger, "u1"));
    // The user id is trimmed on load just as on save, so a padded id finds the same ledger.
    EXPECT_EQ(service_.loadFundRefreshLedger(" u1"), ledger);
    EXPECT_EQ(cachedUsers(), Keys{"u1"});

    // Saves encoded side by side still land in call order: a big older ledger never lands last.
    FundRefreshLedger older;
    std::vector<std::string> codes;
    // The codes 100000 to 102999 make the older ledger far slower to encode than the newer one
    // with its single code.
    for (int i = 0; i < 3000; ++i) {
        codes.push_back(std::to_string(100000 + i));
    }
    older.markPending(codes);
    FundRefreshLedger newer;
    newer.markPending({"161725"});
    PendingTask<void> first(service_.saveFundRefreshLedger(older, "u1"));
    PendingTask<void> second(service_.saveFundRefreshLedger(newer, "u1"));
    // Waiting for the second save first proves the order: by the time it is done, the first must
    // be done too. Were the saves to race, the large ledger could land last and bring back old
    // state.
    ASSERT_TRUE(second.wait());
    ASSERT_TRUE(first.isDone());
    EXPECT_EQ(service_.loadFundRefreshLedger("u1"), newer);

    // A list, broken JSON and a bare JSON string all read as an empty ledger, so a damaged record
    // costs the refresh state but never fails the load.
    for (const char* stored : {"[1,2]", "{not json", "", "\"text\""}) {
        SCOPED_TRACE(stored);
        store_.setString("varnelo_fund_refresh_ledger_u2", stored);
        EXPECT_TRUE(service_.loadFundRefreshLedger("u2").entries().empty());
    }
    EXPECT_TRUE(service_.loadFundRefreshLedger("nobody").entries().empty());
}

TEST_F(LocalCacheRecords, MarkersAreChinaDatesAndTrimmedIdentities) {
    // 16:30 UTC is already the next day in China.
    service_.saveValuationDayMarker(utcInstant(2024, 5, 10, 16, 30), "u1");
    // China is eight hours ahead of UTC, so 16:30 on 10 May is 00:30 on 11 May there. A marker
    // taken from the UTC date would be a day behind.
    EXPECT_EQ(store_.getString("varnelo_last_valuation_day_u1"), "2024-05-11");

    service_.saveReleaseRefreshIdentity(" 1.2.0+7 ", " u1 ");
    EXPECT_EQ(store_.getString("varnelo_release_refresh_identity_u1"), "1.2.0+7");
    // Both the identity and the user must be non-blank. A blank user does not fall back on the
    // bare key here, unlike the sync times.
    service_.saveReleaseRefreshIdentity(" ", "u2");
    service_.saveReleaseRefreshIdentity("1.2.0+7", " ");
    EXPECT_FALSE(store_.contains("varnelo_release_refresh_identity_u2"));
    EXPECT_FALSE(store_.contains("varnelo_release_refresh_identity"));
}

TEST_F(LocalCacheRecords, TheDeviceIdIsMadeOnceFromTimeAndSecureRandomDigits) {
    const std::string id = service_.getOrCreateDeviceId();
    // 1715326200000000 microseconds in base 36.
    EXPECT_TRUE(id.starts_with("apk_gw15z72io0")) << id;
    // The 22 characters are the ten time digits checked above and twelve random ones, which with
    // "apk_" makes 26.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^apk_[0-9a-z]{22}$")).match(QString::fromStdString(id)).hasMatch())
        << id;
    EXPECT_EQ(store_.getString("varnelo_device_id"), id);

    // Another instance over the same store gets the same id; a later clock changes nothing.
    clock_.advance(std::chrono::hours(24 * 400));
    EXPECT_EQ(LocalCacheService(store_, clock_, database_).getOrCreateDeviceId(), id);

    // A stored id is trimmed when it is returned but not written back, so the raw text keeps its
    // padding.
    store_.setString("varnelo_device_id", "  kept-id \n");
    EXPECT_EQ(service_.getOrCreateDeviceId(), "kept-id");
    EXPECT_EQ(store_.getString("varnelo_device_id"), "  kept-id \n");

    // The random part differs between installations.
    std::set<std::string> randomParts;
    // The clock stands still during the loop and each round has its own empty store, so the first
    // 14 characters are equal each time. substr(14) cuts them off and leaves the twelve random
    // digits, which must differ in all 20 ids.
    for (int i = 0; i < 20; ++i) {
        FakeKeyValueStore fresh;
        randomParts.insert(LocalCacheService(fresh, clock_, database_).getOrCreateDeviceId().substr(14));
    }
    EXPECT_EQ(randomParts.size(), 20u);
}

TEST_F(LocalCacheRecords, DeviceIdsAre26CharactersAcrossTheYears) {
    // Ten base-36 digits hold 36^9 to 36^10 - 1 microseconds, which runs from March 1973 to
    // November 2085. The first and last year lie close to those ends, so the length of 26 holds
    // across that span.
    for (const int year : {1973, 2000, 2085}) {
        SCOPED_TRACE(year);
        FakeKeyValueStore fresh;
        FakeClock clock(utcInstant(year, 6, 1));
        EXPECT_EQ(LocalCacheService(fresh, clock, database_).getOrCreateDeviceId().size(), 26u);
    }
}

TEST_F(LocalCacheRecords, RememberedFieldsMoveIntoTheFieldOfTheirShape) {
    const struct {
        const char* name;
        std::optional<std::string> username;
        std::optional<std::string> email;
        std::string loadedUsername;
        std::string loadedEmail;
    } cases[] = {
        {"both in place", "lin", "lin@example.com", "lin", "lin@example.com"},
        {"an address in the user name", "lin@example.com", std::nullopt, "", "lin@example.com"},
        {"a name in the e-mail", std::nullopt, "lin", "lin", ""},
        {"swapped", "lin@example.com", "lin", "lin", "lin@example.com"},
        {"two names", "lin", "wang", "lin", ""},
        {"blanks and a space inside", "  ", "lin @example.com", "lin @example.com", ""},
        {"no dot after the at sign", "a@b", std::nullopt, "a@b", ""},
        {"nothing", std::nullopt, std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeKeyValueStore store;
        if (c.username) {
            store.setString("varnelo_remembered_username", *c.username);
        }
        if (c.email) {
            store.setString("varnelo_remembered_email", *c.email);
        }
        LocalCacheService service(store, clock_, database_);
        // This load also repairs the store, so it has to come before the single-field loads below,
        // which show what was written back.
        const RememberedLoginFields fields = service.loadRememberedLoginFields();
        EXPECT_EQ(fields.username, c.loadedUsername);
        EXPECT_EQ(fields.email, c.loadedEmail);
        // What moved is written back; an empty field has no key.
        EXPECT_EQ(service.loadRememberedUsername(), c.loadedUsername);
        EXPECT_EQ(service.loadRememberedEmail(), c.loadedEmail);
        EXPECT_EQ(store.contains("varnelo_remembered_username"), !c.loadedUsername.empty());
        EXPECT_EQ(store.contains("varnelo_remembered_email"), !c.loadedEmail.empty());
    }

    // A save trims, and a blank value removes the key, so "nothing remembered" has one form in the
    // store.
    service_.saveRememberedEmail("  lin@example.com ");
    EXPECT_EQ(store_.getString("varnelo_remembered_email"), "lin@example.com");
    service_.saveRememberedEmail("   ");
    EXPECT_FALSE(store_.contains("varnelo_remembered_email"));
}

TEST_F(LocalCacheRecords, UpdateMetaKeepsWhatIsNotGiven) {
    service_.saveUpdateMeta(utcInstant(2024, 5, 1), std::string("1.3.0"));
    // Null means "not given": this call changes nothing, and the next one moves the check time on
    // without losing the reminded version.
    service_.saveUpdateMeta(std::nullopt, std::nullopt);
    service_.saveUpdateMeta(utcInstant(2024, 5, 2), std::nullopt);
    UpdateMeta meta = service_.loadUpdateMeta();
    EXPECT_EQ(meta.lastCheckedAt, utcInstant(2024, 5, 2));
    EXPECT_EQ(meta.remindedVersion, "1.3.0");

    // Month 13 does not parse, so the time reads as none, as if no check had been made.
    store_.setString("varnelo_update_check_at", "2024-13-01T00:00:00Z");
    EXPECT_EQ(service_.loadUpdateMeta().lastCheckedAt, std::nullopt);
}

// ---- Sync fallback intents.

namespace {

// Builds a complete intent. The userId inside it is plain data: the list it is stored in follows
// from the user argument of the call.
Json intent(const std::string& id, Json patch = Json{{"v", 1}}) {
    return Json{{"intentId", id},       {"userId", "u1"},     {"entityType", "fund"},
                {"entityId", "161725"}, {"opType", "upsert"}, {"patch", std::move(patch)}};
}

std::vector<std::string> intentIds(const std::vector<Json>& records) {
    std::vector<std::string> ids;
    for (const Json& record : records) {
        ids.push_back(record.value("intentId", ""));
    }
    return ids;
}

// A patch map whose JSON text is exactly `bytes` long: {"p":"xxx..."} has 8 bytes around the text.
Json patchOfBytes(std::size_t bytes) {
    // Needs at least 8 bytes; a smaller number would wrap around in the unsigned subtraction.
    return Json{{"p", std::string(bytes - 8, 'x')}};
}

} // namespace

TEST(SyncFallbackIntent, RecordsKeepTheKnownKeysWithFallbacks) {
    // Values are trimmed and turned into text, so 7 becomes "7". Null gives entityType its
    // fallback "config", the absent opType becomes "patch", a blank entityId stays as an empty
    // text, and unknown keys such as extra are dropped.
    EXPECT_EQ(
        LocalCacheService::compactSyncFallbackIntent(Json{
            {"intentId", " i1 "}, {"userId", 7}, {"entityType", nullptr}, {"entityId", " "}, {"extra", 1}}),
        (Json{{"intentId", "i1"},
              {"userId", "7"},
              {"entityType", "config"},
              {"entityId", ""},
              {"opType", "patch"}}));
    // A patch that is not a map is left out of the record.
    EXPECT_FALSE(LocalCacheService::compactSyncFallbackIntent(Json{{"patch", "text"}}).contains("patch"));

    // The limit of 16384 bytes is inclusive. One byte more and the patch is replaced by the flag
    // patchOmitted, while the rest of the intent is still recorded.
    const Json whole = LocalCacheService::compactSyncFallbackIntent(intent("a", patchOfBytes(16384)));
    EXPECT_EQ(whole["patch"], patchOfBytes(16384));
    EXPECT_FALSE(whole.contains("patchOmitted"));
    const Json omitted = LocalCacheService::compactSyncFallbackIntent(intent("a", patchOfBytes(16385)));
    EXPECT_EQ(omitted["patchOmitted"], true);
    EXPECT_FALSE(omitted.contains("patch"));
    // Bytes, not characters: a three-byte character at the end tips the balance.
    const auto omittedWith = [](std::size_t ascii) {
        return LocalCacheService::compactSyncFallbackIntent(
                   intent("a", Json{{"p", std::string(ascii, 'x') + "基"}}))
            .contains("patchOmitted");
    };
    // The text has 8 bytes around the value and 3 for the last character: 16373 + 11 = 16384 just
    // fits, 16374 + 11 = 16385 does not. Counted in characters, the second would be 16383 and
    // pass.
    EXPECT_FALSE(omittedWith(16373));
    EXPECT_TRUE(omittedWith(16374));
}

TEST(SyncFallbackIntent, FittingWalksFromTheNewest) {
    // Three records of 100 KiB: the third from the end crosses 256 KiB and stops the walk, so
    // the small oldest one goes too.
    const auto record = [](const std::string& id, std::size_t padding) {
        return Json{{"intentId", id}, {"pad", std::string(padding, 'x')}};
    };
    const std::vector<Json> records = {record("small", 1), record("a", 100000), record("b", 100000),
                                       record("c", 100000)};
    // The walk goes backwards, but the result comes out oldest first, like the input.
    EXPECT_EQ(intentIds(LocalCacheService::fitSyncFallbackRecords(records)), (Keys{"b", "c"}));

    // An oversized record is skipped; older ones still count.
    const std::vector<Json> withHuge = {record("old", 1), record("huge", 262145), record("new", 1)};
    EXPECT_EQ(intentIds(LocalCacheService::fitSyncFallbackRecords(withHuge)), (Keys{"old", "new"}));
    // In the corrupt list an oversized text ends the walk.
    const std::vector<std::string> texts = {"old", std::string(262145, 'x'), "new"};
    // Here the walk ends at the oversized text, so "old" goes although it is small. The intent
    // list above skips such a record and carries on.
    EXPECT_EQ(LocalCacheService::fitRawFallbackRecords(texts), Keys{"new"});
    // A text of exactly the limit is kept.
    const std::vector<std::string> atLimit = {"old", std::string(262144, 'x')};
    // The text of 262144 characters uses up the whole limit, so "old" no longer fits beside it.
    EXPECT_EQ(LocalCacheService::fitRawFallbackRecords(atLimit).size(), 1u);
}

TEST_F(LocalCacheRecords, SavingAnIntentReplacesItsIdAndKeepsTheNewest100) {
    runTask(service_.saveSyncFallbackIntent(intent("a"), "u1"));
    runTask(service_.saveSyncFallbackIntent(intent("b"), "u1"));
    // The id is compared after trimming, so this replaces the first record. The new one goes to
    // the end and counts as the newest.
    runTask(service_.saveSyncFallbackIntent(intent(" a ", Json{{"v", 2}}), " u1 "));
    std::vector<Json> stored = service_.loadSyncFallbackIntents("u1");
    EXPECT_EQ(intentIds(stored), (Keys{"b", "a"}));
    EXPECT_EQ(stored.back()["patch"], (Json{{"v", 2}}));
    EXPECT_TRUE(service_.loadSyncFallbackIntents("u2").empty());

    // With b and a already stored, 99 more make 101 records, one over the cap, and so exactly one
    // is dropped.
    for (int i = 0; i < 99; ++i) {
        runTask(service_.saveSyncFallbackIntent(intent(std::to_string(1000 + i)), "u1"));
    }
    stored = service_.loadSyncFallbackIntents("u1");
    ASSERT_EQ(stored.size(), 100u);
    EXPECT_EQ(intentIds(stored).front(), "a"); // "b" was the oldest
    EXPECT_EQ(intentIds(stored).back(), "1098");
}

TEST_F(LocalCacheRecords, CorruptIntentTextsAreSetAsideOnce) {
    // One good record, one text that is not JSON, and one that is valid JSON but not a map. Just
    // the broken text is set aside; "[1]" is skipped.
    store_.setStringList("varnelo_sync_fallback_intents_u1", {dumpJson(intent("a")), "{broken", "[1]"});
    // Loading leaves the broken text in the intent list and so meets it three times; the corrupt
    // list must still hold it once.
    for (int load = 0; load < 3; ++load) {
        EXPECT_EQ(intentIds(service_.loadSyncFallbackIntents("u1")), Keys{"a"});
    }
    EXPECT_EQ(store_.getStringList("varnelo_sync_fallback_corrupt_u1"), Keys{"{broken"});
    // The intent list keeps the texts until the next write rewrites it.
    EXPECT_EQ(store_.getStringList("varnelo_sync_fallback_intents_u1")->size(), 3u);
    runTask(service_.saveSyncFallbackIntent(intent("b"), "u1"));
    EXPECT_EQ(store_.getStringList("varnelo_sync_fallback_intents_u1"),
              (Keys{dumpJson(intent("a")), dumpJson(intent("b"))}));
}

TEST_F(LocalCacheRecords, RemovingComparesTheTrimmedIdAndDropsAnEmptyList) {
    runTask(service_.saveSyncFallbackIntent(intent("a"), "u1"));
    runTask(service_.saveSyncFallbackIntent(intent("b"), "u1"));

    // Stored ids are trimmed, so a padded id must still match.
    runTask(service_.removeSyncFallbackIntent("  a ", "u1"));
    EXPECT_EQ(intentIds(service_.loadSyncFallbackIntents("u1")), Keys{"b"});

    const auto before = store_.getStringList("varnelo_sync_fallback_intents_u1");
    // An unknown id leaves the stored list as it was.
    runTask(service_.removeSyncFallbackIntent("missing", "u1"));
    EXPECT_EQ(store_.getStringList("varnelo_sync_fallback_intents_u1"), before);

    // Removing the last intent deletes the key instead of storing an empty list.
    runTask(service_.removeSyncFallbackIntent("b", "u1"));
    EXPECT_FALSE(store_.contains("varnelo_sync_fallback_intents_u1"));
}

TEST_F(LocalCacheRecords, AFailedIntentWriteFailsOnlyItsCaller) {
    store_.failWrites("磁盘已满");
    EXPECT_THROW(runTask(service_.saveSyncFallbackIntent(intent("a"), "u1")), AppException);
    store_.heal();
    // Writes are queued one after another, and a failure must not break the queue for the next
    // one. The failed intent a is not carried along: just b is stored.
    runTask(service_.saveSyncFallbackIntent(intent("b"), "u1"));
    EXPECT_EQ(intentIds(service_.loadSyncFallbackIntents("u1")), Keys{"b"});
}

TEST_F(LocalCacheRecords, IntentWritesOfSeveralInstancesAllLand) {
    LocalCacheService other(store_, clock_, database_);
    // The four calls overlap and come from two instances, yet each reads the list, changes it and
    // writes it back. They must therefore share one queue: a is added, b is added, a is removed, c
    // is added. Without it, one instance could overwrite what the other had just written, or the
    // removal could run before a exists.
    auto first = service_.saveSyncFallbackIntent(intent("a"), "u1");
    auto second = other.saveSyncFallbackIntent(intent("b"), "u1");
    auto third = service_.removeSyncFallbackIntent("a", "u1");
    auto fourth = other.saveSyncFallbackIntent(intent("c"), "u1");
    runTask(std::move(first));
    runTask(std::move(second));
    runTask(std::move(third));
    runTask(std::move(fourth));
    EXPECT_EQ(intentIds(service_.loadSyncFallbackIntents("u1")), (Keys{"b", "c"}));
}
