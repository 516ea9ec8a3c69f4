// The ranking tab's real QML over a page model with scripted market data: the lock while signed
// out, the table signed in, page changes from the pager and sorting from each header.
#include "core/async/shared_result.h"
#include "core/json/json.h"
#include "features/market/presentation/market_ranking_page_model.h"
#include "features/market/presentation/market_ranking_port.h"
#include "support/china_instant.h"
#include "support/fake_clock.h"
#include "support/pending_task.h"

#include <QFont>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace {

using varnelo::Json;
using varnelo::ValuationRankingRoundResult;
using varnelo::testing::chinaInstant;
using QmlRound = std::optional<ValuationRankingRoundResult>;

// Five pages of four funds; on page p fund i has the estimate 10 - p - i and the official change i.
ValuationRankingRoundResult qmlRound() {
    ValuationRankingRoundResult round;
    round.cachedAt = chinaInstant(2026, 2, 26, 22);
    round.totalPages = 5;
    for (int page = 1; page <= 5; ++page) {
        auto& slice = round.pages[page];
        slice.fetchedAt = round.cachedAt;
        for (int i = 0; i < 4; ++i) {
            // Page 3, fund 2 gives 200000 + 30 + 2 = 200032, so a code tells both its page and its
            // place.
            const std::string code = std::to_string(200000 + page * 10 + i);
            // Estimates fall with i while official changes rise. Page 3 has estimates 7, 6, 5, 4
            // and changes 0, 1, 2, 3, so sorting one column ascending and the other descending
            // gives the same order. The markup in the name shows whether the page treats it as
            // text.
            slice.rows.push_back(Json{{"bzdm", code},
                                      {"jjjc", "<b>基金</b>" + code},
                                      {"dwjz", 1.5},
                                      {"jzrq", "2026-02-26"},
                                      {"zzl", static_cast<double>(i)},
                                      {"gsz", 1.5},
                                      {"gszzl", 10.0 - page - i},
                                      {"gztime", "2026-02-26 15:00"}});
        }
    }
    return round;
}

// The stored round answers everything; nothing is fetched before the market opens.
class QmlRankingPort final : public varnelo::MarketRankingPort {
public:
    QCoro::Task<QmlRound> getCachedRankingRound() override { co_return QmlRound(stored); }
    QCoro::Task<QmlRound> refreshRankingPage(int) override {
        // Counts the refreshes the model asks for; the answer is the same whole round whichever
        // page was named.
        ++fetches;
        co_return QmlRound(stored);
    }
    // Every page counts as fresh, so the model has no reason to ask for a background round, which
    // does nothing here.
    bool isRankingRoundFresh(const QmlRound&, int) const override { return true; }
    void refreshRankingRoundBackground(varnelo::RankingRoundHandler, int, std::function<bool()>) override {}
    // The real schedule decides for the time passed in, so the fixture's clock settles what may be
    // fetched.
    QCoro::Task<varnelo::RefreshScheduleDecision> resolveSchedule(varnelo::Instant now) override {
        co_return varnelo::resolveRefreshSchedule(now);
    }

    QmlRound stored = qmlRound();
    int fetches = 0;
};

