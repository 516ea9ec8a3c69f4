/*
 * Tests the watchlist page model against a controller fixture, a hand-driven clock and a fake
 * link, then two row helpers on their own, and lastly the QML page in a real window. The usual
 * path is to load a payload into the controller, make a page, run the due deferred steps with
 * settle(), and read the page's getters, the fake link's fields or the controller's hook log.
 * Page, controller and link outlast single steps of a test, so the log and the link's records are
 * cleared wherever a check must see one step alone. A change reaches the page as a controller
 * publication or as the link's changed() signal, and in either case its effect on the rows is
 * checked after settle(). The window tests also wait for real events, since items are made and
 * animated as frames go by.
 */
#include "app/app/screen_selection_state.h"
#include "app/models/varnelo_state_model.h"
#include "features/watchlist/app_scope_watchlist_link.h"
#include "features/watchlist/watchlist_page_link.h"
#include "features/watchlist/watchlist_page_model.h"
#include "features/watchlist/watchlist_rows.h"
#include "support/controller_fixture.h"

#include <QElapsedTimer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

namespace varnelo::testing {
namespace {

using std::chrono::milliseconds;
using WatchCodes = std::vector<std::string>;

// Two groups, two watched funds, one fund held on both platforms and one on one platform.
const char* const kWatchlistPayload = R"({
    "funds": [
        {"code": "000001", "name": "甲", "dwjz": 2.0, "jzrq": "2026-02-27"},
        {"code": "000002", "name": "乙", "dwjz": 1.0, "jzrq": "2026-02-27"},
        {"code": "000003", "name": "丙", "dwjz": 1.0, "jzrq": "2026-02-27"},
        {"code": "000004", "name": "丁", "dwjz": 1.5, "jzrq": "2026-02-27"},
        {"code": "000005", "name": "戊", "dwjz": 1.0, "jzrq": "2026-02-27"}
    ],
    "watchCodes": ["000002", "000001"],
    "groups": [{"id": "g1", "name": "白酒", "sort": 0, "codes": ["000003", "000001"]},
               {"id": "g2", "name": "医药", "sort": 1, "codes": ["000002"]}],
    "platformHoldings": {
        "holding:tiantian:000004": {"share": 100, "costAmount": 90, "firstPurchaseDate": "2025-03-01"},
        "holding:alipay:000004": {"share": 50, "costAmount": 60, "firstPurchaseDate": "2024-11-20"},
        "holding:tiantian:000005": {"share": 10, "costAmount": 10}
    }
})";

// A watch list of `count` funds "100000", "100001", ...
Json manyWatchedFunds(int count) {
    WatchCodes codes;
    for (int i = 0; i < count; ++i) {
        // Counting from 100000 keeps the codes six digits wide, so their text order is their
        // numeric order, which the checks on slices and on sorting by code rely on.
        codes.push_back(std::to_string(100000 + i));
    }
    return payloadWatching(codes);
}

// Keeps in plain fields what a page reads from and writes to the app around it. Tests set the
// fields directly, and a direct write signals nothing, so the test must emit changed() itself
// before settle() if the page is to notice.
class FakeWatchlistLink final : public WatchlistPageLink {
public:
    std::optional<std::string> session;
    std::optional<std::string> failure;
    bool searchRequested = false;
    std::vector<std::string> selectionWrites;
    std::string selection;

    std::optional<std::string> sessionUserId() const override { return session; }
    std::optional<std::string> stateError() const override { return failure; }
    bool isFundSearchRequested() const override { return searchRequested; }
    // Like the app scope's objects, a write signals only a change.
    void setFundSearchRequested(bool requested) override {
        // std::exchange stores the new value first and returns the old one, so listeners of
        // changed() already read the new flag, and a repeated write such as false over false stays
        // silent.
        if (std::exchange(searchRequested, requested) != requested) {
            emit changed();
        }
    }
    void setSelectedGroupId(const std::string& groupId) override {
        // The log takes every call, even one that repeats the current id and so emits nothing. A
        // page that wrote its fallback group twice would therefore be caught by the log though not
        // by the signal.
        selectionWrites.push_back(groupId);
        if (std::exchange(selection, groupId) != groupId) {
            emit changed();
        }
    }
    std::string sharedScope() const override { return "all"; }
    std::string selectedGroupId() const override { return selection; }
    // Plays the app asking for the search field. It signals without comparing, unlike the setter,
    // which the page itself uses to take the request back.
    void requestSearch() {
        searchRequested = true;
        emit changed();
    }

    // The starting preferences: the holding tab stands for the combined scope, and rows keep the
    // scope's own order until a test picks a sort field.
    std::string holding = "holding";
    std::string sortField = "custom";
    bool ascending = false;
    std::string holdingScope() const override { return holding; }
    std::string sortFieldName() const override { return sortField; }
    bool sortAscending() const override { return ascending; }
    // Like the preference controller: any of the eight names, always descending.
    void selectSortField(const QString& field) override {
        // Accepts whatever name it is given, so a test can tell that the page, not this fake,
        // turned a choice down. The order always falls back to descending, so one toggle after a
        // choice means ascending.
        sortField = field.toStdString();
        ascending = false;
        emit changed();
    }
    void toggleSortOrder() override {
        ascending = !ascending;
        emit changed();
    }
};

// Adds the fake link and short readers to the controller fixture. Pages are made as locals of the
// test bodies, so they are gone before link_, which they hold by reference.
class WatchlistPageModelTest : public ControllerTest {
protected:
    std::unique_ptr<WatchlistPageModel> page(std::string scope, std::string groupId = {},
                                             bool active = true) {
        // The page is only constructed here. Its rows and view state come from a deferred build,
        // so a caller must run settle() before reading them, and can still hold or change the page
        // before that.
        return std::make_unique<WatchlistPageModel>(controller(), link_, clock_,
                                                    WatchlistPageModel::Fields{.scope = std::move(scope),
                                                                               .groupId = std::move(groupId),
                                                                               .active = active});
    }
    // u1 signed in with the payload loaded; the hooks of the load forgotten.
    void start(Json payload) {
        loaded("u1", std::move(payload));
        // Later checks compare the log in full or count its entries, so whatever the load wrote
        // must be out of it before a page is made.
        controller().hooks.clear();
    }
    // Runs the deferred steps that are due now (builds and what they schedule).
    void settle() { clock_.runDue(); }

    static WatchCodes codesOf(const std::vector<FundSummary>& funds) {
        // Keeps the order of the funds, so comparing the result checks the order of display and
        // not just which funds are there.
        WatchCodes codes;
        for (const FundSummary& fund : funds) {
            codes.push_back(fund.code());
        }
        return codes;
    }
    static WatchCodes listCodes(const WatchlistPageModel& page) {
        WatchCodes codes;
        // fundList() cannot be called on a const page. The cast only gets at the list, whose rows
        // are then read and not changed.
        for (const WatchlistFundRow& row : const_cast<WatchlistPageModel&>(page).fundList()->rows()) {
            codes.push_back(row.code);
        }
        return codes;
    }
    WatchCodes visible() const { return controller_->visibleFundCodes().values(); }
    // Picks the first-activation steps out of a log that also holds trend requests. The prefixes
    // match the start and the end of each step: "reconcile" also takes "reconciled", and "refresh"
    // also takes "refresh:manual" and "refreshed:manual". One complete activation thus gives four
    // entries.
    WatchCodes firstActivationHooks() const {
        WatchCodes out;
        for (const std::string& hook : controller_->hooks) {
            if (hook.starts_with("reconcile") || hook.starts_with("refresh")) {
                out.push_back(hook);
            }
        }
        return out;
    }
    // Entries read "trendQueue:" and the number of funds asked for, with ":prioritize" after it
    // for an urgent request. A page of three funds gives "trendQueue:3".
    WatchCodes trendHooks() const { return controller_->hooksStartingWith("trendQueue:"); }

    FakeWatchlistLink link_;
};

// ---- Readiness.

