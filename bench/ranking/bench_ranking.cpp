// Times a valuation ranking round of 3,000 rows through the steps a page refresh takes: the merge
// with the stored page rows, the stored form, the store's merge into the stored round and the write
// (LocalCacheService::saveRankingCacheEntry), and reading the round back. Prints, per step, the
// median and worst of the rounds; the UI-thread share is what a user could notice as a pause.
// Run: build/dev/bench/bench_ranking [rounds]
#include "core/async/clock.h"
#include "core/async/run_task.h"
#include "core/json/json.h"
#include "core/storage/key_value_store.h"
#include "data/models/fund_models.h"
#include "data/services/local/app_cache_database.h"
#include "data/services/local/local_cache_service.h"
#include "data/services/market/ranking_row_merge.h"
#include "data/services/market/valuation_ranking_round.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace varnelo;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kRows = 3000;
constexpr int kPages = 5;

double millisSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// A ranking row as the web API fetch builds it; `fresh` rows lack an estimate now and then, so the
// merge has to fall back.
Json row(int i, int round, bool fresh) {
    Json r = Json::object();
    r["bzdm"] = std::to_string(100000 + i);
    r["jjjc"] = "基金" + std::to_string(i);
    r["dwjz"] = 1.0 + i / 10000.0;
    r["jzrq"] = "2026-02-26";
    r["zzl"] = (i % 21 - 10) / 10.0;
    r["gsz"] = fresh && i % 7 == 0 ? Json("") : Json(1.0 + (i + round) / 10000.0);
    r["gszzl"] = fresh && i % 11 == 0 ? Json("--") : Json((i % 41 - 20) / 10.0);
    r["gztime"] = "2026-02-27 15:00:00";
    r["valuationSource"] = "sina_ds2";
    return r;
}

std::vector<Json> rows(int from, int count, int round, bool fresh) {
    std::vector<Json> out;
    for (int i = from; i < from + count; ++i) {
        out.push_back(row(i, round, fresh));
    }
    return out;
}

struct Times {
    std::vector<double> merge, serialize, storeMerge, store, load, parse, total;
};

void print(const char* name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("  %-28s median %7.2f ms   worst %7.2f ms\n", name, values[values.size() / 2], values.back());
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    QTemporaryDir folder;
    qputenv("LOCALAPPDATA", folder.path().toUtf8());
    AppCacheDatabase& database = AppCacheDatabase::shared();
    LocalCacheService cache(KeyValueStore::shared(), Clock::system(), database);
    const std::string key(kRankingRoundKey);

    // The stored round the refreshes merge into.
    ValuationRankingRoundResult stored;
    constexpr int kPerPage = kRows / kPages;
    for (int page = 1; page <= kPages; ++page) {
        stored.pages[page].rows = rows((page - 1) * kPerPage, kPerPage, 0, false);
        stored.pages[page].allRecords = kRows;
        stored.pages[page].fetchedAt = Clock::system().now();
    }
    stored.allRecords = kRows;
    runTask(cache.saveRankingCacheEntry(key, serializeRankingRound(stored)));

    Times times;
    for (int round = 1; round <= rounds; ++round) {
        const auto start = SteadyClock::now();
        ValuationRankingRoundResult next = stored;
        auto lap = SteadyClock::now();
        for (int page = 1; page <= kPages; ++page) {
            const std::vector<Json> fetched = rows((page - 1) * kPerPage, kPerPage, round, true);
            next.pages[page].rows = mergeRankingRowsWithFallback(fetched, &stored.pages[page].rows);
        }
        times.merge.push_back(millisSince(lap));
        lap = SteadyClock::now();
        Json map = serializeRankingRound(next);
        times.serialize.push_back(millisSince(lap));
        // The store's own merge into the stored round runs on the UI thread too (its load and write
        // run on the database worker): timed alone on the round stored before.
        const Json previous = serializeRankingRound(stored);
        lap = SteadyClock::now();
        const Json merged = mergeJsonMapsPreserveExisting(previous, map);
        times.storeMerge.push_back(millisSince(lap));
        lap = SteadyClock::now();
        if (!runTask(cache.saveRankingCacheEntry(key, std::move(map)))) {
            std::fprintf(stderr, "the store refused the round\n");
            return 1;
        }
        times.store.push_back(millisSince(lap));
        lap = SteadyClock::now();
        const std::optional<Json> loaded = runTask(cache.loadRankingCacheEntry(key));
        times.load.push_back(millisSince(lap));
        lap = SteadyClock::now();
        const auto parsed = loaded ? parseRankingRoundCache(*loaded) : std::nullopt;
        times.parse.push_back(millisSince(lap));
        times.total.push_back(millisSince(start) - times.storeMerge.back());
        std::size_t count = 0;
        for (const auto& [number, page] : parsed ? parsed->pages : std::map<int, ValuationRankingResult>{}) {
            count += page.rows.size();
        }
        if (count != kRows) {
            std::fprintf(stderr, "read back %zu rows\n", count);
            return 1;
        }
        stored = std::move(next);
    }
    std::printf("ranking round of %d rows in %d pages, %d rounds (Release)\n", kRows, kPages, rounds);
    print("merge with stored rows", times.merge);
    print("stored form", times.serialize);
    print("store's merge (UI thread)", times.storeMerge);
    print("store (load, merge, write)", times.store);
    print("load", times.load);
    print("parse", times.parse);
    print("whole refresh", times.total);
    runTask(database.close());
    return 0;
}
