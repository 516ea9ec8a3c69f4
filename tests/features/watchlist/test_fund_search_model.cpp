/*
 * Drives the fund search model through typing, replies and adding a fund, while the test decides
 * when time passes and when a search answers. A fake clock releases the debounced query,
 * HeldSearch keeps the search suspended until its reply is set, and a scripted UI port answers the
 * sheet that asks where a fund should go. The outcome is read back as result rows, a view state
 * and snack bar texts, and for the account as watch codes, groups and saves. Replies may need the
 * event loop to arrive, so tests pump events before checking their effect.
 */
#include "app/widgets/snack_bar_service.h"
#include "features/watchlist/search/fund_add_scope_sheet.h"
#include "features/watchlist/search/fund_search_model.h"
#include "support/controller_fixture.h"
#include "support/scripted_ui_port.h"

#include <QVariantMap>

#include <map>

namespace varnelo::testing {
namespace {

// "000001" watched and in g1 (stored with blanks around it); "000003" in no scope at all.
const char* const kSearchPayload = R"({
    "funds": [
        {"code": "000001", "name": "甲", "dwjz": 2.0, "jzrq": "2026-02-27"},
        {"code": "000002", "name": "乙", "dwjz": 1.0, "jzrq": "2026-02-27"}
    ],
    "watchCodes": ["000001"],
    "groups": [{"id": "g1", "name": "白酒", "sort": 0, "codes": [" 000001 "]},
               {"id": "g2", "name": "医药", "sort": 1, "codes": ["000002"]},
               {"id": "g3", "name": "港股", "sort": 2, "codes": []}]
})";

FundSummary searchHit(const std::string& code, const std::string& name) {
    return FundSummary::fromJson(Json{{"code", code}, {"name", name}});
}

// Search replies the test hands out when it chooses, per query.
class HeldSearch {
public:
    std::vector<std::string> calls;

    FundSearchModel::SearchFunction function() {
        return [this](std::string query) -> QCoro::Task<std::vector<FundSummary>> {
            calls.push_back(query);
            // The first use of a key creates a pending reply, and answer() and fail() find the
            // same entry by the query text, so that text must match what the model sent exactly.
            SharedResult<std::vector<FundSummary>> reply = replies_[query];
            auto waiting = reply.wait();
            co_return co_await std::move(waiting);
        };
    }
    void answer(const std::string& query, std::vector<FundSummary> funds) {
        replies_[query].setValue(std::move(funds));
    }
    void fail(const std::string& query) { replies_[query].setError(failure("搜索服务不可用")); }
    // Ends the searches a test left waiting, so no suspended search outlives it.
    void answerTheRest() {
        for (auto& [query, reply] : replies_) {
            if (!reply.isDone()) {
                reply.setValue({});
            }
        }
    }

private:
    std::map<std::string, SharedResult<std::vector<FundSummary>>> replies_;
};

class FundSearchModelTest : public ControllerTest {
protected:
    void SetUp() override {
        loaded("u1", json(kSearchPayload));
        search_ =
            std::make_unique<FundSearchModel>(controller(), port_, snackBars_, clock_, held_.function());
        QObject::connect(&snackBars_, &SnackBarService::shown,
                         [this](const QString& text) { snacks_.push_back(text.toStdString()); });
    }
    // The order matters. The model goes first, so late replies meet no living model; then the open
    // searches are completed and events are pumped, which lets the resumed tasks finish while the
    // rest of the fixture still exists.
    void TearDown() override {
        search_.reset();
        held_.answerTheRest();
        QCoreApplication::processEvents();
        ControllerTest::TearDown();
    }
    // Types `text` and lets the debounce run out.
    void typeAndWait(const QString& text) {
        search_->setText(text);
        clock_.advance(FundSearchModel::kDebounce);
    }
    // One string per row in display order, with a plus for a fund that is already added, so
    // "000001+" checks order and mark together.
    std::vector<std::string> shownCodes() const {
        std::vector<std::string> codes;
        for (const FundSearchResultRow& row : search_->results()->rows()) {
            codes.push_back(row.code + (row.alreadyAdded ? "+" : ""));
        }
        return codes;
    }