TEST_F(WatchlistPageModelTest, ShowsSignedOutLoadingFailureOrDataByTheSessionAndState) {
    make();
    runTask(controller().initialize());
    auto groupPage = page("all");
    settle();
    EXPECT_EQ(groupPage->viewState(), WatchlistPageModel::SignedOut);
    EXPECT_FALSE(groupPage->hasFunds());

    // Signed in, the state still that of nobody: the spinner.
    account_.signIn("u1");
    // Puts the payload where the controller will find it but does not load it. Until initialize()
    // runs again the controller has no state for u1, which is the gap the loading view covers.
    store("u1", json(kWatchlistPayload));
    emit link_.changed(); // the session stream's new value
    settle();
    EXPECT_EQ(groupPage->viewState(), WatchlistPageModel::Loading);

    runTask(controller().initialize());
    settle();
    EXPECT_EQ(groupPage->viewState(), WatchlistPageModel::Data);
    // The "all" scope joins the watch list with the members of every group: 000002 and 000001 are
    // watched, g1 adds 000003, and the repeats count once. 000004 and 000005 are only held, so
    // they stay out.
    EXPECT_EQ(codesOf(groupPage->displayedFunds()), (WatchCodes{"000001", "000002", "000003"}));

    // The state of u1 is still loaded at this point, so the check shows that an error wins over
    // data that could be displayed.
    link_.failure = "磁盘已满";
    emit link_.changed();
    settle();
    EXPECT_EQ(groupPage->viewState(), WatchlistPageModel::Failed);
    EXPECT_EQ(groupPage->failureText().toStdString(), "加载失败: 磁盘已满");
}

TEST_F(WatchlistPageModelTest, AnOlderUsersStateShowsOnlyTheSpinner) {
    start(json(kWatchlistPayload));
    auto groupPage = page("all");
    settle();
    ASSERT_EQ(groupPage->viewState(), WatchlistPageModel::Data);

    // Another user signs in; until the controller publishes that user's state, u1's data must not show.
    account_.signIn("u2");
    store("u2", payloadWatching({"000009"}));
    emit link_.changed();
    settle();
    // There is a state, so the loading view below comes from the state belonging to another user
    // and not from its absence.
    EXPECT_NE(controller().state(), nullptr);
    EXPECT_EQ(groupPage->viewState(), WatchlistPageModel::Loading);
    // The rows themselves are gone, not just covered by the spinner, so nothing of u1 is left in
    // the model that the view reads.
    EXPECT_EQ(groupPage->fundList()->count(), 0);

    runTask(controller().initialize());
    settle();
    EXPECT_EQ(groupPage->viewState(), WatchlistPageModel::Data);
    EXPECT_EQ(listCodes(*groupPage), (WatchCodes{"000009"}));
    EXPECT_EQ(controller().currentSession().userId, "u2");
}

TEST_F(WatchlistPageModelTest, AHeldInactivePageBuildsOnceReleasedOrShown) {
    start(json(kWatchlistPayload));
    auto shownPage = page("all");
    // Inactive but not held. It builds with the others on the first settle(), which shows that it
    // is the hold, not inactivity, that keeps a page empty.
    auto reference = page("holding", {}, false);
    // The two ways a hold ends: released (after the start's first frame), or the page's tab shown.
    auto releasedPage = page("holding", {}, false);
    auto activatedPage = page("holding", {}, false);
    for (WatchlistPageModel* held : {shownPage.get(), releasedPage.get(), activatedPage.get()}) {
        // Set before the first settle(), while the build is still waiting. The active page gets
        // the hold too, to show that it has no effect there.
        held->setBuildHeld(true);
    }
    settle();
    ASSERT_EQ(reference->viewState(), WatchlistPageModel::Data);
    ASSERT_FALSE(listCodes(*reference).empty());
    // The active page builds as ever; the inactive held ones keep their empty start.
    EXPECT_EQ(shownPage->viewState(), WatchlistPageModel::Data);
    for (WatchlistPageModel* held : {releasedPage.get(), activatedPage.get()}) {
        EXPECT_EQ(held->viewState(), WatchlistPageModel::Loading);
        EXPECT_EQ(held->fundList()->count(), 0);
    }

    // This page stays inactive, and the other one is never released by hand. Each change alone
    // must therefore be enough to let the waiting build run.
    releasedPage->setBuildHeld(false);
    activatedPage->setActive(true);
    settle();
    for (WatchlistPageModel* held : {releasedPage.get(), activatedPage.get()}) {
        EXPECT_EQ(held->viewState(), WatchlistPageModel::Data);
        EXPECT_EQ(listCodes(*held), listCodes(*reference));
    }
}

// ---- Effective group.

TEST_F(WatchlistPageModelTest, EffectiveGroupFallsBackToTheFirstGroupWithOneDeferredSelectionWrite) {
    // `effective` is the group the page settles on, and `writes` lists the ids it sends to the
    // link while doing so, in order.
    struct Case {
        const char* name;
        const char* scope;
        const char* groupId;
        const char* effective;
        WatchCodes funds;
        WatchCodes writes;
    };
    // In the second row "gone" matches no group, so the first group g1 steps in and its id is
    // written once. Its members 000003 and 000001 come out as 000001, 000003, so the display does
    // not follow the group's own code order. In the last row g1 is worked out as well, but the
    // "all" scope does not use it to choose funds and writes nothing.
    const Case cases[] = {
        {"existing group", "group", "g2", "g2", {"000002"}, {}},
        {"vanished group", "group", "gone", "g1", {"000001", "000003"}, {"g1"}},
        {"no group id", "group", "", "g1", {"000001", "000003"}, {"g1"}},
        {"scope all writes nothing", "all", "gone", "g1", {"000001", "000002", "000003"}, {}},
    };
    start(json(kWatchlistPayload));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // link_ is shared by all cases, so writes and the stored selection of the previous one
        // would otherwise count towards this one.
        link_.selectionWrites.clear();
        link_.selection.clear();
        auto groupPage = page(c.scope, c.groupId);
        EXPECT_TRUE(link_.selectionWrites.empty()); // never during construction or the build itself
        settle();
        EXPECT_EQ(groupPage->effectiveGroupId(), c.effective);
        EXPECT_EQ(codesOf(groupPage->displayedFunds()), c.funds);
        EXPECT_EQ(link_.selectionWrites, c.writes);
        // The page keeps its own group id until the shell hands it a new one.
        EXPECT_EQ(groupPage->groupId().toStdString(), c.groupId);
    }
}

TEST_F(WatchlistPageModelTest, WithoutGroupsTheGroupScopeListsNoFunds) {
    start(payloadWatching({"000001", "000002"}));
    auto groupPage = page("group", "g1");
    settle();
    EXPECT_EQ(groupPage->viewState(), WatchlistPageModel::Data);
    // With no group at all there is nothing to fall back to, so the effective id is empty and no
    // selection is written. The page still counts as loaded and simply has no funds.
    EXPECT_EQ(groupPage->effectiveGroupId(), "");
    EXPECT_FALSE(groupPage->hasFunds());
    EXPECT_TRUE(link_.selectionWrites.empty());
}

// ---- Holding page.

TEST_F(WatchlistPageModelTest, AFundHeldOnBothPlatformsGetsOneCombinedRow) {
    start(json(kWatchlistPayload));
    auto holdingPage = page("holding");
    settle();
    // The page lists a fund once however many platforms hold it, so the three stored holdings give
    // two funds.
    EXPECT_EQ(codesOf(holdingPage->displayedFunds()), (WatchCodes{"000004", "000005"}));
    EXPECT_EQ(listCodes(*holdingPage), (WatchCodes{"000004", "000005"}));

    // The controller's own rows are not combined: 000004 appears once for each of its two
    // platforms and 000005 once, which makes three. They serve as an independent source for the
    // sum.
    const auto parts = controller().buildDisplayPortfolioRowsForScope(*controller().state(), "holding");
    ASSERT_EQ(parts.size(), 3U);
    double partsValue = 0;
    for (const PortfolioRowModel& part : parts) {
        partsValue += part.fund.code() == "000004" ? part.metrics.marketValue : 0;
    }
    const PortfolioRowModel& combined = holdingPage->rowsByCode().at("000004");
    EXPECT_DOUBLE_EQ(combined.metrics.marketValue, partsValue);
    // 100 and 50 shares make 150, and at a NAV of 1.5 that is 225. The costs 90 and 60 add up to
    // 150, so the profit is 75 and the rate 75 / 150, or 50 percent.
    EXPECT_DOUBLE_EQ(combined.metrics.marketValue, 150 * 1.5);
    EXPECT_DOUBLE_EQ(combined.holding.share(), 150);
    EXPECT_DOUBLE_EQ(combined.costAmount, 150);
    EXPECT_DOUBLE_EQ(combined.metrics.holdingProfit, 225 - 150);
    ASSERT_TRUE(combined.profitRate);
    EXPECT_DOUBLE_EQ(*combined.profitRate, 50);
    // The earlier of the two purchase dates is kept, here the one from alipay and not the one of
    // the larger holding.
    EXPECT_EQ(combined.holding.firstPurchaseDate(), "2024-11-20");
    // A combined row belongs to no single platform, so its platform is empty and its key is the
    // bare fund code instead of "holding:platform:code".
    EXPECT_EQ(combined.platform, "");
    EXPECT_EQ(combined.holdingKey, "000004");
    WatchCodes platforms = holdingPage->holdingPlatforms("000004");
    // The order in which the platforms are listed is not part of the check, so they are sorted
    // before the comparison.
    std::sort(platforms.begin(), platforms.end());
    EXPECT_EQ(platforms, (WatchCodes{"alipay", "tiantian"}));
    // A fund on one platform keeps its own row.
    EXPECT_EQ(holdingPage->rowsByCode().at("000005").holdingKey, "holding:tiantian:000005");
    // The summary covers every holding once.
    EXPECT_DOUBLE_EQ(holdingPage->summary().marketValue, 225 + 10);
    // The cost is 90 + 60 + 10. Counting the combined row as well as its parts would give 310.
    EXPECT_DOUBLE_EQ(holdingPage->summary().cost, 160);

    // One platform's scope: that platform's rows, and its summary.
    holdingPage->setScope("alipay");
    // A new scope takes effect through a deferred build like any other change, so the rows may be
    // read only after this.
    settle();
    EXPECT_EQ(codesOf(holdingPage->displayedFunds()), (WatchCodes{"000004"}));
    EXPECT_EQ(holdingPage->rowsByCode().at("000004").holdingKey, "holding:alipay:000004");
    // The alipay part alone is 50 shares at 1.5. The same fund code now leads to the platform's
    // row with its full key, not to the combined one.
    EXPECT_DOUBLE_EQ(holdingPage->summary().marketValue, 75);
    EXPECT_DOUBLE_EQ(holdingPage->summary().cost, 60);
}

