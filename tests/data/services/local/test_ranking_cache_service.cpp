/*
 * Tests a SQLite cache of ranking rounds, each a JSON map stored under a key. Saves and loads go
 * through the service, while raw SQL plants broken rows and counts what is left. The cases pin
 * down two limits, 256 rows and a number of characters, and which rounds go when a new one passes
 * them: the oldest first, then the smaller key, but not the round just written.
 */
#include "data/services/local/cache_database_fixture.h"

#include "data/services/local/ranking_cache_service.h"
#include "support/log_capture.h"

using namespace varnelo;
using namespace varnelo::testing;
using namespace std::chrono_literals;

class RankingCache : public CacheDatabaseTest {
protected:
    // Runs the coroutine to its end, so the save is finished before the next step; false means
    // that the round was refused.
    bool save(const std::string& key, Json map) { return runTask(service_.saveRanking(key, std::move(map))); }
    std::optional<Json> load(const std::string& key) { return runTask(service_.loadRanking(key)); }

    const RankingCacheService service_{database_};
};

TEST_F(RankingCache, StoresRoundsAndReadsOnlyMapsBack) {
    const Json round = {{"roundStartedAt", "2024-05-10T01:30:00.000Z"},
                        {"pages", {{"1", {{"rows", {1, 2}}}}}}};
    EXPECT_TRUE(save("valuation:2024-05-10", round));
    EXPECT_EQ(load("valuation:2024-05-10"), round);
    EXPECT_EQ(load("missing"), std::nullopt);

    // Raw SQL places a truncated text and a list in the table; both read as missing.
    exec("INSERT INTO ranking_cache VALUES ('broken', '{\"pages\": ', 'x'), ('list', '[1, 2]', 'x')");
    EXPECT_EQ(load("broken"), std::nullopt);
    EXPECT_EQ(load("list"), std::nullopt);

    runTask(service_.clearRankings());
    EXPECT_EQ(count("ranking_cache"), 0);
}

TEST_F(RankingCache, TheOldestRoundsGoFirstSmallerKeyFirstAmongEqualTimes) {
    // "b" and "a" share the oldest time; 254 more rounds follow, one second apart.
    EXPECT_TRUE(save("b", Json{{"n", 1}}));
    EXPECT_TRUE(save("a", Json{{"n", 2}}));
    for (int i = 0; i < 254; ++i) {
        clock_.advance(1s);
        EXPECT_TRUE(save("round-" + std::to_string(1000 + i), Json{{"n", i}}));
    }
    EXPECT_EQ(count("ranking_cache"), 256);

    // The next save would make row 257, so one row goes: "a", which shares the oldest time with
    // "b" and sorts before it, although it was saved later.
    clock_.advance(1s);
    EXPECT_TRUE(save("round-new-1", Json{{"n", 1}}));
    EXPECT_EQ(count("ranking_cache"), 256);
    EXPECT_EQ(load("a"), std::nullopt);
    EXPECT_NE(load("b"), std::nullopt);

    clock_.advance(1s);
    EXPECT_TRUE(save("round-new-2", Json{{"n", 2}}));
    EXPECT_EQ(load("b"), std::nullopt);
    EXPECT_NE(load("round-1000"), std::nullopt);
}

TEST_F(RankingCache, TheJustWrittenRoundIsNeverTheOneTrimmed) {
    // All rounds written at the same instant; the newest key sorts first.
    for (int i = 1; i <= 256; ++i) {
        EXPECT_TRUE(save("round-" + std::to_string(1000 + i), Json{{"n", i}}));
    }
    // By time and key alone round-0000 would be the first of the 257 to go; it is spared, and
    // round-1001, the next smallest key, goes instead.
    EXPECT_TRUE(save("round-0000", Json{{"n", 0}}));
    EXPECT_NE(load("round-0000"), std::nullopt);
    EXPECT_EQ(load("round-1001"), std::nullopt);
    EXPECT_EQ(count("ranking_cache"), 256);
}

TEST_F(RankingCache, AnOversizedRoundIsRefusedAndReportedNotStoredAndDeleted) {
    const Json kept = {{"pages", {{"1", {{"rows", {1}}}}}}};
    EXPECT_TRUE(save("other", kept));
    EXPECT_TRUE(save("round", Json{{"version", 1}}));
    clock_.advance(1s);

    // JSON text: {"blob":"…"} is 11 characters around the blob; CJK characters count once each.
    const std::size_t blobCharacters = static_cast<std::size_t>(kRankingCacheMaxChars) - 11 + 1;
    std::string blob;
    blob.reserve(blobCharacters * 3);
    // The first character is the one-byte "x", so the later erase(0, 1) removes one whole
    // character and not part of a three-byte one.
    for (std::size_t i = 0; i < blobCharacters; ++i) {
        blob += i % 2 ? "基" : "x";
    }
    const LogCapture log;
    EXPECT_FALSE(save("round", Json{{"blob", blob}}));
    EXPECT_TRUE(log.contains(QStringLiteral("估值排行缓存过大")));
    EXPECT_EQ(load("round"), (Json{{"version", 1}})); // the stored round stays
    EXPECT_EQ(load("other"), kept);

    // One character less fits: it is stored, and the others make room for it.
    blob.erase(0, 1);
    EXPECT_TRUE(save("round", Json{{"blob", blob}}));
    EXPECT_EQ(count("ranking_cache"), 1);
    // SQLite's length() counts the characters of a text, not its bytes, which is the unit of the
    // limit.
    EXPECT_EQ(*sqliteInt(query("SELECT length(payload_json) FROM ranking_cache").front().front()),
              kRankingCacheMaxChars);
}
