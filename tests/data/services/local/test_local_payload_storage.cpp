/*
 * Checks how the business payload is stored and restored. A signed-in user's payload goes into a
 * database row with its history rows in a table of their own, written after the save has ended;
 * the anonymous payload stays in the key-value store under a size budget. A load first finishes
 * pending deletions, then reads the database, and turns to a legacy key-value copy when there is
 * no row. Further tests cover trimming, the start-up migrations, the marks that make funds refresh
 * after a release or on a new trading day, and the ranking cache. Database work runs on a worker
 * thread, so several tests hold that worker to fix the order of events.
 */
#include "data/services/local/cache_database_fixture.h"

#include "core/errors/app_exception.h"
#include "core/json/json_text.h"
#include "core/storage/key_value_store.h"
#include "data/services/local/local_cache_service.h"
#include "support/china_instant.h"
#include "support/fake_key_value_store.h"
#include "support/json_literal.h"
#include "support/log_capture.h"
#include "support/pending_task.h"

#include <QSemaphore>
#include <QThread>

#include <limits>

using namespace varnelo;
using namespace varnelo::testing;

namespace {

using Keys = std::vector<std::string>;

// The dates come from dayKey(i), so rows of one list do not collide in the history table, which
// holds one row for a fund and date.
Json storedHistoryRows(int count) {
    Json rows = Json::array();
    for (int i = 0; i < count; ++i) {
        rows.push_back(Json{{"date", dayKey(i)}, {"nav", 1.0 + i / 100.0}});
    }
    return rows;
}

// A flat fund entry whose history carries rows and a display cache.
Json flatFund(const std::string& code, int rows = 3) {
    // The five history keys take different ways: latest and previous stay in the payload, allRows
    // moves to the history table on a signed-in save, and previewRows and chartRows are dropped as
    // display data.
    return Json{{"code", code},
                {"name", "基金" + code},
                {"gsz", 1.25},
                {"history",
                 {{"latest", {{"nav", 1.2}}},
                  {"previous", {{"nav", 1.1}}},
                  {"allRows", storedHistoryRows(rows)},
                  {"previewRows", Json::array({1, 2})},
                  {"chartRows", Json::array({3})}}}};
}

Json payloadWith(Json funds) {
    return Json{{"funds", std::move(funds)}, {"watchCodes", Json::array({"161725"})}};
}

// Runs a task and returns the message of its exception, or a fixed marker if it succeeds, so a
// test can compare failures as text. A task can be awaited once and not copied, hence the move.
template <typename T>
std::string failureOf(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no failure>";
}

// Refuses any write of the anonymous payload key whose text is longer than `limit` bytes.
class SizeLimitedStore final : public JsonMapKeyValueStore {
public:
    // The default lets every write through; a test lowers it between saves.
    std::size_t limit = SIZE_MAX;

protected:
    // Receives the whole map at each write, whichever key changed. The check looks at the one
    // payload key and lets a map without it pass.
    void persist(const Json& values) override {
        const Json& payload = jsonField(values, "varnelo_local_payload");
        if (payload.is_string() && payload.get<std::string>().size() > limit) {
            throw AppException("磁盘空间不足");
        }
    }
};

// Adds a key-value store and the service to the database fixture. As members of the derived class
// they are destroyed before the clock and database they use.
class LocalPayloadStorage : public CacheDatabaseTest {
protected:
    // A save ends before its history rows are written. Waiting for those writes here keeps them
    // from running into the teardown of the database.
    void TearDown() override {
        runTask(LocalCacheService::payloadHistoryHandOffsIdle());
        CacheDatabaseTest::TearDown();
    }

    // Reads the row past the service, so a test sees what is stored and not what a load makes of
    // it. No row gives no value, which differs from a row with an empty text.
    std::optional<std::string> storedRow(const std::string& userId) {
        const auto rows =
            query("SELECT payload_json FROM user_payload_cache WHERE user_id = ?", {SqliteValue(userId)});
        if (rows.empty()) {
            return std::nullopt;
        }
        return sqliteText(rows.front().front());
    }

    // A user without a row gives JSON null, so a comparison fails cleanly instead of throwing.
    Json storedPayload(const std::string& userId) { return json(storedRow(userId).value_or("null")); }

    // Plants a text without the service's trimming or checks, and replaces a row that is already
    // there. The 'x' merely fills the last column.
    void putRow(const std::string& userId, const std::string& text) {
        exec("INSERT OR REPLACE INTO user_payload_cache VALUES (?, ?, 'x')",
             {SqliteValue(userId), SqliteValue(text)});
    }

    Json load(const std::string& userId) { return runTask(service_.loadPayload(userId)); }
    void save(const Json& payload, const std::string& userId) {
        runTask(service_.savePayload(payload, userId));
    }

    FakeKeyValueStore store_;
    LocalCacheService service_{store_, clock_, database_};
};

} // namespace

// ---- Saving and loading.

TEST_F(LocalPayloadStorage, ASignedInSaveStoresTheRowAndTheHistoryRowsApart) {
    // Both the bare key and the user's own key hold an old copy, and the save must remove both. A
    // leftover could otherwise be taken for current data later.
    store_.setString("varnelo_local_payload", "{}");
    store_.setString("varnelo_local_payload_u1", "{}");
    const Json payload = payloadWith(Json::array({flatFund("161725"), "not a fund"}));
    save(payload, " u1 ");

    // The display caches are gone for good, while allRows is missing from the row because it is
    // stored apart. An entry that is not a fund passes through as it is.
    const Json stored = storedPayload("u1");
    EXPECT_EQ(stored["funds"][0]["history"],
              (Json{{"latest", {{"nav", 1.2}}}, {"previous", {{"nav", 1.1}}}}));
    EXPECT_EQ(stored["funds"][1], "not a fund");
    EXPECT_EQ(stored["watchCodes"], payload["watchCodes"]);
    EXPECT_FALSE(store_.contains("varnelo_local_payload"));
    EXPECT_FALSE(store_.contains("varnelo_local_payload_u1"));
    EXPECT_EQ(store_.getStringList("varnelo_cached_user_ids"), Keys{"u1"});

    // The rows reach their own table on a later turn, and come back on load.
    runTask(LocalCacheService::payloadHistoryHandOffsIdle());
    EXPECT_EQ(count("fund_history_rows"), 3);
    const Json loaded = load("u1");
    // The load puts the rows from the history table back into the fund, so a caller sees one
    // payload and need not know of the split.
    EXPECT_EQ(loaded["funds"][0]["history"]["allRows"].size(), 3u);
    EXPECT_EQ(loaded["funds"][0]["history"]["latest"], payload["funds"][0]["history"]["latest"]);
}