TEST(WatchlistRows, CombinedTodayProfitCountsOnlyRowsThatHaveOne) {
    const FundSummary fund = FundSummary::fromJson(Json{{"code", "000004"}, {"name", "丁"}});
    // Makes one platform's row of the same fund. The cost is 8 in each, so the holding profit is
    // the value less 8, while today's profit and its base vary from case to case.
    const auto row = [&fund](const char* platform, double value, std::optional<double> today, double base) {
        return PortfolioRowModel{
            .fund = fund,
            .holding = HoldingEntry::fromJson(Json{{"share", 10}, {"costAmount", 8}}),
            .holdingKey = std::string("holding:") + platform + ":000004",
            .platform = platform,
            .metrics = {.marketValue = value,
                        .todayProfit = today,
                        .holdingProfit = value - 8,
                        .todayCostBase = base},
            .profitRate = std::nullopt,
            .costAmount = 8,
        };
    };
    struct Case {
        const char* name;
        std::optional<double> first;
        std::optional<double> second;
        std::optional<double> today;
        double base;
    };
    // With both present, 1.0 and -0.5 make 0.5 over a base of 10 + 10. With only the second
    // present, the first row's base of 10 is left out too, giving 2.0 over 10, so that a rate
    // taken from them is not diluted. With neither, the result has no value at all, which is
    // different from a profit of zero.
    const Case cases[] = {
        {"both", 1.0, -0.5, 0.5, 20},
        {"one", std::nullopt, 2.0, 2.0, 10},
        {"none", std::nullopt, std::nullopt, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto combined =
            combineHoldingRowsByFund({row("tiantian", 12, c.first, 10), row("alipay", 10, c.second, 10)});
        ASSERT_EQ(combined.size(), 1U);
        EXPECT_EQ(combined[0].metrics.todayProfit, c.today);
        EXPECT_DOUBLE_EQ(combined[0].metrics.todayCostBase, c.base);
        // (12 - 8) + (10 - 8) is 6, whatever today's profit is. Against the joint cost of 16 that
        // makes a rate of 37.5 percent.
        EXPECT_DOUBLE_EQ(combined[0].metrics.holdingProfit, 6);
        EXPECT_DOUBLE_EQ(*combined[0].profitRate, 6.0 / 16 * 100);
    }
}

// ---- First activation.

TEST_F(WatchlistPageModelTest, FirstActivationReconcilesThenRefreshesOncePerPageObject) {
    start(json(kWatchlistPayload));
    auto holdingPage = page("holding", "", false);
    settle();
    EXPECT_TRUE(firstActivationHooks().empty()); // nothing while inactive

    // A closed gate leaves the reconcile unfinished, so the test can look at the log between its
    // start and its end.
    controller().reconcileGate.close();
    holdingPage->setActive(true);
    settle();
    EXPECT_EQ(firstActivationHooks(), (WatchCodes{"reconcile"})); // the refresh waits for the reconcile
    // No settle() follows, so the rest of the sequence has to run on directly from the gate's
    // opening.
    controller().reconcileGate.open();
    EXPECT_EQ(firstActivationHooks(),
              (WatchCodes{"reconcile", "reconciled", "refresh:manual", "refreshed:manual"}));

    // Coming back to the same page object must add nothing. The four entries from its first
    // activation are still in the log and remain the only ones.
    holdingPage->setActive(false);
    holdingPage->setActive(true);
    settle();
    EXPECT_EQ(firstActivationHooks().size(), 4U);

    // A new page object (the pager dropped the old one) does it again when it is active.
    holdingPage.reset();
    auto again = page("holding");
    settle();
    // The log was not cleared, so this is the first page's four entries plus four from the new
    // one.
    EXPECT_EQ(firstActivationHooks().size(), 8U);
}

TEST_F(WatchlistPageModelTest, NoRefreshWhenThePageLeftDuringTheReconcile) {
    struct Case {
        const char* name;
        // Takes the owning pointer by reference, because one of the two ways to leave is to
        // destroy the page while its reconcile is still running.
        std::function<void(std::unique_ptr<WatchlistPageModel>&)> leave;
    };
    const Case cases[] = {
        {"destroyed", [](std::unique_ptr<WatchlistPageModel>& page) { page.reset(); }},
        {"deactivated", [](std::unique_ptr<WatchlistPageModel>& page) { page->setActive(false); }},
    };
    start(json(kWatchlistPayload));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller().hooks.clear();
        // The page must leave between the start and the end of the reconcile. The gate holds that
        // moment open until leave() has run.
        controller().reconcileGate.close();
        auto groupPage = page("all");
        settle();
        c.leave(groupPage);
        controller().reconcileGate.open();
        settle();
        // "reconciled" shows that the work finishes even though the page has left or is gone. Only
        // the refresh that would have followed it is dropped.
        EXPECT_EQ(firstActivationHooks(), (WatchCodes{"reconcile", "reconciled"}));
    }
}

// ---- Trend prefetch and visible funds.

