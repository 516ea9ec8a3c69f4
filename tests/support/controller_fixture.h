/*
 * Builds the shared ground for controller tests: JSON payload builders, small readers for results,
 * and a fixture that runs a controller over fakes held in the same object. A test usually fills
 * the fake cache through store(), creates the controller with make(), then drives it and reads the
 * recorded publications or the journal. The cache, the persistence fake and the publication
 * recorder are all given the one journal, so entries from different sources can be compared by
 * order. make() has to run before controller() or publications(), which dereference pointers that
 * start out null.
 */
#pragma once

#include "core/async/run_task.h"
#include "core/json/json_text.h"
#include "data/services/portfolio/payload_codec.h"
#include "support/controller_fakes.h"
#include "support/fake_clock.h"
#include "support/json_literal.h"
#include "support/pending_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace varnelo::testing {

// Status texts several controller tests expect.
inline constexpr const char* kSynced = "已同步到云端";
inline constexpr const char* kFetchFailed = "云端数据获取失败，已保留本地数据，稍后自动重试";

// Monday 2026-03-02 10:00 in China.
inline const Instant kMondayMorning = utcInstant(2026, 3, 2, 2);
// Has to stay the China calendar day of kMondayMorning: 02:00 UTC plus eight hours is 10:00 on the
// same date. store() writes it as the valuation day.
inline constexpr const char* kToday = "2026-03-02";
// Given to the controller by make() and written as the release marker by store(), so the two agree
// by default.
inline constexpr const char* kRelease = "1.2.0+7";
inline constexpr const char* kSignedOutText = "未登录状态下不保留本地数据";
inline constexpr const char* kRecoveryText = "本地缓存读取异常，已保留启动快照并继续补全";

// A payload with one watched fund; `codes` replaces the watch list.
inline Json payloadWatching(std::vector<std::string> codes) {
    // Order and duplicates are kept. For the code "000001" the result holds one fund named
    // "基金000001" and the watch list ["000001"]; with no codes both arrays stay present but empty.
    Json payload = json(R"({"funds":[],"watchCodes":[]})");
    for (const std::string& code : codes) {
        payload["funds"].push_back(Json{{"code", code}, {"name", "基金" + code}});
        payload["watchCodes"].push_back(code);
    }
    return payload;
}

inline std::vector<std::string> watchCodesOf(const VarneloDataState& state) {
    return state.watchCodes->values();
}

// A cloud reply carrying every business module, watching `codes`.
inline Json cloudDocument(const std::vector<std::string>& codes) {
    Json document = payloadWatching(codes);
    for (const char* key : {"groups", "tags", "dcaPlans", "dcaExecutions"}) {
        document[key] = Json::array();
    }
    // These modules are keyed objects, unlike the lists above, so their empty form is {} and not
    // [].
    for (const char* key : {"holdings", "clearedHoldings", "transactions"}) {
        document[key] = Json::object();
    }
    return document;
}

// The "watchCodes" of a document, sorted; empty when there are none.
inline std::vector<std::string> watchCodesIn(const Json& payload) {
    std::vector<std::string> codes;
    if (!payload.is_object() || !payload.contains("watchCodes")) {
        return codes;
    }
    for (const Json& code : payload.at("watchCodes")) {
        codes.push_back(code.get<std::string>());
    }
    // Sorting lets a test compare contents without depending on watch order; duplicates remain.
    std::sort(codes.begin(), codes.end());
    return codes;
}

// The text of a failure.
inline std::string errorText(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so this check has to come first.
    if (!error) {
        return "<no failure>";
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "<no failure>";
    }
}

// A synchronised upsert of a followed fund.
inline CommitOptions fundUpsert(const std::string& code) {
    return {.syncRemote = true,
            .entityType = "fund",
            .entityId = code,
            .opType = "upsert",
            .operationPatch = Json{{"code", code}}};
}