TEST_F(LocalPayloadStorage, ASignedInSaveFailsOnlyWithTheDatabase) {
    store_.setString("varnelo_local_payload_u1", "{}");
    // Without the table the save must throw, and the legacy copy must survive: it may be removed
    // only after the row has been written.
    exec("DROP TABLE user_payload_cache");
    EXPECT_THROW(save(payloadWith(Json::array()), "u1"), SqliteError);
    EXPECT_TRUE(store_.contains("varnelo_local_payload_u1"));
    onCache([](SqliteConnection& db) { ensureCacheTables(db); });

    // Once the row is written, a failing clean-up of the key-value store is only logged.
    store_.failWrites("磁盘已满");
    // The payload is in the database by now, so reporting a failure to the caller would be wrong.
    // The old keys are cleaned up by a later call.
    const LogCapture log;
    save(payloadWith(Json::array()), "u1");
    EXPECT_TRUE(log.contains(QStringLiteral("业务 payload 已保存，但轻量注册表或旧缓存键清理失败")));
    EXPECT_TRUE(storedRow("u1").has_value());
}

TEST_F(LocalPayloadStorage, SavesOfAUserLandInCallOrder) {
    // The worker is busy with another user's row while three saves of u1 come in.
    std::optional<WorkerGate> gate(std::in_place, openCache(), "INSERT OR REPLACE INTO user_payload_cache");
    // Its write is the one that gets held, so the three saves below all queue behind it.
    PendingTask<void> other(database_.saveUserPayloadJson("u0", "{}"));
    gate->waitUntilHeld();
    PendingTask<void> older(service_.savePayload(payloadWith(Json::array({flatFund("000001")})), "u1"));
    // The one that takes longest to encode comes second.
    Json many = Json::array();
    // A thousand funds take much longer to encode than one. If saves were queued when their
    // encoding ends, this one would reach the worker after the newest.
    for (int i = 0; i < 1000; ++i) {
        many.push_back(flatFund(std::to_string(200000 + i)));
    }
    PendingTask<void> newer(service_.savePayload(payloadWith(std::move(many)), "u1"));
    // Passed as a shared value, the payload is read by the save without a copy. The last check
    // makes sure that trimming worked on something else.
    const SharedValue<Json> newestPayload(payloadWith(Json::array({flatFund("161725")})));
    PendingTask<void> newest(service_.savePayload(newestPayload, "u1"));
    gate.reset();

    // The newest save is awaited first; since order is kept, the older ones are finished once it
    // is.
    ASSERT_TRUE(newest.wait());
    ASSERT_TRUE(newer.wait());
    EXPECT_TRUE(other.isDone() && older.isDone());
    EXPECT_EQ(newer.error(), nullptr);
    const Json stored = storedPayload("u1");
    ASSERT_EQ(stored["funds"].size(), 1u) << "an older save was written over the newest";
    EXPECT_EQ(stored["funds"][0]["code"], "161725");
    EXPECT_FALSE(stored["funds"][0]["history"].contains("allRows"));
    // The caller's payload is shared, never trimmed in place.
    EXPECT_EQ(*newestPayload, payloadWith(Json::array({flatFund("161725")})));
}

TEST_F(LocalPayloadStorage, TheAnonymousPayloadFitsTheBudgetOrRetriesSmaller) {
    SizeLimitedStore store;
    LocalCacheService service(store, clock_, database_);
    const std::string big(300 * 1024, 'x');
    // Two blocks of 300 KiB: one inside the fund's raw data, one in a display cache at the top
    // level. The stages remove them one after the other, so each step can be told from the other.
    Json payload = payloadWith(Json::array(
        {Json{{"code", "161725"}, {"name", "白酒"}, {"raw", {{"code", "161725"}, {"detail", big}}}}}));
    payload["chartRows"] = big;

    // 600 KiB: dropping the fund modules is enough, the display caches stay.
    runTask(service.savePayload(payload, ""));
    Json stored = json(*store.getString("varnelo_local_payload"));
    EXPECT_FALSE(stored["funds"][0]["raw"].contains("detail"));
    EXPECT_EQ(stored["chartRows"], big);

    // A refused write is tried once more with every stage applied.
    store.limit = 100 * 1024;
    runTask(service.savePayload(payload, " "));
    stored = json(*store.getString("varnelo_local_payload"));
    EXPECT_FALSE(stored.contains("chartRows"));
    EXPECT_EQ(stored["funds"][0],
              (Json{{"code", "161725"}, {"name", "白酒"}, {"raw", {{"code", "161725"}}}}));

    // Even the smallest form is over 10 bytes, so the second attempt fails as well and the error
    // reaches the caller.
    store.limit = 10;
    EXPECT_THROW(runTask(service.savePayload(payload, "")), AppException);
    EXPECT_EQ(*store.getString("varnelo_local_payload"), dumpJson(stored)); // the last good copy stays
}

TEST_F(LocalPayloadStorage, TextsThatAreNotMapsFailOnlyWhenTheyComeFromTheDatabase) {
    // The same two texts, a list and broken JSON, are tried in both places. A bad database row
    // must fail the load, since an empty result could be saved over it; a bad anonymous text just
    // reads as an empty map.
    for (const char* text : {"[1,2]", "{broken"}) {
        SCOPED_TRACE(text);
        putRow("u1", text);
        EXPECT_EQ(failureOf(service_.loadPayload("u1")), "本地业务 payload 不是 JSON 对象");
        store_.setString("varnelo_local_payload", text);
        EXPECT_EQ(load(""), Json::object());
    }
    EXPECT_EQ(load("nobody"), Json::object());
}

// The start parses the stored text on a pool thread while its hook runs: the same load, the same
// failures, and the hook once per text parsed.
TEST_F(LocalPayloadStorage, AParseOnThePoolLoadsTheSameAndRunsTheHookMeanwhile) {
    // Counts the runs of the hook across the whole test: once for the stored row, once for the
    // broken text, once for the legacy copy, and not at all where there is nothing to parse.
    int hookCalls = 0;
    const auto loadWithHook = [this, &hookCalls](const std::string& userId) {
        return service_.loadPayload(userId, [&hookCalls] { ++hookCalls; });
    };
    save(payloadWith(Json::array({flatFund("161725"), "not a fund"})), "u1");
    runTask(LocalCacheService::payloadHistoryHandOffsIdle());
    const Json plain = load("u1");
    ASSERT_EQ(plain["funds"][0]["history"]["allRows"].size(), 3u);
    // The history rows have to be merged in on this path too, which is why the plain load is
    // checked for its three rows first.
    EXPECT_EQ(runTask(loadWithHook("u1")), plain);
    EXPECT_EQ(hookCalls, 1);

    // The hook runs although the parse fails, and the failure has the same text as without a hook.
    putRow("u2", "{broken");
    EXPECT_EQ(failureOf(loadWithHook("u2")), "本地业务 payload 不是 JSON 对象");
    EXPECT_EQ(hookCalls, 2);

    // A legacy copy is parsed the same way and still moves into the database; nothing stored: no parse.
    const Json legacy = payloadWith(Json::array({Json{{"code", "110011"}}}));
    store_.setString("varnelo_local_payload_u3", dumpJson(legacy));
    EXPECT_EQ(runTask(loadWithHook("u3")), legacy);
    EXPECT_EQ(storedPayload("u3"), legacy);
    EXPECT_EQ(runTask(loadWithHook("nobody")), Json::object());
    EXPECT_EQ(hookCalls, 3);
}