// Shows the real page in a window bound to page_, which reads its data through port_ and its time
// from clock_. Members are destroyed in reverse order: the window goes before the engine, and both
// before the model, so the QML does not outlive what it is bound to. window_ is only a view of the
// object root_ owns.
class MarketPageQml : public ::testing::Test {
protected:
    void SetUp() override {
        // The tab is active from the start but signed out, so signing in is the one step a test
        // needs to make it load.
        page_.setActive(true);
        engine_.addImportPath(QStringLiteral("qrc:/"));
        QQmlComponent component(&engine_);
        component.setData(R"(
import QtQuick
import QtQuick.Window
import Varnelo
Window {
    required property MarketRankingPageModel rankingPage
    width: 420; height: 900; visible: true
    MarketPage { anchors.fill: parent; page: rankingPage }
}
)",
                          QUrl(QStringLiteral("qrc:/market_page_test.qml")));
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        // rankingPage is a required property and must be given at creation; without it the window
        // would not be created. The variant holds only a pointer, and page_ stays owned by the
        // fixture.
        root_.reset(component.createWithInitialProperties({{"rankingPage", QVariant::fromValue(&page_)}}));
        // A failed creation leaves root_ null, the cast then gives null too, and the next line
        // reports the component's errors.
        window_ = qobject_cast<QQuickWindow*>(root_.get());
        ASSERT_TRUE(window_) << component.errorString().toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_));
    }

    // Items in the visual tree (delegates and repeated items have no QObject parent to search).
    static void collectItems(QQuickItem* item, std::vector<QQuickItem*>& items) {
        items.push_back(item);
        for (QQuickItem* child : item->childItems()) {
            collectItems(child, items);
        }
    }
    // Walks the tree anew on each call, because delegates come and go while events are processed.
    // The pointers are good for immediate use and should not be kept over a wait without a reason.
    std::vector<QQuickItem*> allItems() const {
        std::vector<QQuickItem*> items;
        collectItems(window_->contentItem(), items);
        return items;
    }
    QQuickItem* item(const QString& name) const {
        for (QQuickItem* found : allItems()) {
            if (found->objectName() == name) {
                return found;
            }
        }
        return nullptr;
    }
    bool shown(const QString& name) const {
        const QQuickItem* found = item(name);
        // An item laid out with no width counts as not shown, even if its visible flag is set.
        return found && found->isVisible() && found->width() > 0;
    }
    bool click(const QString& name) {
        QQuickItem* found = item(name);
        if (!found || !found->isVisible()) {
            return false;
        }
        // The click goes to the window, so the item's centre is first mapped from its own
        // coordinates to the scene's.
        const QPointF centre = found->mapToScene(QPointF(found->width() / 2, found->height() / 2));
        QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        return true;
    }
    // The codes of the delegates the list shows, top to bottom.
    std::vector<std::string> shownCodes() const {
        std::vector<std::pair<double, std::string>> rows;
        for (QQuickItem* child : allItems()) {
            const QString name = child->objectName();
            if (name.startsWith(QStringLiteral("marketRankingRow_")) && child->isVisible() &&
                child->parentItem()) {
                // 17 is the length of "marketRankingRow_", so "marketRankingRow_200031" leaves
                // "200031".
                rows.emplace_back(child->y(), name.mid(17).toStdString());
            }
        }
        // The order of the items in the tree need not be their order on screen, so the rows are
        // sorted by y.
        std::sort(rows.begin(), rows.end());
        std::vector<std::string> codes;
        for (const auto& [y, code] : rows) {
            codes.push_back(code);
        }
        return codes;
    }
    // The label of the badge `name` ("marketRowFirstTag", "marketRowSecondTag") in the row of
    // `code`; empty when the row shows none.
    QString shownTag(const QString& code, const QString& name) const {
        QQuickItem* row = item(QStringLiteral("marketRankingRow_") + code);
        if (!row) {
            // Differs from the empty result on purpose: a check that a row has no badge fails if
            // the row itself is missing.
            return QStringLiteral("no row");
        }
        // The badge names repeat in every row, so the search stays within this row's own items.
        std::vector<QQuickItem*> items;
        collectItems(row, items);
        for (QQuickItem* found : items) {
            if (found->objectName() == name && found->isVisible() && found->parentItem()->isVisible()) {
                return found->property("label").toString();
            }
        }
        return {};
    }
    // Turns the event loop until the condition holds, for at most 20 seconds. Changes reach the
    // QML items through events, so the tests wait here before reading them.
    bool settle(const std::function<bool()>& condition) {
        return varnelo::testing::processEventsUntil(condition, std::chrono::seconds(20));
    }

    // Friday 08:00 in China.
    varnelo::testing::FakeClock clock_{chinaInstant(2026, 2, 27, 8)};
    QmlRankingPort port_;
    varnelo::MarketRankingPageModel page_{clock_, port_};
    QQmlApplicationEngine engine_;
    std::unique_ptr<QObject> root_;
    QQuickWindow* window_ = nullptr;
};

} // namespace

TEST_F(MarketPageQml, SignedOutShowsTheLockAndLoadsNothing) {
    // Waiting for the lock first means the checks for absent items below look at a page that is
    // already up.
    EXPECT_TRUE(settle([&] { return shown(QStringLiteral("marketSignedOutLock")); }));
    EXPECT_FALSE(shown(QStringLiteral("marketRankingList")));
    EXPECT_FALSE(shown(QStringLiteral("marketSortEstimate")));
    EXPECT_EQ(port_.fetches, 0);
    EXPECT_EQ(page_.rows()->rowCount(), 0);
}