// A controller over in-process fakes on a fake clock, with its publications recorded.
class ControllerTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (controller_) {
            // Gates open before the drain, so that work held at one of them can finish while the
            // controller still exists.
            openAllGates();
            runTask(persistence_.drainFuture());
            controller_.reset();
        }
    }

    ObservedController& make(std::shared_ptr<const VarneloDataState> initialState = nullptr) {
        // The recorder was built on the previous controller, so it goes before that controller is
        // replaced. References from an earlier make() dangle afterwards.
        publications_.reset();
        controller_ = std::make_unique<ObservedController>(
            fakes_.dependencies(clock_, market_, std::move(initialState), kRelease));
        publications_ = std::make_unique<Publications>(*controller_, &journal_);
        return *controller_;
    }

    ObservedController& controller() { return *controller_; }
    Publications& publications() { return *publications_; }

    // Stores the user's payload, as taken in from the cloud by an earlier run; with current
    // markers a load needs to write nothing back.
    void store(const std::string& userId, Json payload, bool markersCurrent = true) {
        cache_.payloads[userId] = std::move(payload);
        cache_.cloudHydrated.insert(userId);
        // Passing false only skips writing the markers; those from an earlier store() for the same
        // user stay in place.
        if (markersCurrent) {
            cache_.releaseIdentities[userId] = kRelease;
            cache_.valuationDays[userId] = kToday;
        }
    }

    // The start-up state of a user: decoded from the stored payload, as the bootstrap does.
    std::shared_ptr<const VarneloDataState> startUpState(const std::string& userId) {
        // Needs a prior store() for this user, since at() does not create an entry. The result can
        // be handed to make() as the initial state.
        return PayloadCodec().decode(cache_.payloads.at(userId));
    }

    // Signs in `userId` with a stored payload and loads it.
    ObservedController& loaded(const std::string& userId, Json payload) {
        account_.signIn(userId);
        // The account and cache are filled before initialize() runs, so the load can find them.
        // make() gets no initial state here.
        store(userId, std::move(payload));
        make();
        runTask(controller().initialize());
        return controller();
    }

    void openAllGates() {
        cache_.loadPayloadGate.open();
        cache_.loadLedgerGate.open();
        cache_.ledgerSaveGate.open();
        persistence_.gate.open();
        account_.signOutGate.open();
        queue_.enqueueGate.open();
        cloud_.gate.open();
        market_.realtimeGate.open();
        cloud_.pullGate.open();
        // These two gates belong to the controller itself, so they exist only after make().
        if (controller_) {
            controller_->refreshGate.open();
            controller_->reconcileGate.open();
        }
    }

    std::vector<std::string> journalOf(std::initializer_list<std::string_view> prefixes) const {
        std::vector<std::string> out;
        for (const std::string& entry : journal_) {
            // An entry matching several prefixes is still copied once, in journal order; with no
            // prefixes the result is empty.
            if (std::any_of(prefixes.begin(), prefixes.end(),
                            [&entry](std::string_view prefix) { return entry.starts_with(prefix); })) {
                out.push_back(entry);
            }
        }
        return out;
    }

    FakeClock clock_{kMondayMorning};
    // Declared ahead of the references below, which bind to its members.
    FakeCollaborators fakes_;
    FakeAccount& account_ = fakes_.account;
    FakeLocalCache& cache_ = fakes_.cache;
    FakePersistence& persistence_ = fakes_.persistence;
    FakeSyncQueue& queue_ = fakes_.queue;
    FakeCloudFacts& cloud_ = fakes_.cloud;
    FakeMarketData market_;
    FakeReminderSettings& reminderSettings_ = fakes_.reminderSettings;
    FakeTrendSnapshots& trends_ = fakes_.trends;
    std::vector<std::string> journal_;
    std::unique_ptr<ObservedController> controller_;
    std::unique_ptr<Publications> publications_;

    // Its constructor does the wiring while the fixture is being built, before a test body runs.
    // It is the last member because it uses the cache, persistence and journal members above.
    struct JournalHookup {
        JournalHookup(FakeLocalCache& cache, FakePersistence& persistence,
                      std::vector<std::string>& journal) {
            cache.journal = &journal;
            persistence.journal = &journal;
            // Points persistence at the cache's own payload map, so both fakes share one set of
            // stored payloads.
            persistence.store = &cache.payloads;
        }
    } journalHookup_{cache_, persistence_, journal_};
};

} // namespace varnelo::testing