TEST_F(LocalPayloadStorage, ALegacyCopyIsUsedOnlyWhenTheDatabaseHasNoRow) {
    const Json legacy = payloadWith(Json::array({Json{{"code", "161725"}}}));
    store_.setString("varnelo_local_payload_u1", dumpJson(legacy));
    // The load has a side effect: the copy is written to the database and then removed from the
    // key-value store, so the next load finds the row.
    EXPECT_EQ(load(" u1"), legacy);
    EXPECT_EQ(storedPayload("u1"), legacy); // moved into the database
    EXPECT_FALSE(store_.contains("varnelo_local_payload_u1"));

    // A copy that cannot be read gives an empty payload but is left in place, since nothing was
    // moved.
    store_.setString("varnelo_local_payload_u2", "{broken");
    EXPECT_EQ(load("u2"), Json::object());
    EXPECT_TRUE(store_.contains("varnelo_local_payload_u2"));

    // An empty row counts as absent; a row with text wins and the legacy key goes.
    putRow("u3", "");
    store_.setString("varnelo_local_payload_u3", dumpJson(legacy));
    EXPECT_EQ(load("u3"), legacy);
    // The row differs from the legacy copy, so the result shows which of them was used. The copy
    // goes unread; kept, it could come back once the row is deleted.
    putRow("u3", R"({"newer":true})");
    store_.setString("varnelo_local_payload_u3", dumpJson(legacy));
    EXPECT_EQ(load("u3"), json(R"({"newer":true})"));
    EXPECT_FALSE(store_.contains("varnelo_local_payload_u3"));
}

TEST_F(LocalPayloadStorage, AFailedDatabaseReadFailsTheLoadEvenWithALegacyCopy) {
    // The row may be newer than the legacy copy: restoring the copy would later overwrite it.
    const std::string legacy = dumpJson(payloadWith(Json::array()));
    store_.setString("varnelo_local_payload_u1", legacy);
    // Renaming the table makes the read fail while keeping its rows. The SQLite error names the
    // table, which the next check relies on.
    exec("ALTER TABLE user_payload_cache RENAME TO user_payload_cache_away");
    EXPECT_NE(failureOf(service_.loadPayload("u1")).find("user_payload_cache"), std::string::npos);
    EXPECT_EQ(store_.getString("varnelo_local_payload_u1"), legacy);
    // A user without a legacy copy gets the failure as well. An empty map would look like a user
    // who has no data.
    EXPECT_NE(failureOf(service_.loadPayload("u2")), "<no failure>");

    // With the read working again and no row found, the legacy copy is used after all.
    exec("ALTER TABLE user_payload_cache_away RENAME TO user_payload_cache");
    EXPECT_EQ(load("u1"), json(legacy));
}

// ---- Deletions that must finish before a load.

TEST_F(LocalPayloadStorage, ClearingAUserRemovesTheRowAndTheSyncRecords) {
    save(payloadWith(Json::array()), "u1");
    // One entry for each kind of record held for a user. All but the release identity have to go
    // with the payload.
    for (const char* key :
         {"varnelo_last_sync_at_u1", "varnelo_last_refresh_at_u1", "varnelo_last_sync_message_u1",
          "varnelo_last_valuation_day_u1", "varnelo_fund_refresh_ledger_u1", "varnelo_local_payload_u1",
          "varnelo_release_refresh_identity_u1"}) {
        store_.setString(key, "x");
    }
    service_.saveAvatarIndex(2, "u1");
    runTask(service_.saveSyncFallbackIntent(Json{{"intentId", "i"}}, "u1"));

    runTask(service_.clearUserPayload(" u1 "));
    EXPECT_EQ(storedRow("u1"), std::nullopt);
    // What stays is the user list, the release identity, the avatar and the unsent intents. The
    // intents are changes that may still have to reach the server, not cached data.
    EXPECT_EQ(store_.keys(), (Keys{"varnelo_cached_user_ids", "varnelo_release_refresh_identity_u1",
                                   "varnelo_avatar_index_u1", "varnelo_sync_fallback_intents_u1"}));
    // A blank user has nothing to clear, and the call ends without an error.
    runTask(service_.clearUserPayload(" "));
}

TEST_F(LocalPayloadStorage, TheCloudHydrationRecordIsPerUserAndGoesWithTheUsersData) {
    save(payloadWith(Json::array()), "u1");
    save(payloadWith(Json::array()), "u2");
    EXPECT_FALSE(service_.hasCloudHydration("u1"));
    // 23:30 UTC is already the next day in China: the record is China wall time.
    clock_.setNow(utcInstant(2024, 5, 10, 23, 30));
    service_.saveCloudHydration(" u1 ");
    service_.saveCloudHydration("u2");
    // A blank user writes nothing, not even the bare key.
    service_.saveCloudHydration(" ");
    EXPECT_TRUE(service_.hasCloudHydration("u1"));
    EXPECT_FALSE(service_.hasCloudHydration("u3"));
    EXPECT_FALSE(service_.hasCloudHydration(" "));
    EXPECT_FALSE(store_.contains("varnelo_cloud_hydrated_at"));
    EXPECT_EQ(store_.getString("varnelo_cloud_hydrated_at_u1"), "2024-05-11T07:30:00.000Z");

    // The record has to go together with the row. Left behind, it would say that u1's cloud data
    // is present when the payload is already deleted.
    runTask(service_.clearUserPayload("u1"));
    EXPECT_FALSE(service_.hasCloudHydration("u1"));
    EXPECT_FALSE(store_.contains("varnelo_cloud_hydrated_at_u1"));
    EXPECT_EQ(storedRow("u1"), std::nullopt);
    EXPECT_TRUE(service_.hasCloudHydration("u2"));
    EXPECT_TRUE(storedRow("u2").has_value());
}