TEST_F(MarketPageQml, PagesAndSortsFromTheTable) {
    page_.setSignedIn(true);
    ASSERT_TRUE(settle([&] { return shownCodes().size() == 4u; }));
    EXPECT_FALSE(shown(QStringLiteral("marketSignedOutLock")));
    // Page 1 has the estimates 9, 8, 7, 6, so the starting order, highest estimate first, is also
    // the order of the codes.
    EXPECT_EQ(shownCodes(), (std::vector<std::string>{"200010", "200011", "200012", "200013"}));
    // Outside text is shown literally, cut to its first 12 characters.
    auto* name = item(QStringLiteral("marketRowName_200010"));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->property("text").toString(), QStringLiteral("<b>基金</b>200"));
    EXPECT_EQ(name->property("textFormat").toInt(), 0); // Text.PlainText
    // The name takes the size the model fitted to its cell, and fits it.
    EXPECT_EQ(name->property("font").value<QFont>().pixelSize(),
              page_.rows()
                  ->data(page_.rows()->index(0), varnelo::MarketRankingListModel::NamePixelSizeRole)
                  .toInt());
    EXPECT_LE(name->property("contentWidth").toDouble(), name->width());

    ASSERT_TRUE(click(QStringLiteral("marketPagerPage3")));
    // Both are awaited because the page number alone does not show that the delegates carry the
    // new page's rows.
    EXPECT_TRUE(settle([&] { return page_.currentPage() == 3 && shownCodes().front() == "200030"; }));
    ASSERT_TRUE(click(QStringLiteral("marketPagerNext")));
    EXPECT_TRUE(settle([&] { return page_.currentPage() == 4 && shownCodes().front() == "200040"; }));
    ASSERT_TRUE(click(QStringLiteral("marketPagerPrevious")));
    // Going from 4 back to 3 is the third page change, which the fetch count further down
    // includes.
    EXPECT_TRUE(settle([&] { return page_.currentPage() == 3; }));

    // The estimate column flips to ascending; the real column starts descending, then flips.
    ASSERT_TRUE(click(QStringLiteral("marketSortEstimate")));
    // The lowest of the estimates 7, 6, 5, 4 belongs to fund 3.
    EXPECT_TRUE(settle([&] { return shownCodes().front() == "200033"; }));
    EXPECT_TRUE(page_.sortAscending());
    ASSERT_TRUE(click(QStringLiteral("marketSortReal")));
    // 200033 was already first before this click, so only realSortActive shows that the new sort
    // has taken effect.
    EXPECT_TRUE(settle([&] { return shownCodes().front() == "200033" && page_.realSortActive(); }));
    EXPECT_FALSE(page_.sortAscending());
    ASSERT_TRUE(click(QStringLiteral("marketSortReal")));
    // Ascending by official change puts fund 0 first, whose change is 0.
    EXPECT_TRUE(settle([&] { return shownCodes().front() == "200030"; }));
    EXPECT_EQ(shownCodes(), (std::vector<std::string>{"200030", "200031", "200032", "200033"}));
    // Each page change refreshes its page; sorting fetches nothing.
    EXPECT_EQ(port_.fetches, 3);

    // Signing out puts the lock back over the table.
    page_.setSignedIn(false);
    EXPECT_TRUE(settle([&] { return shown(QStringLiteral("marketSignedOutLock")); }));
    EXPECT_FALSE(shown(QStringLiteral("marketSortEstimate")));
}

TEST_F(MarketPageQml, RowsShowUpToTwoTagBadgesAndFollowTagChanges) {
    page_.setSignedIn(true);
    ASSERT_TRUE(settle([&] { return shownCodes().size() == 4u; }));
    // 200010 is in all three tags, so the third must stay hidden. The second has no theme and
    // carries markup, which has to come out literally.
    page_.setTags(varnelo::JsonList{
        Json{{"name", "科技"}, {"theme", "teal"}, {"codes", {"200010", "200011"}}},
        Json{{"name", "<i>红利</i>"}, {"codes", {"200010"}}}, Json{{"name", "消费"}, {"codes", {"200010"}}}});
    struct Shown {
        const char* code;
        const char* first;
        const char* second;
    };
    // An empty string stands for no badge. The trace names the code, so a failure tells which row
    // it came from.
    const auto expectTags = [&](std::initializer_list<Shown> rows) {
        for (const Shown& row : rows) {
            SCOPED_TRACE(row.code);
            EXPECT_EQ(shownTag(row.code, QStringLiteral("marketRowFirstTag")), QString::fromUtf8(row.first));
            EXPECT_EQ(shownTag(row.code, QStringLiteral("marketRowSecondTag")),
                      QString::fromUtf8(row.second));
        }
    };
    ASSERT_TRUE(settle([&] { return shownTag("200011", QStringLiteral("marketRowFirstTag")) == "科技"; }));
    expectTags({{"200010", "科技", "<i>红利</i>"}, {"200011", "科技", ""}, {"200012", "", ""}});

    // The same delegates take the new tags: one left on the first row, none on the second.
    QQuickItem* firstRow = item(QStringLiteral("marketRankingRow_200010"));
    page_.setTags(varnelo::JsonList{Json{{"name", "消费"}, {"codes", {"200010"}}}});
    // The badge on 200011 has to disappear, which shows that the second set of tags has arrived. A
    // missing row would answer "no row" and keep the wait going.
    ASSERT_TRUE(settle([&] { return shownTag("200011", QStringLiteral("marketRowFirstTag")).isEmpty(); }));
    expectTags({{"200010", "消费", ""}, {"200011", "", ""}, {"200012", "", ""}});
    // The same pointer as before means the delegate was updated and not built again.
    EXPECT_EQ(item(QStringLiteral("marketRankingRow_200010")), firstRow);
}