    HeldSearch held_;
    ScriptedUiPort port_;
    SnackBarService snackBars_{clock_};
    // Every message so far: those shown, then those still waiting their turn.
    std::vector<std::string> snacks() const {
        // The service shows messages in turn and holds the others back, so reading snacks_ alone
        // would miss a message that is still queued.
        std::vector<std::string> all = snacks_;
        for (const QString& text : snackBars_.queuedTexts()) {
            all.push_back(text.toStdString());
        }
        return all;
    }
    std::vector<std::string> snacks_;
    // Held by pointer so that a test can destroy the model while one of its tasks is suspended,
    // and so that TearDown can end it before the replies.
    std::unique_ptr<FundSearchModel> search_;
};

TEST_F(FundSearchModelTest, TheFirstKeystrokeShowsNoMatchUntilTheDebouncedSearchStarts) {
    search_->setText(QStringLiteral("白"));
    EXPECT_TRUE(search_->isActive());
    // The text is active but no search has started and there are no rows yet, so the view is
    // NoMatch. The spinner needs a running search.
    EXPECT_EQ(search_->resultView(), FundSearchModel::NoMatch);
    clock_.advance(FundSearchModel::kDebounce - std::chrono::milliseconds(1));
    EXPECT_TRUE(held_.calls.empty());
    // Typing again restarts the pause.
    search_->setText(QStringLiteral("白酒"));
    // Counted from the first keystroke, two pauses less two milliseconds have now passed. Still
    // having no call shows that the second keystroke started the pause afresh.
    clock_.advance(FundSearchModel::kDebounce - std::chrono::milliseconds(1));
    EXPECT_TRUE(held_.calls.empty());
    clock_.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(held_.calls, (std::vector<std::string>{"白酒"}));
    EXPECT_EQ(search_->resultView(), FundSearchModel::Spinner);

    held_.answer("白酒", {searchHit("000003", "丙"), searchHit("000001", "甲")});
    ASSERT_TRUE(processEventsUntil([this] { return !search_->isSearching(); }));
    EXPECT_EQ(search_->resultView(), FundSearchModel::Results);
    // "000001" is watched: its button is muted.
    EXPECT_EQ(shownCodes(), (std::vector<std::string>{"000003", "000001+"}));

    // A later query keeps the earlier results on screen while it runs.
    typeAndWait(QStringLiteral("丙"));
    EXPECT_EQ(search_->resultView(), FundSearchModel::Results);
    EXPECT_EQ(shownCodes(), (std::vector<std::string>{"000003", "000001+"}));
}

// The later query is answered first and ends the searching state. The reply to 甲 then arrives for
// a query that has been replaced, and it may change neither the rows nor that state.
TEST_F(FundSearchModelTest, RepliesInReverseOrderShowOnlyTheLaterQuery) {
    typeAndWait(QStringLiteral("甲"));
    typeAndWait(QStringLiteral("乙"));
    ASSERT_EQ(held_.calls, (std::vector<std::string>{"甲", "乙"}));

    held_.answer("乙", {searchHit("000002", "乙")});
    ASSERT_TRUE(processEventsUntil([this] { return !search_->isSearching(); }));
    held_.answer("甲", {searchHit("000001", "甲")});
    // Gives the outdated reply its chance to be delivered; without this the checks below could
    // pass merely because it had not arrived yet.
    QCoreApplication::processEvents();
    // 000002 has the plus although the watch list lacks it. The payload holds it in g2 and among
    // the funds, so the mark does not rest on the watch list alone.
    EXPECT_EQ(shownCodes(), (std::vector<std::string>{"000002+"}));
    EXPECT_FALSE(search_->isSearching());
}