TEST(WatchlistRows, VisibleSliceFromTheScrollOffset) {
    // `expected` holds the index of the first visible fund and the number of funds from there on,
    // at most ten.
    struct Case {
        std::size_t count;
        double offset;
        WatchlistVisibleSlice expected;
    };
    // The numbers follow from rows 56 high: 55.9 is still within row 0, 560 / 56 is row 10, and
    // 1200 / 56 is 21.4, so row 21 with four of the 25 funds left. An offset before the start or
    // one that is not a number counts as 0, and one past the end stops at index 24. An empty list
    // gives {0, 0} at any offset.
    const Case cases[] = {
        {0, 0, {0, 0}},
        {0, 560, {0, 0}},
        {25, 0, {0, 10}},
        {25, 55.9, {0, 10}},
        {25, 560, {10, 10}},
        {25, 1200, {21, 4}},
        {25, 1e9, {24, 1}}, // past the end: the last fund
        {25, -80, {0, 10}}, // pulled past the top
        {25, std::numeric_limits<double>::quiet_NaN(), {0, 10}},
        {5, 0, {0, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " funds at " + std::to_string(c.offset));
        EXPECT_EQ(watchlistVisibleSlice(c.count, c.offset), c.expected);
    }
}

TEST_F(WatchlistPageModelTest, EveryBuildPrefetchesTrendsAndOnlyTheActivePageIsPrioritisedAfter500ms) {
    start(json(kWatchlistPayload));
    auto groupPage = page("all", "", false);
    auto holdingPage = page("holding");
    settle();
    // One plain prefetch per page and build, active or not.
    EXPECT_EQ(trendHooks(), (WatchCodes{"trendQueue:3", "trendQueue:2"}));
    // One millisecond short of the delay, then exactly on it. The pair of steps pins the 500 ms
    // from both sides.
    clock_.advance(milliseconds(499));
    EXPECT_EQ(trendHooks().size(), 2U);
    clock_.advance(milliseconds(1));
    // The urgent request is for two funds, the holding page's number. One from the inactive page
    // would have read "trendQueue:3:prioritize".
    EXPECT_EQ(trendHooks(), (WatchCodes{"trendQueue:3", "trendQueue:2", "trendQueue:2:prioritize"}));

    // A later publication builds both pages again.
    runTask(controller().updateFundMemo("000001", "长期持有"));
    // The builds wait for settle(), so clearing here, after the publication and before it, leaves
    // just this round's requests in the log.
    controller().hooks.clear();
    settle();
    clock_.advance(milliseconds(500));
    EXPECT_EQ(trendHooks(), (WatchCodes{"trendQueue:3", "trendQueue:2", "trendQueue:2:prioritize"}));
}

TEST_F(WatchlistPageModelTest, ReportsTheFirstTenAtEachBuildAndTheScrolledSliceAfter120msOfQuiet) {
    start(manyWatchedFunds(25));
    auto groupPage = page("all");
    settle();
    WatchCodes firstTen;
    for (int i = 0; i < 10; ++i) {
        firstTen.push_back(std::to_string(100000 + i));
    }
    EXPECT_EQ(visible(), firstTen);
    // Lets the urgent request that belongs to the build go by before the log is cleared. Otherwise
    // it would fall due during the scrolling below and be taken for the scroll's own.
    clock_.advance(milliseconds(500));
    controller().hooks.clear();

    groupPage->setScrollOffset(3 * 56);
    clock_.advance(milliseconds(100));
    // Arrives 100 ms after the first scroll and starts the quiet time afresh. At 119 ms from here,
    // 219 ms have passed since the first scroll and still nothing is reported.
    groupPage->setScrollOffset(560);
    clock_.advance(milliseconds(119));
    EXPECT_EQ(visible(), firstTen); // still scrolling
    clock_.advance(milliseconds(1));
    WatchCodes slice;
    for (int i = 10; i < 20; ++i) {
        slice.push_back(std::to_string(100000 + i));
    }
    EXPECT_EQ(visible(), slice);
    // The report of a scrolled slice also asks for the trends of its ten funds at once and with
    // priority. The intermediate offset left no request of its own.
    EXPECT_EQ(trendHooks(), (WatchCodes{"trendQueue:10:prioritize"}));

    // Past the end: from the last fund.
    groupPage->setScrollOffset(99999);
    // 99999 / 56 lies far beyond the 25 funds, so the slice starts at the last index, 24, and
    // holds one code.
    clock_.advance(milliseconds(120));
    EXPECT_EQ(visible(), (WatchCodes{"100024"}));
}

TEST_F(WatchlistPageModelTest, AnInactivePageReportsNothing) {
    start(json(kWatchlistPayload));
    // Puts in a known list first, so that any report from the page would show by replacing it.
    controller().reportVisibleFunds({"000003"});
    auto groupPage = page("all", "", false);
    settle();
    groupPage->setScrollOffset(56);
    // Long enough for both the 120 ms after a scroll and the 500 ms after a build, so neither can
    // still be waiting when the checks run.
    clock_.advance(milliseconds(500));
    EXPECT_EQ(visible(), (WatchCodes{"000003"}));
    // The colon after the 3 matches only the urgent form. The plain "trendQueue:3" is allowed,
    // because an inactive page prefetches at its build too.
    EXPECT_TRUE(controller().hooksStartingWith("trendQueue:3:").empty());
}

TEST_F(WatchlistPageModelTest, AnEmptyListReportsAnEmptyListWhenThePageBecomesActive) {
    start(payloadWatching({}));
    auto holdingPage = page("holding", "", false);
    settle();
    // Comes after settle(), so the list holds a code from elsewhere at the moment the page becomes
    // active.
    controller().reportVisibleFunds({"000003"});
    holdingPage->setActive(true);
    clock_.advance(milliseconds(120));
    // The empty list has to be reported rather than skipped, or the code set before would go on
    // counting as visible.
    EXPECT_TRUE(visible().empty());
}

TEST_F(WatchlistPageModelTest, TheDetailLinkCarriesThePagesGroupOnlyWhileItShowsAGroup) {
    // The scope decides whether an id goes along: "all" with g2 sends an empty one. The group
    // fallback plays no part, so "gone" is sent although the page shows the funds of g1.
    struct Case {
        const char* scope;
        const char* groupId;
        const char* sentGroupId;
    };
    // A group id that no longer exists still goes along: the page's own id, until the shell hands
    // the page a new one.
    const Case cases[] = {{"group", "g2", "g2"}, {"group", "gone", "gone"}, {"group", "", ""},
                          {"all", "g2", ""},     {"holding", "", ""},       {"alipay", "", ""}};
    start(json(kWatchlistPayload));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scope) + "/" + c.groupId);
        auto shown = page(c.scope, c.groupId);
        settle();
        std::vector<std::pair<QString, QString>> opened;
        QObject::connect(
            shown.get(), &WatchlistPageModel::detailRequested,
            [&](const QString& code, const QString& groupId) { opened.emplace_back(code, groupId); });
        shown->openDetail(QStringLiteral("000001"));
        // Stops the test here if the signal did not come exactly once, since the lines below read
        // the first entry.
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0].first, QStringLiteral("000001"));
        EXPECT_EQ(opened[0].second, QString::fromUtf8(c.sentGroupId));
    }
}

// ---- Open search, masked flag, selection, expansion.

TEST_F(WatchlistPageModelTest, TheActivePageTakesTheOpenSearchRequest) {
    start(json(kWatchlistPayload));
    auto groupPage = page("all", "", false);
    auto holdingPage = page("holding");
    settle();
    QSignalSpy holdingFocus(holdingPage.get(), &WatchlistPageModel::searchFocusRequested);
    QSignalSpy groupFocus(groupPage.get(), &WatchlistPageModel::searchFocusRequested);

    link_.requestSearch();
    settle();
    // The page that takes the request also clears it in the link, which keeps another page from
    // opening its search for the same request.
    EXPECT_FALSE(link_.searchRequested);
    EXPECT_TRUE(holdingPage->isSearchVisible());
    EXPECT_EQ(holdingFocus.count(), 1);
    EXPECT_FALSE(groupPage->isSearchVisible());
    EXPECT_EQ(groupFocus.count(), 0);

    // With no page active the request stays for the page that becomes active.
    holdingPage->setActive(false);
    // No page is active now, so the signal goes out without anyone taking the request.
    link_.requestSearch();
    settle();
    EXPECT_TRUE(link_.searchRequested);
    // Activation has to look for a waiting request by itself, because the link sends no further
    // signal here.
    groupPage->setActive(true);
    settle();
    EXPECT_FALSE(link_.searchRequested);
    EXPECT_TRUE(groupPage->isSearchVisible());
    EXPECT_EQ(groupFocus.count(), 1);
}

TEST_F(WatchlistPageModelTest, SelectionExpansionAndMaskingBelongToThePageAndUpdateRowsInPlace) {
    start(json(kWatchlistPayload));
    auto groupPage = page("all");
    // A second page over the same controller, link and scope. What it does not take over from the
    // first is state of the page and not of the data.
    auto other = page("all");
    settle();
    WatchlistFundListModel& list = *groupPage->fundList();
    QSignalSpy resets(&list, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);

    groupPage->toggleHideAmounts();
    EXPECT_TRUE(groupPage->hideAmounts());
    EXPECT_FALSE(other->hideAmounts());
    // Masking hides figures in every row.
    EXPECT_EQ(changed.count(), 3);
    changed.clear();

    groupPage->toggleSelectionMode();
    groupPage->toggleSelected("000002");
    groupPage->toggleSelected("999999"); // not displayed: ticked but not counted
    EXPECT_EQ(groupPage->selectedCount(), 1);
    EXPECT_FALSE(groupPage->allSelected());
    // Entering selection mode and ticking a code without a row signal nothing, so the one change
    // is the row of 000002.
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(list.rows()[1].selected);

    // Ticks the displayed funds and leaves other ticks alone. The count is 3 although the set now
    // has four codes, 999999 being the fourth.
    groupPage->toggleSelectAll();
    EXPECT_EQ(groupPage->selectedCount(), 3);
    EXPECT_TRUE(groupPage->allSelected());
    groupPage->toggleSelectAll();
    EXPECT_EQ(groupPage->selectedCount(), 0);
    // The second call unticks the displayed funds only, so the code without a row survives it.
    EXPECT_EQ(groupPage->selectedCodes().values(), (WatchCodes{"999999"}));

    groupPage->toggleExpanded("000003");
    EXPECT_TRUE(list.rows()[2].expanded);
    EXPECT_TRUE(other->expandedCodes().values().empty());

    // A publication that adds a fund inserts its row; the others stay as they were.
    groupPage->toggleSelected("000001");
    runTask(
        controller().addFundsToScope({FundSummary::fromJson(Json{{"code", "000000"}, {"name", "新"}})}, ""));
    settle();
    // The new code comes first and moves the others down by one: 000001 from row 0 to 1 and 000003
    // from row 2 to 3. The ticked and opened states checked below must move along with them.
    EXPECT_EQ(listCodes(*groupPage), (WatchCodes{"000000", "000001", "000002", "000003"}));
    EXPECT_EQ(inserted.count(), 1);
    // A reset would make a view drop all its rows and lose its place, so a new fund has to arrive
    // as a single insertion.
    EXPECT_EQ(resets.count(), 0);
    EXPECT_TRUE(list.rows()[1].selected);
    EXPECT_TRUE(list.rows()[3].expanded);

    // Leaving selection mode empties the whole set, including 999999, which toggleSelectAll() had
    // left in it.
    groupPage->toggleSelectionMode();
    EXPECT_TRUE(groupPage->selectedCodes().values().empty());
    EXPECT_FALSE(list.rows()[1].selected);
}