TEST_F(LocalPayloadStorage, AFailedDeletionBlocksTheUsersLoadsUntilItSucceeds) {
    save(payloadWith(Json::array({Json{{"code", "161725"}}})), "u1");
    save(payloadWith(Json::array()), "u2");
    // The trigger lets reads and inserts work and refuses deletions alone.
    exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON user_payload_cache BEGIN SELECT RAISE(ABORT, "
         "'磁盘错误'); END");

    // The failed deletion does not reach this caller. The user is entered in the pending list
    // instead, and the list survives a restart because it is in the key-value store.
    runTask(service_.clearUserPayload("u1"));
    EXPECT_EQ(store_.getStringList("varnelo_pending_payload_deletion_users"), Keys{"u1"});
    // A load first tries the deletion again. While that fails, so does the load, with the cause
    // appended to its message; otherwise the data the user had cleared would reappear.
    const std::string blocked = failureOf(service_.loadPayload("u1"));
    EXPECT_TRUE(blocked.starts_with("本地账号缓存清理尚未完成，已阻止恢复旧数据: ")) << blocked;
    EXPECT_NE(blocked.find("磁盘错误"), std::string::npos) << blocked;
    EXPECT_EQ(load("u2"), payloadWith(Json::array())); // other users load as usual

    exec("DROP TRIGGER refuse_delete");
    // The retried deletion succeeds, the row is gone, and the list of pending users is removed
    // with its last entry.
    EXPECT_EQ(load("u1"), Json::object());
    EXPECT_EQ(storedRow("u1"), std::nullopt);
    EXPECT_FALSE(store_.contains("varnelo_pending_payload_deletion_users"));
}

TEST_F(LocalPayloadStorage, APendingGlobalClearDeletesEveryRowFirst) {
    save(payloadWith(Json::array()), "u1");
    save(payloadWith(Json::array()), "u2");
    // Planted by hand, as an earlier run would leave it after a global clear that failed. The
    // entry for u3 is there to show that the global clear settles the single deletions too.
    store_.setBool("varnelo_pending_clear_all_payloads", true);
    store_.setStringList("varnelo_pending_payload_deletion_users", {"u3"});

    exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON user_payload_cache BEGIN SELECT RAISE(ABORT, "
         "'磁盘错误'); END");
    // The global clear blocks every load, the anonymous one included, although that one does not
    // read the table.
    const std::string blocked = failureOf(service_.loadPayload(""));
    EXPECT_TRUE(blocked.starts_with("本地全量缓存清理尚未完成，已阻止恢复旧数据: ")) << blocked;
    EXPECT_NE(blocked.find("磁盘错误"), std::string::npos) << blocked;
    EXPECT_EQ(count("user_payload_cache"), 2);

    exec("DROP TRIGGER refuse_delete");
    // Any user's load finishes the clear for all: both rows go, and both keys with them.
    EXPECT_EQ(load("u2"), Json::object());
    EXPECT_EQ(count("user_payload_cache"), 0);
    EXPECT_FALSE(store_.contains("varnelo_pending_clear_all_payloads"));
    EXPECT_FALSE(store_.contains("varnelo_pending_payload_deletion_users"));
}

// ---- Trimming and the budget stages.

TEST(PayloadStorageShape, TrimmingDropsTheHistoryDisplayCachesInBothPlaces) {
    // The history can sit directly in the fund or below its raw map, and trimming must reach both
    // places. The 7 is no fund and has to pass unchanged.
    const Json nested = {{"code", "161725"}, {"raw", {{"history", flatFund("161725")["history"]}}}};
    const Json payload = payloadWith(Json::array({flatFund("161725"), nested, 7}));
    const Json kept = LocalCacheService::preparePayloadForStorage(payload);
    EXPECT_EQ(kept["funds"][0]["history"]["allRows"].size(), 3u);
    EXPECT_FALSE(kept["funds"][0]["history"].contains("previewRows"));
    EXPECT_FALSE(kept["funds"][1]["raw"]["history"].contains("chartRows"));
    EXPECT_EQ(kept["funds"][2], 7);

    // The second argument also takes out allRows, as needed for a row in the database, whose
    // history is stored apart.
    const Json stripped = LocalCacheService::preparePayloadForStorage(payload, true);
    EXPECT_FALSE(stripped["funds"][0]["history"].contains("allRows"));
    EXPECT_FALSE(stripped["funds"][1]["raw"]["history"].contains("allRows"));
    EXPECT_EQ(payload["funds"][0]["history"].size(), 5u); // the caller's map is untouched
}

TEST(PayloadStorageShape, TheStoredTextIsTheTrimmedPayloadsText) {
    // The quote, backslash and line break in the rating need escaping in the encoded text.
    const Json nested = {{"code", "161725"},
                         {"raw", {{"history", flatFund("161725")["history"]}, {"rating", "五星\"\\\n"}}}};
    // Values where two encoders could easily differ: very large and small numbers, the largest
    // unsigned 64-bit integer, a double without a fraction, NaN, bytes that are not valid UTF-8,
    // and empty containers.
    const Json odd = {{"code", "000001"},
                      {"numbers", Json::array({1e22, 1e-7, 0.1, -3, 18446744073709551615ULL, 2.0,
                                               std::numeric_limits<double>::quiet_NaN()})},
                      {"broken", std::string("a\xff\xfe")},
                      {"empty", {{"list", Json::array()}, {"map", Json::object()}}}};
    const Json rich = {{"version", 3},
                       {"funds", Json::array({flatFund("110011", 4), nested, 7, nullptr, odd})},
                       {"watchCodes", Json::array({"161725", "000001"})},
                       {"transactions", {{"161725", Json::array({{{"id", "t1"}, {"amount", 1000.5}}})}}}};
    const struct {
        const char* name;
        Json payload;
    } cases[] = {
        {"funds among other keys", rich},
        {"no funds", Json{{"watchCodes", Json::array()}, {"note", "备注"}}},
        {"funds not a list", Json{{"funds", {{"161725", flatFund("161725")}}}, {"tags", Json::array()}}},
        {"an empty list", payloadWith(Json::array())},
        {"not a map", Json::array({flatFund("161725")})},
    };
    for (const auto& row : cases) {
        for (const bool strip : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (strip ? ", rows stripped" : ""));
            // The encoder must give byte for byte what trimming first and encoding afterwards
            // would give, so that either way may be used. This holds for payloads without a funds
            // list too.
            EXPECT_EQ(LocalCacheService::encodePayloadForStorage(row.payload, strip),
                      dumpJson(LocalCacheService::preparePayloadForStorage(row.payload, strip)));
        }
    }
}