TEST_F(FundSearchModelTest, ClearingTheTextMakesNoCallAndDropsTheRunningSearch) {
    typeAndWait(QStringLiteral("甲"));
    held_.answer("甲", {searchHit("000001", "甲")});
    ASSERT_TRUE(processEventsUntil([this] { return search_->results()->count() == 1; }));
    typeAndWait(QStringLiteral("乙"));

    search_->clear();
    EXPECT_FALSE(search_->isActive());
    clock_.advance(FundSearchModel::kDebounce);
    EXPECT_EQ(held_.calls, (std::vector<std::string>{"甲", "乙"}));
    EXPECT_EQ(search_->results()->count(), 0);
    EXPECT_FALSE(search_->isSearching());
    // The reply of the search that was running when the field was cleared comes too late.
    held_.answer("乙", {searchHit("000002", "乙")});
    QCoreApplication::processEvents();
    EXPECT_EQ(search_->results()->count(), 0);
    // Blanks only count as empty.
    typeAndWait(QStringLiteral("   "));
    EXPECT_EQ(held_.calls.size(), 2U);
    EXPECT_FALSE(search_->isActive());
}

TEST_F(FundSearchModelTest, AFailedSearchShowsAnEmptyListAndNoMessage) {
    typeAndWait(QStringLiteral("甲"));
    held_.answer("甲", {searchHit("000001", "甲")});
    ASSERT_TRUE(processEventsUntil([this] { return search_->results()->count() == 1; }));
    typeAndWait(QStringLiteral("甲乙"));
    held_.fail("甲乙");
    ASSERT_TRUE(processEventsUntil([this] { return !search_->isSearching(); }));
    // Unlike a query that is still running, a failed one removes the rows of the query before it.
    EXPECT_EQ(search_->results()->count(), 0);
    EXPECT_EQ(search_->resultView(), FundSearchModel::NoMatch);
    EXPECT_TRUE(snacks().empty());
}