// ---- Sorting, summary, scope tabs, trends.

TEST_F(WatchlistPageModelTest, TheSortChoiceReordersRowsInPlaceAndMaskingShowsTheScopeOrder) {
    start(json(kWatchlistPayload));
    auto holdingPage = page("holding");
    settle();
    WatchlistFundListModel& list = *holdingPage->fundList();
    QSignalSpy resets(&list, &QAbstractItemModel::modelReset);
    ASSERT_EQ(listCodes(*holdingPage), (WatchCodes{"000004", "000005"}));

    // Market values 225 and 10: ascending puts the smaller first.
    holdingPage->selectSortField("todayTotal");
    // Choosing a field sets descending order, so this single toggle makes it ascending, and 000005
    // with 10 comes before 000004 with 225.
    holdingPage->toggleSortOrder();
    settle();
    EXPECT_EQ(holdingPage->sortField(), WatchlistSortField::todayTotal);
    EXPECT_TRUE(holdingPage->sortAscending());
    EXPECT_EQ(holdingPage->sortLabel(), QStringLiteral("今日总值"));
    EXPECT_EQ(listCodes(*holdingPage), (WatchCodes{"000005", "000004"}));

    // The menu offers no way back to the custom order.
    holdingPage->selectSortField("custom");
    settle();
    // The fake link would have stored "custom", so the unchanged name shows that the page did not
    // pass the choice on.
    EXPECT_EQ(link_.sortField, "todayTotal");
    EXPECT_FALSE(holdingPage->sortMenu().front().toMap().value("enabled").toBool());

    // Masked: the scope's order and hidden figures at once; shown again: the chosen order.
    holdingPage->toggleHideAmounts();
    // There is no settle() after the toggle, so masking must reorder and rewrite the rows within
    // the call itself. Keeping the sorted order would give away which holding is larger even with
    // the figures hidden.
    EXPECT_EQ(listCodes(*holdingPage), (WatchCodes{"000004", "000005"}));
    EXPECT_EQ(list.rows()[0].texts->todayProfit.text, "****");
    EXPECT_EQ(holdingPage->summaryTexts().value("totalAssetsText").toString(), QStringLiteral("****"));
    holdingPage->toggleHideAmounts();
    EXPECT_EQ(listCodes(*holdingPage), (WatchCodes{"000005", "000004"}));
    // 225 + 10, the two market values, at two decimals.
    EXPECT_EQ(holdingPage->summaryTexts().value("totalAssetsText").toString(), QStringLiteral("235.00"));
    // Four changes of order have gone by, down to the last unmasking, and each had to be done
    // without resetting the list.
    EXPECT_EQ(resets.count(), 0);
}

TEST_F(WatchlistPageModelTest, ASummaryOfAGroupHoldsNoFigures) {
    start(json(kWatchlistPayload));
    auto groupPage = page("group", "g1");
    settle();
    const QVariantMap texts = groupPage->summaryTexts();
    // A group has no holdings to sum up, so today's profit and the rates show dashes, while the
    // total is written as a plain zero.
    EXPECT_EQ(texts.value("todayProfitText").toString(), QStringLiteral("¥ --"));
    EXPECT_EQ(texts.value("todayRateText").toString(), QStringLiteral("--"));
    EXPECT_EQ(texts.value("totalAssetsText").toString(), QStringLiteral("0.00"));
    EXPECT_EQ(texts.value("totalRateText").toString(), QStringLiteral("--"));
}

TEST_F(WatchlistPageModelTest, ScopeTabsAskTheShellForTheirScopeAndFollowTheHoldingScope) {
    start(json(kWatchlistPayload));
    // Set before the page is made, so its holding tab stands for this one platform from the first
    // build.
    link_.holding = "alipay";
    auto groupPage = page("group", "g2");
    settle();
    QSignalSpy requests(groupPage.get(), &WatchlistPageModel::scopePicked);
    const auto& tabs = groupPage->scopeTabs()->tabs();
    // All funds, the holding tab and one tab for each of the two groups, in that order, so index 3
    // is g2.
    ASSERT_EQ(tabs.size(), 4U);
    EXPECT_EQ(tabs[1].label, "支付宝");
    EXPECT_TRUE(tabs[3].selected);

    groupPage->selectScopeTab("holding"); // the label returns to the platform last chosen
    groupPage->selectScopeTab("group:g1");
    groupPage->selectScopeTab("all");
    groupPage->selectHoldingScope("tiantian");
    groupPage->selectHoldingScope("elsewhere"); // not a holding scope: nothing
    groupPage->selectScopeTab("group:gone");
    // Six choices were made but only four go out. The unknown holding scope and the group that
    // does not exist are dropped without a signal.
    ASSERT_EQ(requests.count(), 4);
    // Joins the signal's two arguments, scope and group id, into one text. The id is empty unless
    // a group was picked.
    const auto request = [&requests](int i) {
        return requests.at(i).at(0).toString() + "|" + requests.at(i).at(1).toString();
    };
    EXPECT_EQ(request(0), QStringLiteral("alipay|"));
    EXPECT_EQ(request(1), QStringLiteral("group|g1"));
    EXPECT_EQ(request(2), QStringLiteral("all|"));
    EXPECT_EQ(request(3), QStringLiteral("tiantian|"));

    // Groups removed: the strip shrinks in place.
    QSignalSpy removed(groupPage->scopeTabs(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy tabResets(groupPage->scopeTabs(), &QAbstractItemModel::modelReset);
    // copyWith replaces just the fields named in the argument, so the funds and the watch list
    // stay while both groups go.
    runTask(controller().persistLocalState(controller().state()->copyWith({.groups = JsonList{}})));
    settle();
    EXPECT_EQ(groupPage->scopeTabs()->count(), 2);
    // The two group tabs lie next to each other, so they go in one removal, and the two fixed tabs
    // are not touched.
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(tabResets.count(), 0);
}

// Rows of `days` rising (or falling) NAV changes ending on 27 Feb 2026.
Json watchlistTrendHistory(int days, double growth) {
    Json rows = Json::array();
    // A day with the opposite sign comes first and ends the run, so the trend is exactly `days`
    // long and not as long as the whole history.
    rows.push_back(Json{{"date", "2026-02-20"}, {"nav", 1.0}, {"growth", -growth}});
    for (int i = 0; i < days; ++i) {
        // Places the last row on the 27th: four days give 24, 25, 26 and 27. `days` must not go
        // above 7, since with 8 the first date would be the 20th, the one already used by the row
        // before the loop.
        const int day = 28 - days + i;
        const std::string date = std::string("2026-02-") + (day < 10 ? "0" : "") + std::to_string(day);
        // The nav climbs whatever the sign, so a falling history differs from a rising one only in
        // its growth values.
        rows.push_back(Json{{"date", date}, {"nav", 1.0 + 0.01 * i}, {"growth", growth}});
    }
    return Json{{"allRows", rows}};
}

TEST_F(WatchlistPageModelTest, TheTrendMemoIsRecomputedWhenItsKeyChangesAndPrunedWhenTheFundLeaves) {
    Json payload = json(kWatchlistPayload);
    payload["funds"][0]["zzl"] = 0.3;
    payload["funds"][0]["history"] = watchlistTrendHistory(4, 0.3);
    start(payload);
    auto groupPage = page("all");
    settle();
    ASSERT_TRUE(groupPage->trendMemo().contains("000001"));
    const auto first = groupPage->trendMemo().at("000001");
    ASSERT_TRUE(first.trend);
    // Four days of +0.3 follow one of -0.3, so the run upwards is four days long.
    EXPECT_EQ(*first.trend, (FundConsecutiveTrend{FundConsecutiveTrendType::up, 4}));
    // Points into the list's rows, so it is fetched again after the next publication rather than
    // kept across a rebuild.
    const WatchlistFundRow* row = &groupPage->fundList()->rows()[0];
    EXPECT_TRUE(row->texts->trendShown);
    EXPECT_EQ(row->texts->trendLabel, "连续4天上涨");

    // A build over the same records keeps the memo entry.
    groupPage->toggleExpanded("000002");
    EXPECT_EQ(groupPage->trendMemo().at("000001").key, first.key);

    // The fund record read anew with a falling history: a new key, a new trend.
    Json fallen = payload["funds"][0];
    // The record's own latest change is turned round together with its history, so the two agree
    // on the direction.
    fallen["zzl"] = -0.3;
    fallen["history"] = watchlistTrendHistory(3, -0.3);
    // Works on a copy and publishes it through persistLocalState(), the route by which the page
    // learns of the change.
    FundMap funds = *controller().state()->fundsByCode;
    funds.insertOrAssign("000001", FundSummary::fromJson(fallen));
    runTask(controller().persistLocalState(controller().state()->copyWith({.fundsByCode = funds})));
    settle();
    EXPECT_NE(groupPage->trendMemo().at("000001").key, first.key);
    row = &groupPage->fundList()->rows()[0];
    EXPECT_EQ(row->texts->trendLabel, "连续3天下跌");

    // The fund leaves the state: its entry goes.
    funds.erase("000001");
    // The "all" scope draws on the watch list and on the groups, so the code is taken out of the
    // funds and the watch list, and the groups are emptied as well.
    CodeSet watched = *controller().state()->watchCodes;
    watched.erase("000001");
    runTask(controller().persistLocalState(
        controller().state()->copyWith({.fundsByCode = funds, .watchCodes = watched, .groups = JsonList{}})));
    settle();
    // Checks the setup first. If the state still held the fund, its memo entry could rightly
    // remain and the next check would mean nothing.
    ASSERT_FALSE(controller().state()->fundsByCode->contains("000001"));
    EXPECT_FALSE(groupPage->trendMemo().contains("000001"));
}

TEST_F(WatchlistPageModelTest, APublicationChangesOnlyTheRowsWhoseFiguresChanged) {
    start(json(kWatchlistPayload));
    auto groupPage = page("all");
    settle();
    WatchlistFundListModel& list = *groupPage->fundList();
    QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);
    QSignalSpy resets(&list, &QAbstractItemModel::modelReset);
    QSignalSpy moved(&list, &QAbstractItemModel::rowsMoved);

    FundMap funds = *controller().state()->fundsByCode;
    Json updated = funds.find("000002")->toJson();
    updated["zzl"] = -1.5;
    funds.insertOrAssign("000002", FundSummary::fromJson(updated));
    runTask(controller().persistLocalState(controller().state()->copyWith({.fundsByCode = funds})));
    settle();
    ASSERT_EQ(changed.count(), 1);
    // 000002 is the second of the three displayed funds, so its row is 1. The other two must send
    // no change even though a whole new state was published.
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 1);
    EXPECT_EQ(list.rows()[1].texts->realRate.text, "-1.50%");
    EXPECT_EQ(list.data(list.index(1), WatchlistFundListModel::RealRateToneRole).toString(),
              QStringLiteral("fall"));
    EXPECT_EQ(resets.count(), 0);
    // Rows are in the scope's own order here, so a new rate gives no reason to move any of them.
    EXPECT_EQ(moved.count(), 0);
}

