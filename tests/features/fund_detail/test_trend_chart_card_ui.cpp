// The trend card in a window over the captured per-fund script of 161725: the chart, its tooltip
// card, the pointer and the range buttons.
#include "app/theme/app_palette.h"
#include "data/services/market/pingzhong_script.h"
#include "features/fund_detail/charts/trend_chart_item.h"
#include "features/fund_detail/trend_lines.h"
#include "shared/china_time.h"
#include "support/fake_clock.h"
#include "support/pending_task.h"
#include "support/real_fixture.h"

#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>

namespace varnelo {
namespace {

using testing::processEventsUntil;

// A window holding QML from a text, with the palette installed.
class TrendCardWindow {
public:
    explicit TrendCardWindow(const QByteArray& body)
        : palette_(clock_, QStringLiteral("steel-blue")) {
        engine_.addImportPath(QStringLiteral("qrc:/"));
        AppPalette::installInto(engine_, palette_);
        QQmlComponent component(&engine_);
        // The text becomes the inside of the window, so a body can reach `root` by its id.
        // `picked` starts at -1, an index no button has, which makes a reported 0 visible.
        component.setData("import QtQuick\nimport QtQuick.Controls\nimport Varnelo\n"
                          "ApplicationWindow { id: root; width: 720; height: 440; visible: true\n"
                          "property int picked: -1\n" +
                              body + "\n}",
                          QUrl(QStringLiteral("qrc:/trend_card_test.qml")));
        root_.reset(component.create());
        // ASSERT macros return from the function and cannot be used in a constructor. A body that
        // does not load is therefore recorded as a failure, and `window_` stays null, which the
        // tests check first.
        if (!root_) {
            ADD_FAILURE() << component.errorString().toStdString();
            return;
        }
        // A borrowed pointer: `root_` owns the window.
        window_ = qobject_cast<QQuickWindow*>(root_.get());
        // Input events and grabs need a window that is on screen.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window_));
    }

    QQuickWindow* window() const { return window_; }
    // By the item tree: items a Repeater made have no QObject parent to search through.
    QQuickItem* find(const QString& name) const {
        // Null both without a window and for an unknown name.
        return window_ ? _find(window_->contentItem(), name) : nullptr;
    }
    // The window drawn now: a painted item paints only when it asked for an update.
    void render() const { window_->grabWindow(); }
    // QTest sends pointer events in window coordinates, so a position inside an item is converted
    // first.
    QPoint scenePoint(QQuickItem* item, QPointF local) const { return item->mapToScene(local).toPoint(); }

private:
    // Depth first, with the item itself before its children. Where a name occurs more than once,
    // the first in tree order is returned.
    static QQuickItem* _find(QQuickItem* item, const QString& name) {
        if (item->objectName() == name) {
            return item;
        }
        for (QQuickItem* child : item->childItems()) {
            if (QQuickItem* found = _find(child, name)) {
                return found;
            }
        }
        return nullptr;
    }