TEST(PayloadStorageShape, TheStagesStopAtTheFirstThatFits) {
    const std::string big(300 * 1024, 'x');
    // Its rating is the large part. Stage 1 removes it from raw but keeps code and history there,
    // and leaves extra alone; stage 3 also removes extra and pagesData and shortens the rows.
    const Json nestedFund = {
        {"code", "161725"},
        {"name", "白酒"},
        {"extra", 1},
        {"raw",
         {{"code", "161725"},
          {"rating", big},
          {"history", {{"latest", 1}, {"allRows", storedHistoryRows(5)}, {"pagesData", 1}}}}}};
    const struct {
        const char* name;
        Json payload;
        bool aggressive;
        Json expected;
    } cases[] = {
        {"within the budget nothing changes", payloadWith(Json::array({nestedFund})), false,
         payloadWith(Json::array({nestedFund}))},
        {"stage 1 keeps the display caches",
         Json{{"funds", Json::array({nestedFund})}, {"chartRows", big}, {"rankingRows", 1}}, false,
         Json{{"funds",
               Json::array({Json{
                   {"code", "161725"},
                   {"name", "白酒"},
                   {"extra", 1},
                   {"raw",
                    {{"code", "161725"},
                     {"history", {{"latest", 1}, {"allRows", storedHistoryRows(5)}, {"pagesData", 1}}}}}}})},
              {"chartRows", big},
              {"rankingRows", 1}}},
        {"stage 2 when the caches are what is big",
         Json{{"funds", Json::array({"plain"})}, {"previewRows", big}, {"marketRows", big}, {"memo", 1}},
         false, Json{{"funds", Json::array({"plain"})}, {"memo", 1}}},
        {"funds that are not a list pass stages 1 and 3",
         Json{{"funds", {{"a", 1}}}, {"dailySnapshots", 1}, {"memo", 1}}, true,
         Json{{"funds", {{"a", 1}}}, {"memo", 1}}},
        {"stage 3 reduces every fund",
         Json{{"funds", Json::array({"plain", Json{{"code", "1"}, {"gsz", 1}}, nestedFund})}}, true,
         Json{
             {"funds",
              Json::array(
                  {Json::object(), Json{{"code", "1"}, {"name", nullptr}},
                   Json{{"code", "161725"},
                        {"name", "白酒"},
                        {"raw",
                         {{"code", "161725"},
                          {"history",
                           {{"latest", 1}, {"previous", nullptr}, {"allRows", storedHistoryRows(2)}}}}}}})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json fitted = LocalCacheService::fitPayloadToStorageBudget(c.payload, c.aggressive);
        EXPECT_EQ(fitted, c.expected);
        // The last stage has nothing left to remove, so an aggressive result is not promised to
        // fit; the other cases must.
        EXPECT_TRUE(c.aggressive ||
                    LocalCacheService::encodedBytes(fitted) <= LocalCacheService::kPayloadStorageBudget);
    }
    // The text around the character takes 8 bytes and the character itself 3, which gives 11.
    EXPECT_EQ(LocalCacheService::encodedBytes(Json{{"a", "基"}}), 11u); // bytes of UTF-8
}

// ---- Start-up migrations.

TEST_F(LocalPayloadStorage, StartUpMovesLegacyCopiesAndReshapesOnce) {
    store_.setString("varnelo_ranking_cache", R"({"A":{"pages":{"1":{"rows":[1]}}},"B":5})");
    // The user list tells the migration whose keys to look for. The padded id must be trimmed to
    // find u3's key, and the blank one must not lead to the bare key.
    store_.setStringList("varnelo_cached_user_ids", {"u1", "u2", " u3 ", " "});
    const Json legacy = payloadWith(Json::array({flatFund("161725")}));
    store_.setString("varnelo_local_payload_u1", dumpJson(legacy));
    // u2 has both a row and a legacy copy. The row wins, and the copy is dropped without being
    // merged.
    putRow("u2", R"({"db":true})");
    store_.setString("varnelo_local_payload_u2", dumpJson(legacy));
    store_.setString("varnelo_local_payload_u3", "[1]");
    store_.setString("varnelo_local_payload", dumpJson(legacy));

    runTask(service_.clearLegacyFundCacheIfNeeded());

    // Each round moves to an entry of its own; B is not a map, so it is left out and does not hold
    // up the move.
    EXPECT_EQ(runTask(service_.loadRankingCacheEntry("A")), json(R"({"pages":{"1":{"rows":[1]}}})"));
    EXPECT_EQ(runTask(service_.loadRankingCacheEntry("B")), std::nullopt);
    // The moved payload is stored without its history rows, as in a normal signed-in save.
    EXPECT_EQ(storedPayload("u1"), LocalCacheService::preparePayloadForStorage(legacy, true));
    EXPECT_EQ(storedPayload("u2"), json(R"({"db":true})"));
    // The anonymous copy keeps its rows and loses its display caches; what is not a map goes.
    EXPECT_EQ(json(*store_.getString("varnelo_local_payload")),
              LocalCacheService::preparePayloadForStorage(legacy));
    EXPECT_EQ(store_.keys(),
              (Keys{"varnelo_cached_user_ids", "varnelo_local_payload", "varnelo_cache_reset_version"}));
    // This text marks the reshape as done. While it matches, a start skips the reshape of the
    // anonymous payload.
    EXPECT_EQ(store_.getString("varnelo_cache_reset_version"), "2026-06-cache-restore-realtime-v4");

    // A later start only moves what is new.
    store_.setString("varnelo_local_payload", dumpJson(legacy));
    store_.setString("varnelo_ranking_cache", R"({"C":{}})");
    runTask(service_.clearLegacyFundCacheIfNeeded());
    // The display caches are still in the text, which shows that the reshape did not run a second
    // time; the ranking cache is moved regardless of the marker.
    EXPECT_EQ(json(*store_.getString("varnelo_local_payload")), legacy);
    EXPECT_FALSE(store_.contains("varnelo_ranking_cache"));
    EXPECT_EQ(runTask(service_.loadRankingCacheEntry("C")), Json::object());
}

TEST_F(LocalPayloadStorage, TheMovesSwallowTheirFailuresAndKeepTheirSources) {
    // With the marker already set the reshape is skipped, so the two moves are all that can fail
    // here.
    store_.setString("varnelo_cache_reset_version", "2026-06-cache-restore-realtime-v4");
    store_.setString("varnelo_ranking_cache", R"({"A":{}})");
    store_.setStringList("varnelo_cached_user_ids", {"u1"});
    store_.setString("varnelo_local_payload_u1", "{}");
    exec("DROP TABLE ranking_cache");
    exec("DROP TABLE user_payload_cache");

    const LogCapture log;
    // Both moves fail on their dropped tables, yet the start goes on. The first failure must not
    // prevent the second move either, as the two log lines show.
    runTask(service_.clearLegacyFundCacheIfNeeded());
    EXPECT_TRUE(store_.contains("varnelo_ranking_cache"));
    EXPECT_TRUE(store_.contains("varnelo_local_payload_u1"));
    EXPECT_TRUE(log.contains(QStringLiteral("旧版估值排行缓存迁移失败")));
    EXPECT_TRUE(log.contains(QStringLiteral("旧版账号业务缓存迁移失败")));

    // A legacy ranking cache that is not a map stays.
    store_.setString("varnelo_ranking_cache", "[1]");
    runTask(service_.migrateLegacyRankingCache());
    EXPECT_EQ(store_.getString("varnelo_ranking_cache"), "[1]");
}

namespace {

// A round whose JSON text is one character over the ranking cache's size limit.
Json oversizedRound() {
    // {"blob":"…"} is 11 characters around the blob.
    return Json{{"blob", std::string(static_cast<std::size_t>(kRankingCacheMaxChars) - 11 + 1, 'x')}};
}

} // namespace

TEST_F(LocalPayloadStorage, ALegacyRankingCacheStaysUntilEveryRoundIsStored) {
    Json legacy = Json::object();
    legacy["A"] = Json{{"n", 1}};
    // The refused round sits between two good ones, so the test sees that the move goes on after
    // it.
    legacy["B"] = oversizedRound();
    legacy["C"] = Json{{"n", 3}};
    const std::string text = dumpJson(legacy);
    store_.setString("varnelo_ranking_cache", text);

    const LogCapture log;
    runTask(service_.migrateLegacyRankingCache());
    // Compared with == inside EXPECT_TRUE, so a mismatch does not print the two very long texts.
    EXPECT_TRUE(store_.getString("varnelo_ranking_cache") == text); // else round B would be lost
    EXPECT_TRUE(log.contains(QStringLiteral("旧版估值排行缓存有轮次未能保存，保留待下次启动：B")));
    EXPECT_EQ(runTask(service_.loadRankingCacheEntry("A")), (Json{{"n", 1}}));
    EXPECT_EQ(runTask(service_.loadRankingCacheEntry("B")), std::nullopt);
    EXPECT_EQ(runTask(service_.loadRankingCacheEntry("C")), (Json{{"n", 3}}));

    // Without the refused round the next start finishes the move.
    legacy.erase("B");
    store_.setString("varnelo_ranking_cache", dumpJson(legacy));
    runTask(service_.migrateLegacyRankingCache());
    EXPECT_FALSE(store_.contains("varnelo_ranking_cache"));
}

TEST_F(LocalPayloadStorage, ARefusedRankingRoundReachesTheCaller) {
    // The result tells whether the round was stored. A refusal gives false and a log line instead
    // of an exception, and leaves the earlier round in place.
    EXPECT_TRUE(runTask(service_.saveRankingCacheEntry("round", Json{{"n", 1}})));
    const LogCapture log;
    EXPECT_FALSE(runTask(service_.saveRankingCacheEntry("round", oversizedRound())));
    EXPECT_TRUE(log.contains(QStringLiteral("估值排行缓存过大")));
    EXPECT_EQ(runTask(service_.loadRankingCacheEntry("round")), (Json{{"n", 1}}));
}

TEST_F(LocalPayloadStorage, ARefusedReshapeKeepsThePayloadAndTriesAgainNextStart) {
    const std::string text = dumpJson(payloadWith(Json::array({flatFund("161725")})));
    store_.setString("varnelo_local_payload", text);
    store_.failWrites("磁盘已满");
    // Unlike the two moves, a failing reshape is passed on to the caller. The marker is written
    // after the payload, so it is absent here and the next start tries again.
    EXPECT_EQ(failureOf(service_.clearLegacyFundCacheIfNeeded()), "磁盘已满");
    EXPECT_EQ(store_.getString("varnelo_local_payload"), text);
    EXPECT_FALSE(store_.contains("varnelo_cache_reset_version"));

    store_.heal();
    runTask(service_.clearLegacyFundCacheIfNeeded());
    EXPECT_NE(store_.getString("varnelo_local_payload"), text);
    EXPECT_TRUE(store_.contains("varnelo_cache_reset_version"));
}

// ---- Refresh markers.

namespace {

constexpr const char* kIdentity = "1.2.0+7";

// A fund whose estimate was verified at close today and whose official NAV is complete.
Json completedFund(const std::string& code) {
    // The estimate time, the official NAV date and the verified date all name 10 May. The release
    // tests change one value at a time to break the proof.
    return Json{{"code", code},
                {"name", "已完成"},
                {"gsz", 1.23},
                {"gszzl", 0.5},
                {"gztime", "2024-05-10 15:00"},
                {"dwjz", 1.2},
                {"jzrq", "2024-05-10"},
                {"zzl", 0.4},
                {"lastNav", 1.19},
                {"valuationPendingRefresh", false},
                {"realNavPendingRefresh", false},
                {"closeValuationVerifiedDate", "2024-05-10"},
                {"closeValuationFinalizationMethod", "window_closed"},
                {"closeValuationPolicyVersion", 2},
                {"closeValuationSourceId", 1}};
}

// Carries no proof of a verified estimate and no official NAV, so it can never be reused.
Json plainFund(const std::string& code) {
    return Json{{"code", code}, {"name", "普通"}, {"gsz", 1.0}};
}

// Gives a fund the form expected after marking. A release stamps its identity as well; the daily
// mark does not, hence the optional argument.
Json pendingMarked(Json fund, const std::optional<std::string>& identity) {
    fund["valuationPendingRefresh"] = true;
    fund["realNavPendingRefresh"] = true;
    if (identity) {
        fund["releaseRefreshIdentity"] = *identity;
    }
    return fund;
}

} // namespace

TEST(ReleaseReuse, OnlyAFundVerifiedOnItsOwnEstimateDateWithACompleteNavIsReused) {
    const struct {
        const char* name;
        const char* key;
        Json value;
    } spoilers[] = {
        {"valuation pending", "valuationPendingRefresh", true},
        {"official NAV pending", "realNavPendingRefresh", true},
        {"evidence of old rules", "closeValuationPolicyVersion", 1},
        {"evidence of another source", "closeValuationSourceId", 2},
        {"estimate of another day", "gztime", "2024-05-09 15:00"},
        {"estimate time unreadable", "gztime", "15:00"},
        {"NAV date unreadable", "jzrq", "soon"},
        {"NAV incomplete", "dwjz", 0},
    };
    // The base fund has to pass first, or the refusals below would prove nothing. No clock is
    // involved: the verified date is held against the fund's own estimate date.
    EXPECT_TRUE(LocalCacheService::canReuseCompletedFundOnRelease(completedFund("110011")));
    for (const auto& spoiler : spoilers) {
        SCOPED_TRACE(spoiler.name);
        Json fund = completedFund("110011");
        fund[spoiler.key] = spoiler.value;
        EXPECT_FALSE(LocalCacheService::canReuseCompletedFundOnRelease(fund));
    }
}

TEST_F(LocalPayloadStorage, ANewReleaseMarksEveryFundItCannotReuse) {
    const Json payload = payloadWith(Json::array({plainFund("161725"), completedFund("110011"), "x"}));
    // The final false asks for marking without saving. The identity is padded to show that the
    // trimmed form is stamped.
    const MarkedPayload marked =
        runTask(service_.markReleaseRefreshIfNeeded(payload, " 1.2.0+7 ", "u1", false));
    EXPECT_TRUE(marked.changed);
    // The completed fund gets the stamp but no pending flags, so it is not fetched again. Even so,
    // the payload has changed.
    Json stamped = completedFund("110011");
    stamped["releaseRefreshIdentity"] = kIdentity;
    EXPECT_EQ(marked.payload["funds"],
              Json::array({pendingMarked(plainFund("161725"), kIdentity), stamped, "x"}));
    EXPECT_FALSE(store_.contains("varnelo_release_refresh_identity_u1")); // the caller saves it

    // With the identity already stored, only a fund added since is marked.
    service_.saveReleaseRefreshIdentity(kIdentity, "u1");
    // The stamps tell which funds have been through this release: the two stamped ones are left
    // alone and the new fund is marked.
    Json grown = marked.payload;
    grown["funds"].push_back(plainFund("000051"));
    const MarkedPayload again = runTask(service_.markReleaseRefreshIfNeeded(grown, kIdentity, "u1", false));
    EXPECT_TRUE(again.changed);
    Json expected = marked.payload["funds"];
    expected.push_back(pendingMarked(plainFund("000051"), kIdentity));
    EXPECT_EQ(again.payload["funds"], expected);

    // Marking twice changes nothing, so repeated starts do not ask for the same refresh over and
    // over.
    const MarkedPayload unchanged =
        runTask(service_.markReleaseRefreshIfNeeded(again.payload, kIdentity, "u1", false));
    EXPECT_FALSE(unchanged.changed);
    EXPECT_EQ(unchanged.payload, again.payload);

    for (const auto& [identity, user] : {std::pair{"", "u1"}, std::pair{kIdentity, " "}}) {
        SCOPED_TRACE(std::string(identity) + "|" + user);
        EXPECT_FALSE(runTask(service_.markReleaseRefreshIfNeeded(payload, identity, user)).changed);
    }
    // None of the calls above may have written a payload, since each passed false or had a blank
    // identity or user.
    EXPECT_EQ(count("user_payload_cache"), 0);
}

TEST_F(LocalPayloadStorage, ReleaseMarkingWithPersistenceSavesPayloadAndIdentity) {
    const Json noFunds = Json{{"watchCodes", Json::array()}};
    // The last argument defaults to saving. Without funds nothing is marked, but the payload and
    // the identity are still stored, or the next start would repeat the check.
    const MarkedPayload marked = runTask(service_.markReleaseRefreshIfNeeded(noFunds, kIdentity, "u1"));
    EXPECT_FALSE(marked.changed);
    EXPECT_EQ(marked.payload, noFunds);
    EXPECT_EQ(storedPayload("u1"), noFunds);
    EXPECT_EQ(store_.getString("varnelo_release_refresh_identity_u1"), kIdentity);

    const Json payload = payloadWith(Json::array({plainFund("161725")}));
    // The identity is already stored at this point; the fund is marked because it has no stamp of
    // its own.
    EXPECT_TRUE(runTask(service_.markReleaseRefreshIfNeeded(payload, kIdentity, "u1")).changed);
    EXPECT_EQ(storedPayload("u1")["funds"][0], pendingMarked(plainFund("161725"), kIdentity));
}

// The start's load is loadPayload and the unsaved release mark; a database row's history rows, mark
// and finish run on the database worker, anything else on the caller's thread.
TEST_F(LocalPayloadStorage, TheStartsLoadIsTheLoadAndTheUnsavedMark) {
    save(payloadWith(Json::array({flatFund("161725"), completedFund("110011")})), "row");
    runTask(LocalCacheService::payloadHistoryHandOffsIdle());
    // This user's only fund bears the stamp and the identity is stored too, so there is nothing
    // left to save.
    Json alreadyMarked = payloadWith(Json::array({flatFund("000051")}));
    alreadyMarked["funds"][0]["releaseRefreshIdentity"] = kIdentity;
    save(alreadyMarked, "marked");
    runTask(LocalCacheService::payloadHistoryHandOffsIdle());
    service_.saveReleaseRefreshIdentity(kIdentity, "marked");
    store_.setString("varnelo_local_payload_legacy",
                     dumpJson(payloadWith(Json::array({plainFund("161725")}))));
    const struct {
        const char* userId;
        const char* identity;
        bool onWorker;
        bool unsaved;
    } cases[] = {
        {"row", kIdentity, true, true},
        {"marked", kIdentity, true, false},
        {"row", " ", true, false},
        {"legacy", kIdentity, false, true},
        // Nothing stored still owes the identity's save.
        {"nobody", kIdentity, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userId + std::string("|") + c.identity);
        std::optional<MarkedPayload> finished;
        QThread* finishThread = nullptr;
        int hookCalls = 0;
        const MarkedPayload marked = runTask(service_.loadReleaseMarkedPayload(
            c.userId, c.identity, [&hookCalls] { ++hookCalls; },
            [&finished, &finishThread](MarkedPayload& each) {
                finished = each;
                finishThread = QThread::currentThread();
            }));
        // The expected result comes from the two separate calls. It is computed afterwards, when
        // the legacy copy has already moved into the database, and must still agree.
        const MarkedPayload expected =
            runTask(service_.markReleaseRefreshIfNeeded(load(c.userId), c.identity, c.userId, false));
        ASSERT_TRUE(finished.has_value());
        EXPECT_EQ(finishThread != QThread::currentThread(), c.onWorker);
        // The hook accompanies a parse, so it does not run for the user with nothing stored; the
        // finish does.
        EXPECT_EQ(hookCalls, std::string(c.userId) == "nobody" ? 0 : 1);
        // The finish sees the same result that the caller gets, with the mark already applied.
        for (const MarkedPayload* each : {&std::as_const(*finished), &marked}) {
            EXPECT_EQ(each->payload, expected.payload);
            EXPECT_EQ(each->changed, expected.changed);
            EXPECT_EQ(each->unsaved, c.unsaved);
        }
    }
    EXPECT_FALSE(store_.contains("varnelo_local_payload_legacy"));
    // The start's load leaves the identity unsaved for the caller, as unsaved reports.
    EXPECT_FALSE(store_.contains("varnelo_release_refresh_identity_row"));
}

// The finish does not wait for the hook: the start's decode runs beside the UI thread's warm-up.
TEST_F(LocalPayloadStorage, TheStartsFinishEndsWhileItsHookStillRuns) {
    save(payloadWith(Json::array({flatFund("161725")})), "u1");
    runTask(LocalCacheService::payloadHistoryHandOffsIdle());
    QSemaphore finished;
    bool finishedDuringHook = false;
    // The hook blocks until the finish releases the semaphore. If the finish waited for the hook,
    // tryAcquire() would give up after ten seconds and return false, so the test fails instead of
    // hanging.
    const MarkedPayload marked = runTask(service_.loadReleaseMarkedPayload(
        "u1", kIdentity, [&] { finishedDuringHook = finished.tryAcquire(1, 10000); },
        [&finished](MarkedPayload& each) {
            EXPECT_EQ(each.payload["funds"][0]["history"]["allRows"].size(), 3u);
            finished.release();
        }));
    EXPECT_TRUE(finishedDuringHook);
    EXPECT_TRUE(marked.unsaved);
}

// A failing finish fails the call, but only once the load has ended as loadPayload ends it.
TEST_F(LocalPayloadStorage, AFailingFinishFailsTheStartsLoadAfterItsEnd) {
    save(payloadWith(Json::array({flatFund("161725")})), "u1");
    // The row exists, so this old copy is removed at the end of a load. Its absence later shows
    // that the load was completed before the failure was reported.
    store_.setString("varnelo_local_payload_u1", "{}");
    const auto failing = [](MarkedPayload&) { throw AppException("解码失败"); };
    EXPECT_EQ(failureOf(service_.loadReleaseMarkedPayload(
                  "u1", kIdentity, [] {}, failing)),
              "解码失败");
    EXPECT_FALSE(store_.contains("varnelo_local_payload_u1"));
}

TEST_F(LocalPayloadStorage, TheValuationDayBeginsAt0915ChinaTimeOnWeekdays) {
    const Json payload = payloadWith(Json::array({plainFund("161725"), completedFund("110011")}));
    const struct {
        const char* name;
        Instant now;
        bool marks;
    } cases[] = {
        {"Monday 09:14", chinaInstant(2024, 5, 13, 9, 14, 59), false},
        {"Monday 09:15", chinaInstant(2024, 5, 13, 9, 15), true},
        {"01:20 UTC on a Tuesday", utcInstant(2024, 5, 14, 1, 20), true},
        {"Saturday noon", chinaInstant(2024, 5, 11, 12, 0), false},
        {"Sunday 23:59 China, Sunday afternoon UTC", chinaInstant(2024, 5, 12, 23, 59), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Saved anew for each case, because a case that marks also clears the ranking cache.
        runTask(service_.saveRankingCacheEntry("round", Json{{"n", 1}}));
        const MarkedPayload marked = runTask(service_.clearStaleValuationIfNeeded(payload, c.now, "u1"));
        EXPECT_EQ(marked.changed, c.marks);
        EXPECT_EQ(runTask(service_.loadRankingCacheEntry("round")).has_value(), !c.marks);
        // On a new trading day the completed fund is marked as well: its proof belongs to an
        // earlier day. A release would have reused it.
        if (c.marks) {
            EXPECT_EQ(marked.payload["funds"],
                      Json::array({pendingMarked(plainFund("161725"), std::nullopt),
                                   pendingMarked(completedFund("110011"), std::nullopt)}));
        } else {
            EXPECT_EQ(marked.payload, payload);
        }
    }

    // A day already marked is left alone; an older marker is not.
    service_.saveValuationDayMarker(chinaInstant(2024, 5, 13, 10, 0), "u1");
    EXPECT_FALSE(
        runTask(service_.clearStaleValuationIfNeeded(payload, chinaInstant(2024, 5, 13, 14, 0), " u1 "))
            .changed);
    EXPECT_TRUE(runTask(service_.clearStaleValuationIfNeeded(payload, chinaInstant(2024, 5, 14, 9, 15), "u1"))
                    .changed);

    // Without funds nothing is marked, but the ranking cache is still cleared.
    runTask(service_.saveRankingCacheEntry("round", Json{{"n", 1}}));
    const Json noFunds = Json{{"funds", Json::array()}};
    // The cached ranking belongs to the previous day whether or not there are funds, so its
    // removal does not depend on changed.
    const MarkedPayload none =
        runTask(service_.clearStaleValuationIfNeeded(noFunds, chinaInstant(2024, 5, 15, 9, 30), "u1"));
    EXPECT_FALSE(none.changed);
    EXPECT_EQ(runTask(service_.loadRankingCacheEntry("round")), std::nullopt);
}

// ---- Ranking entries.

TEST_F(LocalPayloadStorage, RankingEntriesMergeIntoWhatIsStored) {
    runTask(service_.saveRankingCacheEntry(
        "valuation:2024-05-10",
        json(
            R"({"roundCompletedAt":"2024-05-10T07:00:00.000Z","pages":{"1":{"rows":[1,2]},"2":{"rows":[3]}}})")));
    // Just what carries data replaces the stored part. The null time and the empty page 1 are
    // ignored, page 2 is not mentioned and stays, and page 3 is added, so a partial round cannot
    // wipe a fuller one.
    runTask(service_.saveRankingCacheEntry(
        "valuation:2024-05-10",
        json(R"({"roundCompletedAt":null,"pages":{"1":{"rows":[]},"3":{"rows":[4]}}})")));
    EXPECT_EQ(
        runTask(service_.loadRankingCacheEntry("valuation:2024-05-10")),
        json(
            R"({"roundCompletedAt":"2024-05-10T07:00:00.000Z","pages":{"1":{"rows":[1,2]},"2":{"rows":[3]},"3":{"rows":[4]}}})"));
    runTask(service_.clearRankingCache());
    EXPECT_EQ(runTask(service_.loadRankingCacheEntry("valuation:2024-05-10")), std::nullopt);
}

// A service can go (sign-out, the end of the run) while its database step is still queued: the step
// still runs, and the service's call ends without touching the service that is gone.
TEST_F(LocalPayloadStorage, ACallWhoseServiceIsGoneWhenTheDatabaseAnswersEnds) {
    struct Case {
        const char* name;
        const char* heldSql;
        // A function and not a ready task, because the service is created inside the loop and the
        // call has to start after the gate is in place.
        std::function<QCoro::Task<>(LocalCacheService&)> call;
    };
    const Case cases[] = {
        {"clear", "DELETE FROM user_payload_cache",
         [](LocalCacheService& service) { return service.clearUserPayload("u1"); }},
        {"save", "INSERT OR REPLACE INTO user_payload_cache",
         [](LocalCacheService& service) {
             return service.savePayload(payloadWith(Json::array({flatFund("161725")})), "u1");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = std::make_unique<LocalCacheService>(store_, clock_, database_);
        std::optional<WorkerGate> gate(std::in_place, openCache(), c.heldSql);
        PendingTask<void> call(c.call(*service));
        // The service may go only once its statement has reached the worker; earlier, the test
        // would not cover a call that is waiting for the database.
        gate->waitUntilHeld();
        // Destroyed while the call is suspended. When the gate opens and the answer comes, the
        // call must end as cancelled instead of going on with members that no longer exist.
        service.reset();
        gate.reset();
        ASSERT_TRUE(call.wait());
        EXPECT_EQ(cancelReasonOf(call.error()), "对象已销毁");
    }
}