// Rows are rebuilt only when something they are built from changed (the fund record, its holding
// figures, its tags, the mask, the date), and the reused rows are exactly what a full build gives.
TEST_F(WatchlistPageModelTest, APublicationRebuildsOnlyTheRowsItChangedAndMatchesAFullBuild) {
    Json payload = json(kWatchlistPayload);
    // Gives this fund the date the fixture's clock starts on, which the last part of the test
    // depends on when it moves that clock by a day.
    payload["funds"][0]["jzrq"] = "2026-03-02"; // 000001's NAV of today: the "更新" badge
    payload["funds"][0]["zzl"] = 0.8;
    payload["tags"] = json(R"([{"id": "t1", "name": "长期", "theme": "red", "codes": ["000004"]}])");
    start(std::move(payload));
    auto holdingPage = page("holding");
    auto groupPage = page("all");
    settle();
    ASSERT_EQ(listCodes(*holdingPage), (WatchCodes{"000004", "000005"}));
    ASSERT_EQ(listCodes(*groupPage), (WatchCodes{"000001", "000002", "000003"}));
    // The rows' texts equal those of a page made now from the published state.
    const auto matchesAFullBuild = [this](WatchlistPageModel& shown) {
        // Made inactive, so that it neither reports visible funds nor starts a first activation.
        // Since it is new it has no rows to reuse and must build each one, which makes it the
        // yardstick for reused rows.
        auto fresh = page(shown.scope().toStdString(), {}, false);
        settle();
        const auto& rows = shown.fundList()->rows();
        const auto& expected = fresh->fundList()->rows();
        // The form with both end iterators also fails on lists of different length, so a missing
        // or extra row is caught.
        return std::equal(rows.begin(), rows.end(), expected.begin(), expected.end(),
                          [](const WatchlistFundRow& a, const WatchlistFundRow& b) {
                              // The texts are compared by content through the pointer, because the
                              // two pages hold separate objects.
                              return a.code == b.code && a.hasHolding == b.hasHolding && *a.texts == *b.texts;
                          });
    };
    // Publishes and settles in one step, so that rowsBuiltLastApply() read afterwards speaks of
    // this publication.
    const auto publish = [this](VarneloDataStateChanges changes) {
        runTask(controller().persistLocalState(controller().state()->copyWith(std::move(changes))));
        settle();
    };

    // A new NAV of one held fund: its row alone.
    FundMap funds = *controller().state()->fundsByCode;
    Json nav = funds.find("000004")->toJson();
    nav["dwjz"] = 1.6;
    funds.insertOrAssign("000004", FundSummary::fromJson(nav));
    publish({.fundsByCode = funds});
    EXPECT_EQ(holdingPage->rowsBuiltLastApply(), 1U);
    // 000004 is held but not in the "all" scope, so the same publication leaves the group page
    // nothing to rebuild.
    EXPECT_EQ(groupPage->rowsBuiltLastApply(), 0U);
    EXPECT_EQ(holdingPage->fundList()->rows()[0].texts->nav.text, "1.6000（02-27）");
    EXPECT_TRUE(matchesAFullBuild(*holdingPage));

    // More shares of 000005 (the fund record unchanged): its row alone.
    HoldingMap holdings = *controller().state()->holdings;
    holdings.insertOrAssign(
        "holding:tiantian:000005",
        HoldingEntry::fromJson(Json{{"code", "000005"}, {"share", 30}, {"costAmount", 30}}));
    publish({.holdings = holdings});
    EXPECT_EQ(holdingPage->rowsBuiltLastApply(), 1U);
    EXPECT_EQ(holdingPage->fundList()->rows()[1].texts->share.text, "30.00");
    EXPECT_TRUE(matchesAFullBuild(*holdingPage));

    // A tag now also holds 000001: that row alone on the group page.
    publish({.tags = json(R"([{"id": "t1", "name": "长期", "theme": "red", "codes": ["000004", "000001"]}])")
                         .get<JsonList>()});
    EXPECT_EQ(groupPage->rowsBuiltLastApply(), 1U);
    // 000004 had the tag already, so the wider tag changes nothing in the rows of the holding
    // page.
    EXPECT_EQ(holdingPage->rowsBuiltLastApply(), 0U);
    EXPECT_EQ(groupPage->fundList()->rows()[0].texts->tags,
              (std::vector<WatchlistTagBadge>{{"长期", "red"}}));
    EXPECT_TRUE(matchesAFullBuild(*groupPage));

    // Ticking and opening rows builds none; masking builds them all.
    groupPage->toggleExpanded("000002");
    // Opening a row is kept apart from its texts, so none has to be built for it.
    EXPECT_EQ(groupPage->rowsBuiltLastApply(), 0U);
    groupPage->toggleHideAmounts();
    EXPECT_EQ(groupPage->rowsBuiltLastApply(), 3U);
    groupPage->toggleHideAmounts();

    // The next day: every row again, and 000001's NAV of yesterday is no longer "更新".
    ASSERT_TRUE(groupPage->fundList()->rows()[0].texts->updated);
    clock_.advance(std::chrono::hours(24));
    // Moving the clock alone publishes nothing. This signal makes the pages build, and only then
    // do they find that the date has changed.
    emit link_.changed();
    settle();
    EXPECT_EQ(groupPage->rowsBuiltLastApply(), 3U);
    EXPECT_FALSE(groupPage->fundList()->rows()[0].texts->updated);
    EXPECT_TRUE(matchesAFullBuild(*groupPage));
    EXPECT_TRUE(matchesAFullBuild(*holdingPage));
}