TEST_F(FundSearchModelTest, SheetOptionsMarkWhereTheFundAlreadyIs) {
    struct Case {
        const char* code;
        std::vector<std::string> subtitles;
    };
    // "000001" is in "全部" and in g1 (stored as " 000001 "); "000003" nowhere.
    const Case cases[] = {
        {"000001", {"已在全部中", "已在该分组中", "加入普通分组", "加入普通分组"}},
        {"000003", {"加入非持仓基金池", "加入普通分组", "加入普通分组", "加入普通分组"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.code);
        const auto options = fundAddScopeOptions(controller(), *controller().state(), row.code);
        std::vector<std::string> subtitles;
        for (const FundAddScopeOption& option : options) {
            subtitles.push_back(option.subtitle);
            // Ties the flag to the wording: the two texts that begin with 已在 must be exactly the
            // selected options.
            EXPECT_EQ(option.selected, option.subtitle.starts_with("已在"));
        }
        EXPECT_EQ(subtitles, row.subtitles);
        ASSERT_EQ(options.size(), 4U);
        EXPECT_EQ(options[0].title, "全部");
        EXPECT_EQ(options[3].title, "港股");
    }
    // Membership of "全部" comes from the watch list only: a fund only in a group is not in it.
    const auto onlyInGroup = fundAddScopeOptions(controller(), *controller().state(), "000002");
    EXPECT_FALSE(onlyInGroup[0].selected);
    EXPECT_TRUE(onlyInGroup[2].selected);
}

TEST_F(FundSearchModelTest, AddFlowReportsAddsAndClearsTheField) {
    struct Case {
        const char* label;
        // An index into the sheet's options, which are 全部 followed by the groups in payload order:
        // 0 is 全部, 1 is 白酒 and 2 is 医药.
        std::optional<int> option; // none: the sheet is dismissed
        const char* code;
        const char* name;
        const char* snack;
        std::vector<std::string> watchCodes;
        bool cleared;
    };
    // The rows run in order on one controller, so what one adds is still there for the next.
    // Adding 000003 to 医药 leaves the watch codes as they were, while adding 000004 to 全部 extends
    // them. The search field is cleared only after a real addition.
    const Case cases[] = {
        {"already in 全部", 0, "000001", "甲", "甲 已在全部中", {"000001"}, false},
        {"already in a group", 1, "000001", "甲", "甲 已在白酒中", {"000001"}, false},
        {"dismissed", std::nullopt, "000003", "丙", "", {"000001"}, false},
        {"into a group", 2, "000003", "丙", "已加入医药 丙", {"000001"}, true},
        {"into 全部", 0, "000004", "丁", "已加入全部 丁", {"000001", "000004"}, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        // Both must be emptied, since snacks() joins the messages already shown with those still
        // queued in the service.
        snacks_.clear();
        snackBars_.clear();
        search_->setText(QStringLiteral("基金"));
        const std::size_t saves = persistence_.saves.size();
        port_.script(kFundAddScopeSheetKind,
                     row.option ? UiResult::accept(*row.option) : UiResult::dismissed());
        runTask(search_->addResultFund(searchHit(row.code, row.name)));
        EXPECT_EQ(snacks(),
                  row.snack[0] == '\0' ? std::vector<std::string>{} : std::vector<std::string>{row.snack});
        EXPECT_EQ(watchCodesOf(*controller().state()), row.watchCodes);
        EXPECT_EQ(search_->isActive(), !row.cleared);
        if (!row.cleared) {
            // Choosing a place that already has the fund, or dismissing the sheet, must not write
            // anything.
            EXPECT_EQ(persistence_.saves.size(), saves);
        }
    }
    // Index 1 is g2, which held 000002 from the payload and gained 000003 in the fourth row.
    const auto groups = controller().portfolioGroups(*controller().state());
    EXPECT_TRUE(json(R"(["000002", "000003"])") == groups.at(1).at("codes"));
}

TEST_F(FundSearchModelTest, AFailedAddShowsItsTextAndKeepsTheSearch) {
    // Signing out does not stop the search itself, so a row can still be shown and picked. The
    // error appears only when the fund is to be added.
    account_.signOutNow();
    port_.script(kFundAddScopeSheetKind, UiResult::accept(0));
    search_->setText(QStringLiteral("丙"));
    typeAndWait(QStringLiteral("丙"));
    held_.answer("丙", {searchHit("000003", "丙")});
    ASSERT_TRUE(processEventsUntil([this] { return search_->results()->count() == 1; }));

    // Takes just the code of a shown row, and no task is awaited here, so the test waits for the
    // message to know that the attempt has ended.
    search_->addResult(QStringLiteral("000003"));
    ASSERT_TRUE(processEventsUntil([this] { return !snacks().empty(); }));
    EXPECT_EQ(snacks(), (std::vector<std::string>{"添加失败: 请先登录后再新增或修改数据"}));
    EXPECT_EQ(search_->text(), QStringLiteral("丙"));
}

TEST_F(FundSearchModelTest, ASearchPageGoneDuringTheSheetChangesNothing) {
    // No answer is scripted, so the sheet stays open and the task is suspended inside
    // addResultFund when the model is destroyed. The later accept(0) picks 全部, which would
    // normally add 000003; the task must still finish, with no save and no message.
    auto adding = PendingTask<void>(search_->addResultFund(searchHit("000003", "丙")));
    ASSERT_EQ(port_.waitingCount(), 1U);
    const std::size_t saves = persistence_.saves.size();
    search_.reset();
    port_.answerNext(UiResult::accept(0));
    ASSERT_TRUE(adding.wait());
    EXPECT_EQ(persistence_.saves.size(), saves);
    EXPECT_TRUE(snacks().empty());
    EXPECT_EQ(watchCodesOf(*controller().state()), (std::vector<std::string>{"000001"}));
}

} // namespace
} // namespace varnelo::testing