    // The order of the members matters. `palette_` is built from `clock_`, so the clock comes
    // first; members are destroyed in reverse, so the window in `root_` goes while the palette and
    // the engine it uses still exist.
    testing::FakeClock clock_{testing::utcInstant(2026, 2, 28)};
    QQmlApplicationEngine engine_;
    AppPalette palette_;
    std::unique_ptr<QObject> root_;
    QQuickWindow* window_ = nullptr;
};

// Six labels for the range indexes 0 to 5, with 2 selected. The handler writes the reported index
// to the window's `picked`, where a test can read it from C++.
const QByteArray kTrendCardBody = R"(
    TrendChartCard {
        objectName: "card"
        x: 10; y: 10; width: 700
        subtitle: "6月最大回撤: 12.34%"
        selectedRangeIndex: 2
        rangeLabels: ["1月", "3月", "6月", "1年", "3年", "成立以来"]
        onRangeSelected: (index) => root.picked = index
    }
)";

TrendLineSet realTrendLines(int rangeIndex) {
    // Parsed once for the whole test run and shared by the calls. The empty cache object makes the
    // lines come from the script, and the fixed day keeps the ranges the same whenever the tests
    // run.
    static const Json script =
        parsePingzhongScript(testing::realFixture("eastmoney-pingzhongdata-161725.js"));
    return TrendLineSet(buildTrendLines("招商中证白酒指数(LOF)A", Json::object(), script, rangeIndex,
                                        *parseDateKey("2026-02-28")));
}

TEST(TrendChartCardUi, TheTooltipFollowsTheActiveIndexAndThePointer) {
    TrendCardWindow view(kTrendCardBody);
    ASSERT_NE(view.window(), nullptr);
    QQuickItem* card = view.find("card");
    ASSERT_NE(card, nullptr);
    const TrendLineSet lines = realTrendLines(2);
    ASSERT_GE(lines.lines().size(), 2U);
    card->setProperty("lines", QVariant::fromValue(lines));
    // The card hands its chart out as a plain QQuickItem, so the cast also proves that the
    // built-in chart was made. If it fails, the message names the type the property holds.
    auto* chart = qobject_cast<TrendChartItem*>(card->property("chartItem").value<QQuickItem*>());
    ASSERT_NE(chart, nullptr) << card->property("chartItem").typeName();
    // The lines reach the chart through the card, so the test runs the event loop until they have
    // arrived instead of reading at once.
    ASSERT_TRUE(processEventsUntil([&] { return chart->hasData(); }));
    EXPECT_EQ(chart->height(), 176);
    EXPECT_FALSE(view.find("trendChartEmpty")->isVisible());
    EXPECT_TRUE(view.find("trendLegend")->isVisible());
    QQuickItem* tooltip = view.find("trendTooltip");
    ASSERT_NE(tooltip, nullptr);
    EXPECT_FALSE(tooltip->isVisible());

    // Set from outside (the grabber, the page): the card shows the day and one row per line.
    chart->setActiveIndex(60);
    ASSERT_TRUE(processEventsUntil([&] { return tooltip->isVisible(); }));
    EXPECT_EQ(view.find("trendTooltipDate")->property("text").toString(), chart->tooltipTitle());
    const QVariantList items = chart->tooltipItems();
    ASSERT_FALSE(items.isEmpty());
    // Fewer rows than lines is fine: a line without a point on that day has no row.
    EXPECT_LE(items.size(), static_cast<qsizetype>(lines.lines().size()));
    // The full name has more than ten characters and is cut to the legend's length.
    EXPECT_EQ(items.front().toMap().value(QStringLiteral("label")).toString(),
              QStringLiteral("招商中证白酒指数(L"));
    // The name of the value text occurs once in each row, so the search starts at row 0 and not at
    // the window.
    EXPECT_EQ(view.find("trendTooltipItem0")
                  ->findChild<QQuickItem*>(QStringLiteral("trendTooltipValue"))
                  ->property("text"),
              items.front().toMap().value(QStringLiteral("value")));
    // The tooltip keeps 8 px from both sides of the chart.
    EXPECT_GE(tooltip->x(), 8);
    EXPECT_LE(tooltip->x() + tooltip->width(), chart->width() - 8);
    // -1 stands for no active day and hides the tooltip.
    chart->setActiveIndex(-1);
    ASSERT_TRUE(processEventsUntil([&] { return !tooltip->isVisible(); }));

    // Hovering: one paint per index change, none while the index stays.
    const double y = chart->height() / 2;
    QTest::mouseMove(view.window(), view.scenePoint(chart, {100, y}));
    ASSERT_TRUE(processEventsUntil([&] { return chart->activeIndex() >= 0; }));
    const int first = chart->activeIndex();
    // Draws what the first move asked for, so the count taken next does not include a paint still
    // pending.
    view.render();
    const int paints = chart->paintCount();
    const QPointF sameDay(101, y);
    // One pixel further is expected to be the same day. Without this check a change of day could
    // be mistaken for a needless repaint.
    ASSERT_EQ(trendIndexAt(chart->geometry(), lines.lines(), sameDay), first);
    QTest::mouseMove(view.window(), view.scenePoint(chart, sameDay));
    view.render();
    EXPECT_EQ(chart->activeIndex(), first);
    // The window was grabbed again, but the item had not asked for an update, so it did not paint.
    EXPECT_EQ(chart->paintCount(), paints);
    QTest::mouseMove(view.window(), view.scenePoint(chart, {400, y}));
    view.render();
    EXPECT_GT(chart->activeIndex(), first);
    // Exactly one more: the move to x = 400 changed the index once, and showing the tooltip there
    // costs no second paint.
    EXPECT_EQ(chart->paintCount(), paints + 1);
    EXPECT_TRUE(tooltip->isVisible());

    // Leaving the chart clears it.
    QTest::mouseMove(view.window(), view.scenePoint(chart, {400, chart->height() + 30}));
    ASSERT_TRUE(processEventsUntil([&] { return chart->activeIndex() == -1; }));
    EXPECT_FALSE(tooltip->isVisible());

    // A tap keeps its day; a finger's drag follows it and ends with its release.
    QTest::mouseClick(view.window(), Qt::LeftButton, {}, view.scenePoint(chart, {300, y}));
    EXPECT_GE(chart->activeIndex(), 0);
    // The pointer leaves first, so the index is -1 again and the one read after the press can only
    // come from the finger.
    QTest::mouseMove(view.window(), view.scenePoint(chart, {400, chart->height() + 30}));
    ASSERT_TRUE(processEventsUntil([&] { return chart->activeIndex() == -1; }));
    // Static, so the device is made once and used again if the test is repeated in the same
    // process.
    static QPointingDevice* finger = QTest::createTouchDevice();
    // The sequence is sent when the temporary object dies at the end of the statement, so each of
    // these lines delivers its own event.
    QTest::touchEvent(view.window(), finger).press(0, view.scenePoint(chart, {200, y}));
    const int pressed = chart->activeIndex();
    EXPECT_GE(pressed, 0);
    QTest::touchEvent(view.window(), finger).move(0, view.scenePoint(chart, {260, y}));
    QTest::touchEvent(view.window(), finger).move(0, view.scenePoint(chart, {320, y}));
    // The window holds touch moves back until its next frame.
    EXPECT_TRUE(processEventsUntil([&] { return chart->activeIndex() > pressed; }));
    // Unlike the mouse click above, which kept its day, lifting the finger clears it.
    QTest::touchEvent(view.window(), finger).release(0, view.scenePoint(chart, {320, y}));
    EXPECT_EQ(chart->activeIndex(), -1);
}

TEST(TrendChartCardUi, RangeButtonsReportTheirIndexAndShareTheSpaceAroundThem) {
    TrendCardWindow view(kTrendCardBody);
    ASSERT_NE(view.window(), nullptr);
    view.find("card")->setProperty("lines", QVariant::fromValue(realTrendLines(2)));
    QQuickItem* first = view.find("trendRangeButton0");
    QQuickItem* second = view.find("trendRangeButton1");
    QQuickItem* last = view.find("trendRangeButton5");
    QQuickItem* row = view.find("trendRangeButtons");
    // The pointers are used without further checks from here on.
    ASSERT_TRUE(first && second && last && row);
    // The row gets its width only when the layout has run; the gaps below would be meaningless
    // before that.
    ASSERT_TRUE(processEventsUntil([&] { return row->width() > 0; }));

    // Each button has the same space on both sides. Between two buttons the spaces add up, so a
    // left gap of 10 px means 20 px between neighbours and 10 px at the right end. The tolerance
    // of 1 px leaves room for rounding.
    const double leftGap = first->mapToItem(row, QPointF(0, 0)).x();
    const double between = second->mapToItem(row, QPointF(0, 0)).x() - leftGap - first->width();
    const double rightGap = row->width() - last->mapToItem(row, QPointF(last->width(), 0)).x();
    EXPECT_NEAR(between, 2 * leftGap, 1.0);
    EXPECT_NEAR(rightGap, leftGap, 1.0);
    EXPECT_GE(first->width(), 34);
    EXPECT_GE(first->height(), 26);

    QTest::mouseClick(view.window(), Qt::LeftButton, {},
                      view.scenePoint(first, {first->width() / 2, first->height() / 2}));
    // 0 and not the initial -1: the click reached the handler.
    EXPECT_EQ(view.window()->property("picked").toInt(), 0);
    QTest::mouseClick(view.window(), Qt::LeftButton, {},
                      view.scenePoint(last, {last->width() / 2, last->height() / 2}));
    EXPECT_EQ(view.window()->property("picked").toInt(), 5);
}

TEST(TrendChartCardUi, AGivenChartTakesTheBoxAndTheRestIsLeftOut) {
    // No range labels, subtitle or lines are set here, only a component to use as the chart.
    TrendCardWindow view(R"(
        TrendChartCard {
            objectName: "card"
            width: 400
            chartHeight: 208
            chart: Component { Rectangle { objectName: "givenChart"; color: AppPalette.surface } }
        }
    )");
    ASSERT_NE(view.window(), nullptr);
    QQuickItem* card = view.find("card");
    ASSERT_NE(card, nullptr);
    auto* given = card->property("chartItem").value<QQuickItem*>();
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(given->objectName(), QStringLiteral("givenChart"));
    // The built-in chart is not hidden but never made.
    EXPECT_EQ(view.find("trendChart"), nullptr);
    // The given item has no size of its own; the card stretches it to `chartHeight`.
    ASSERT_TRUE(processEventsUntil([&] { return given->height() == 208; }));
    EXPECT_FALSE(view.find("trendCardSubtitle")->isVisible());
    EXPECT_FALSE(view.find("trendLegend")->isVisible());
    EXPECT_FALSE(view.find("trendRangeButtons")->isVisible());
    // The card is as tall as the chart box alone, so the hidden parts take no space.
    EXPECT_EQ(card->height(), 208);
}

TEST(TrendChartCardUi, LinesWithoutTwoPointsShowTheEmptyText) {
    TrendCardWindow view(kTrendCardBody);
    ASSERT_NE(view.window(), nullptr);
    QQuickItem* card = view.find("card");
    QQuickItem* empty = view.find("trendChartEmpty");
    ASSERT_TRUE(card && empty);
    // Real lines first, so the text is known to be hidden and its return below is a true change.
    card->setProperty("lines", QVariant::fromValue(realTrendLines(0)));
    ASSERT_TRUE(processEventsUntil([&] { return !empty->isVisible(); }));

    card->setProperty("lines",
                      QVariant::fromValue(TrendLineSet({TrendLine{"基金", 0xFF5E7FF1, {{0, 1, {}}}}})));
    // One point makes no segment, so the chart has no data and the text takes its place.
    ASSERT_TRUE(processEventsUntil([&] { return empty->isVisible(); }));
    EXPECT_EQ(empty->property("text").toString(), QStringLiteral("暂无走势数据"));
}

} // namespace
} // namespace varnelo