// ---- Bound to the app scope's objects.

TEST_F(WatchlistPageModelTest, OverTheAppScopeTheGroupFallbackAndTheSearchRequestReachTheShellSelection) {
    start(json(kWatchlistPayload));
    ScreenSelectionState selection;
    VarneloStateModel stateModel(controller(), selection);
    // This link answers from the app's own objects and not from a fixture field, so the session
    // has to be handed to the state model before the page can show any data.
    stateModel.setSession(account_.session);
    AppScopeWatchlistLink link(stateModel, selection);
    // Declared last, so it is destroyed first, before the link, state model and selection it works
    // with.
    WatchlistPageModel groupPage(controller(), link, clock_,
                                 {.scope = "group", .groupId = "gone", .active = true});
    clock_.runDue();
    EXPECT_EQ(groupPage.viewState(), WatchlistPageModel::Data);
    // The fallback from "gone" to g1 travels through the real link into the selection, with no
    // fake in between.
    EXPECT_EQ(selection.groupSelection(), QStringLiteral("g1"));

    selection.setSearchRequested(true);
    clock_.runDue();
    EXPECT_FALSE(selection.searchRequested());
    EXPECT_TRUE(groupPage.isSearchVisible());
}

// ---- The page in QML.

// The item named `name` under `root` in the item tree (list delegates have no QObject parent).
QQuickItem* findWatchlistItem(QQuickItem* root, const QString& name) {
    // A null root comes back as null, so a lookup below an item that was not found gives null
    // instead of crashing.
    if (root == nullptr || root->objectName() == name) {
        return root;
    }
    // Goes depth first and returns the first match, so for a name that repeats in each row the
    // search has to start at the row wanted.
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findWatchlistItem(child, name)) {
            return found;
        }
    }
    return nullptr;
}

TEST_F(WatchlistPageModelTest, QmlPageShowsSignedOutThenTheSignedInUsersFunds) {
    make();
    runTask(controller().initialize());
    auto groupPage = page("all");
    settle();

    // Declared after the page, so the window and its items go before the model they are bound to.
    QQuickView view;
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    // Has to come before setSource(), which creates the root item. The page needs its model from
    // the first binding on.
    view.setInitialProperties({{QStringLiteral("pageModel"), QVariant::fromValue(groupPage.get())}});
    view.setSource(QUrl(QStringLiteral("qrc:/Varnelo/features/watchlist/WatchlistPage.qml")));
    ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
    view.resize(480, 640);
    view.show();
    QQuickItem* root = view.rootObject();
    const auto item = [root](const char* name) { return findWatchlistItem(root, QString::fromUtf8(name)); };
    ASSERT_NE(item("watchlistSignedOutView"), nullptr);
    EXPECT_TRUE(item("watchlistSignedOutView")->isVisible());
    EXPECT_FALSE(item("watchlistFundList")->isVisible());

    account_.signIn("u1");
    store("u1", json(kWatchlistPayload));
    emit link_.changed();
    settle();
    EXPECT_TRUE(item("watchlistLoadingView")->isVisible());
    // The loading view exposes the spinner it has created through its "item" property, so the
    // spinner is reached from there and not by a name.
    auto* spinner =
        qobject_cast<QQuickItem*>(item("watchlistLoadingView")->property("item").value<QObject*>());
    ASSERT_NE(spinner, nullptr);
    EXPECT_TRUE(spinner->property("running").toBool());
    EXPECT_GT(spinner->width(), 0);
    runTask(controller().initialize());
    settle();
    EXPECT_FALSE(item("watchlistSignedOutView")->isVisible());
    EXPECT_FALSE(item("watchlistLoadingView")->isVisible());
    // Out of loading the page holds no indicator: a stopped one fades out on the render thread for
    // 250 ms even when hidden, and the window draws frame after frame meanwhile.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Compares the class name as text, so no header for the control's C++ type is needed.
    const auto isIndicator = [](const QObject* each) { return each->inherits("QQuickBusyIndicator"); };
    // The deletions that were put off have just been carried out, so what is found here is really
    // still alive and not merely waiting to go.
    const QList<QObject*> inLoadingView = item("watchlistLoadingView")->findChildren<QObject*>();
    EXPECT_FALSE(isIndicator(item("watchlistLoadingView")));
    EXPECT_TRUE(std::none_of(inLoadingView.begin(), inLoadingView.end(), isIndicator));
    EXPECT_TRUE(item("watchlistFundList")->isVisible());
    // Row items appear only as the window processes events, so the row is waited for and not
    // expected right after settle().
    ASSERT_TRUE(processEventsUntil([&item] { return item("watchlistFundRow_000001") != nullptr; },
                                   std::chrono::seconds(10)));
    // Each row has an item with this name, so the search starts inside the row of 000001.
    auto* name = findWatchlistItem(item("watchlistFundRow_000001"), QStringLiteral("watchlistFundName"));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->property("text").toString(), QStringLiteral("甲"));

    // Carries markup on purpose. The page must show the tags as characters and not apply them,
    // hence the check for plain text below.
    link_.failure = "<b>磁盘已满</b>";
    emit link_.changed();
    settle();
    EXPECT_TRUE(item("watchlistFailureView")->isVisible());
    EXPECT_EQ(item("watchlistFailureView")->property("text").toString(),
              QStringLiteral("加载失败: <b>磁盘已满</b>"));
    EXPECT_EQ(item("watchlistFailureView")->property("textFormat").toInt(), Qt::PlainText);
}

// Clicks the centre of the visible item named `name` anywhere in the window (menus included).
bool clickWatchlistItem(QQuickView& view, const QString& name) {
    // Starts at the window's content item and not at the page's root, because an open menu does
    // not lie under the page.
    QQuickItem* found = findWatchlistItem(view.contentItem(), name);
    if (found == nullptr || !found->isVisible()) {
        return false;
    }
    const QPointF centre = found->mapToScene(QPointF(found->width() / 2, found->height() / 2));
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    return true;
}

TEST_F(WatchlistPageModelTest, QmlRowsOpenSortAndSwitchScopeAndKeepTheirPlaceAcrossAPublication) {
    // With 60 rows the list is much longer than the window, so there is room to scroll and rows
    // out of sight have no need of an item.
    start(manyWatchedFunds(60));
    auto groupPage = page("all");
    settle();
    QSignalSpy scopeRequests(groupPage.get(), &WatchlistPageModel::scopePicked);

    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setInitialProperties({{QStringLiteral("pageModel"), QVariant::fromValue(groupPage.get())}});
    view.setSource(QUrl(QStringLiteral("qrc:/Varnelo/features/watchlist/WatchlistPage.qml")));
    ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
    view.resize(420, 720);
    view.show();
    // Mouse events are sent further down, and the window must be on screen before they can reach
    // its items.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const auto item = [&view](const QString& name) { return findWatchlistItem(view.contentItem(), name); };
    const auto waitFor = [&item](const QString& name) {
        // An item may exist while it is still hidden, for example an entry of a closed menu, so
        // both conditions must hold before a click.
        return processEventsUntil([&item, name] { return item(name) != nullptr && item(name)->isVisible(); },
                                  std::chrono::seconds(10));
    };

    // A tap on a row opens its panel.
    ASSERT_TRUE(waitFor(QStringLiteral("watchlistRowTap_100000")));
    ASSERT_TRUE(clickWatchlistItem(view, QStringLiteral("watchlistRowTap_100000")));
    EXPECT_TRUE(groupPage->expandedCodes().contains("100000"));
    ASSERT_TRUE(waitFor(QStringLiteral("watchlistDetailPanel_100000")));

    // Scrolled down with a second panel open, a publication keeps the position and both panels.
    auto* list = qobject_cast<QQuickItem*>(item(QStringLiteral("watchlistFundList")));
    ASSERT_NE(list, nullptr);
    // A list's content does not have to begin at 0, so positions are counted from originY.
    list->setProperty("contentY", list->property("originY").toDouble() + 700);
    ASSERT_TRUE(
        processEventsUntil([&item] { return item(QStringLiteral("watchlistRowTap_100015")) != nullptr; },
                           std::chrono::seconds(10)));
    groupPage->toggleExpanded("100015");
    ASSERT_TRUE(waitFor(QStringLiteral("watchlistDetailPanel_100015")));
    QTest::qWait(300); // the panel's height animation
    // Read only once the panel has stopped growing, since a moving panel could shift the position
    // and make the exact comparison below fail.
    const double scrolled = list->property("contentY").toDouble();
    EXPECT_TRUE(item(QStringLiteral("watchlistPinnedScopeStrip"))->isVisible());
    FundMap funds = *controller().state()->fundsByCode;
    // The rows next to the open panel and one far above the visible part. A row rebuilt at the
    // wrong size or place around the panel would move the position.
    for (const char* code : {"100014", "100016", "100000"}) {
        Json changed = funds.find(code)->toJson();
        changed["zzl"] = 1.25;
        funds.insertOrAssign(code, FundSummary::fromJson(changed));
    }
    runTask(controller().persistLocalState(controller().state()->copyWith({.fundsByCode = funds})));
    settle();
    QCoreApplication::processEvents();
    EXPECT_DOUBLE_EQ(list->property("contentY").toDouble(), scrolled);
    ASSERT_NE(item(QStringLiteral("watchlistDetailPanel_100015")), nullptr);
    EXPECT_TRUE(item(QStringLiteral("watchlistDetailPanel_100015"))->isVisible());
    EXPECT_EQ(
        item(QStringLiteral("watchlistRealRate_100016"))->childItems().at(0)->property("text").toString(),
        QStringLiteral("+1.25%"));
    // The row of 100000 is scrolled out of view, so its open state is asked of the model and not
    // of an item.
    EXPECT_TRUE(groupPage->expandedCodes().contains("100000"));

    // Back at the top: sort through the menu, then switch the scope through the holding menu.
    list->setProperty("contentY", list->property("originY").toDouble());
    ASSERT_TRUE(waitFor(QStringLiteral("watchlistSortButton")));
    ASSERT_TRUE(clickWatchlistItem(view, QStringLiteral("watchlistSortButton")));
    ASSERT_TRUE(waitFor(QStringLiteral("watchlistSortEntry_code")));
    EXPECT_FALSE(item(QStringLiteral("watchlistSortEntry_custom"))->isEnabled());
    ASSERT_TRUE(clickWatchlistItem(view, QStringLiteral("watchlistSortEntry_code")));
    settle();
    EXPECT_EQ(link_.sortField, "code");
    EXPECT_EQ(groupPage->sortLabel(), QStringLiteral("代码排序"));
    // Descending by code: the last code first.
    EXPECT_EQ(listCodes(*groupPage).front(), "100059");

    // The sort menu must be closed before the next click, or it could take that click for itself.
    ASSERT_TRUE(processEventsUntil([&item] {
        QQuickItem* menu = item(QStringLiteral("watchlistSortEntry_code"));
        return menu == nullptr || !menu->isVisible();
    }));
    ASSERT_TRUE(waitFor(QStringLiteral("watchlistScopeTab_holdingArrow")));
    ASSERT_TRUE(clickWatchlistItem(view, QStringLiteral("watchlistScopeTab_holdingArrow")));
    ASSERT_TRUE(waitFor(QStringLiteral("watchlistScopeTab_holdingEntry_alipay")));
    ASSERT_TRUE(clickWatchlistItem(view, QStringLiteral("watchlistScopeTab_holdingEntry_alipay")));
    // The menu entry only asks for the scope. The test has no shell to answer, so the signal is
    // what there is to check.
    ASSERT_EQ(scopeRequests.count(), 1);
    EXPECT_EQ(scopeRequests.at(0).at(0).toString(), QStringLiteral("alipay"));
}

// A click while a panel above grows or folds (the rows below still moving) opens the row that was
// under the pointer when the button went down, not the one that slid under it before the release.
TEST_F(WatchlistPageModelTest, QmlAClickDuringThePanelAnimationLandsOnTheRowUnderThePress) {
    start(manyWatchedFunds(20));
    auto groupPage = page("all");
    settle();

    QQuickView view;
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setInitialProperties({{QStringLiteral("pageModel"), QVariant::fromValue(groupPage.get())}});
    view.setSource(QUrl(QStringLiteral("qrc:/Varnelo/features/watchlist/WatchlistPage.qml")));
    ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
    view.resize(420, 900);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    const auto item = [&view](const QString& name) { return findWatchlistItem(view.contentItem(), name); };
    const auto tapArea = [&item](const char* code) {
        return item(QStringLiteral("watchlistRowTap_") + code);
    };
    ASSERT_TRUE(processEventsUntil([&] { return tapArea("100003") != nullptr; }, std::chrono::seconds(10)));

    struct Case {
        const char* animated; // the row whose panel opens (or folds) first
        const char* clicked;  // the row under the pointer at the press
    };
    // Opening 100000 pushes the rows below down; folding it again pulls them up.
    // The panels of the previous case may still be moving (a slow machine releases early): each
    // case starts once the rows have stood still for longer than a panel's animation.
    const auto rowsStandStill = [](QQuickItem* probe) {
        // Follows one item's height in the window and starts the timer again on each move. It
        // succeeds after 400 ms without movement and gives up after ten seconds.
        double last = probe->mapToScene(QPointF(0, 0)).y();
        QElapsedTimer still;
        still.start();
        return processEventsUntil(
            [&] {
                const double y = probe->mapToScene(QPointF(0, 0)).y();
                if (y != last) {
                    last = y;
                    still.restart();
                }
                return still.elapsed() > 400;
            },
            std::chrono::seconds(10));
    };
    // The order matters, because open rows carry over. The first case opens 100000 and clicks
    // 100001, leaving both open. The second finds 100000 open, so its toggle folds it, and the
    // click opens 100002, leaving 100001 and 100002.
    for (const Case& c : {Case{"100000", "100001"}, Case{"100000", "100002"}}) {
        SCOPED_TRACE(c.clicked);
        const WatchCodes before = groupPage->expandedCodes().values();
        QQuickItem* target = tapArea(c.clicked);
        ASSERT_NE(target, nullptr);
        ASSERT_TRUE(rowsStandStill(target));
        // Taken before the toggle and used for press and release alike. The pointer stands still
        // and only the rows move.
        const QPoint press = target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint();
        const double startY = target->mapToScene(QPointF(0, 0)).y();

        groupPage->toggleExpanded(QString::fromLatin1(c.animated));
        QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, press);
        // Released once the row has slid well away from under the pointer.
        ASSERT_TRUE(processEventsUntil(
            [&] {
                // The press is at the row's centre, half a height from its edge, so a slide of
                // three quarters of the height puts the row clear of the pointer. A release at
                // that point then lies over something else.
                return std::abs(target->mapToScene(QPointF(0, 0)).y() - startY) > target->height() * 0.75;
            },
            std::chrono::seconds(10)));
        QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, press);

        WatchCodes expected = before;
        // Worked out from the state before the toggle, so the same code covers a panel that opens
        // and one that folds.
        const bool opening = std::find(before.begin(), before.end(), c.animated) == before.end();
        if (opening) {
            expected.push_back(c.animated);
        } else {
            std::erase(expected, std::string(c.animated));
        }
        expected.push_back(c.clicked);
        WatchCodes shown = groupPage->expandedCodes().values();
        // The codes come in no order the test relies on, so both lists are sorted before they are
        // compared.
        std::sort(shown.begin(), shown.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(shown, expected);
    }

    // A long press asks for the fund's actions and opens no panel.
    QSignalSpy actions(item(QStringLiteral("watchlistFundRow_100003")), SIGNAL(actionsRequested(QString)));
    // A name that does not match would leave a spy that never counts, and the wait below would
    // then fail without saying why.
    ASSERT_TRUE(actions.isValid());
    const WatchCodes open = groupPage->expandedCodes().values();
    QQuickItem* held = tapArea("100003");
    const QPoint at = held->mapToScene(QPointF(held->width() / 2, held->height() / 2)).toPoint();
    QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, at);
    // The button is still down while this waits, so the request must come from holding it and not
    // from letting go.
    ASSERT_TRUE(processEventsUntil([&] { return actions.count() == 1; }, std::chrono::seconds(10)));
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, at);
    EXPECT_EQ(actions.at(0).at(0).toString(), QStringLiteral("100003"));
    // The release after a long press must not count as a tap, so the open rows are the same as
    // before it.
    EXPECT_EQ(groupPage->expandedCodes().values(), open);
}

} // namespace
} // namespace varnelo::testing
