// The insight chart's pointer handling in a window of C++ items: what a press, a release, a drag
// and a grab taken by the scrolling column leave selected.
#include "app/theme/palette_colors.h"
#include "features/fund_detail/charts/insight_chart_item.h"
#include "features/fund_detail/charts/insight_chart_layout.h"
#include "support/pending_task.h"

#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace varnelo {
namespace {

using testing::processEventsUntil;

// A parent like the page's scrolling column: it sees its children's mouse events first and takes
// the grab when told to (on the press itself, or on the next move).
class GrabbingColumn : public QQuickItem {
public:
    enum class Takes { Nothing, Press, Move };

    explicit GrabbingColumn(QQuickItem* parent)
        : QQuickItem(parent) {
        setFiltersChildMouseEvents(true);
        setAcceptedMouseButtons(Qt::LeftButton);
    }

    Takes takes = Takes::Nothing;

protected:
    bool childMouseEventFilter(QQuickItem* /*child*/, QEvent* event) override {
        const bool take = (takes == Takes::Press && event->type() == QEvent::MouseButtonPress) ||
                          (takes == Takes::Move && event->type() == QEvent::MouseMove);
        if (!take) {
            return false;
        }
        auto* pointer = static_cast<QPointerEvent*>(event);
        pointer->setExclusiveGrabber(pointer->point(0), this);
        pointer->setAccepted(true);
        return true;
    }
    void mousePressEvent(QMouseEvent* event) override { event->accept(); }
    void mouseMoveEvent(QMouseEvent* event) override { event->accept(); }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
};

InsightChartConfig pointerScaleChart() {
    InsightChartConfig config;
    config.type = InsightChartType::BarOnly;
    config.categories = {QStringLiteral("2025-03-31"), QStringLiteral("2025-06-30"),
                         QStringLiteral("2025-09-30"), QStringLiteral("2025-12-31")};
    config.barSeries.push_back({QStringLiteral("净资产"), 0xFF5470D8, {12.5, 14, 15, 16}});
    config.leftUnit = QStringLiteral("亿");
    config.barTooltipUnit = QStringLiteral("亿");
    config.leftAxisMax = 30;
    return config;
}

class ChartWindow {
public:
    ChartWindow() {
        window_.resize(420, 300);
        column_ = new GrabbingColumn(window_.contentItem());
        column_->setSize({420, 300});
        chart_ = new InsightChartItem(column_);
        chart_->setPaletteColors(paletteColorsForMode(QStringLiteral("steel-blue")));
        chart_->setPosition({10, 20});
        chart_->setSize({400, 228});
        chart_->setConfig(InsightChartData(pointerScaleChart()));
        window_.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
        chart_->ensureLayout();
    }

    QQuickWindow* window() { return &window_; }
    GrabbingColumn* column() const { return column_; }
    InsightChartItem* chart() const { return chart_; }
    // The window point over slot `index`, `dx` to the right of its centre.
    QPoint overSlot(int index, double dx = 0) const {
        const InsightChartLayout& layout = chart_->chartLayout();
        return chart_->mapToScene(QPointF(layout.centerXFor(index) + dx, layout.plot.center().y())).toPoint();
    }
    // A few frames drawn with the pointer still: the window re-delivers hover after a frame that
    // changed items, which is no pointer movement.
    void drawFrames() {
        for (int i = 0; i < 3; ++i) {
            chart_->update();
            window_.grabWindow();
            processEventsUntil([] { return false; }, std::chrono::milliseconds(20));
        }
    }

private:
    QQuickWindow window_;
    GrabbingColumn* column_ = nullptr;
    InsightChartItem* chart_ = nullptr;
};

TEST(InsightChartPointer, APressEndsClearedAndTheNextFramesDoNotSelectAgain) {
    struct Gesture {
        const char* name;
        GrabbingColumn::Takes takes;
        // Between the press (over slot 1) and the release; gives where the pointer is released.
        std::function<QPoint(ChartWindow&)> meanwhile;
        int selectedBeforeRelease;
        // After frames drawn with the pointer still at the release (none: Qt's hover decides).
        std::optional<int> selectedAfterFrames;
    };
    const std::vector<Gesture> gestures = {
        {"a click", GrabbingColumn::Takes::Nothing, [](ChartWindow& w) { return w.overSlot(1); }, 1, -1},
        {"a sideways drag to slot 2", GrabbingColumn::Takes::Nothing,
         [](ChartWindow& w) {
             QTest::mouseMove(w.window(), w.overSlot(2));
             return w.overSlot(2);
         },
         2, -1},
        // The page scrolls: the chart loses the grab.
        {"the column takes the grab on a move", GrabbingColumn::Takes::Move,
         [](ChartWindow& w) {
             const QPoint down = w.overSlot(2) + QPoint(0, 30);
             QTest::mouseMove(w.window(), down);
             return down;
         },
         -1, std::nullopt},
    };
    for (const Gesture& gesture : gestures) {
        SCOPED_TRACE(gesture.name);
        ChartWindow w;
        // The pointer arrives over slot 1: hovering selects it.
        QTest::mouseMove(w.window(), w.overSlot(1, -3));
        ASSERT_EQ(w.chart()->activeIndex(), 1);
        w.column()->takes = gesture.takes;
        QTest::mousePress(w.window(), Qt::LeftButton, {}, w.overSlot(1));
        const QPoint releaseAt = gesture.meanwhile(w);
        EXPECT_EQ(w.chart()->activeIndex(), gesture.selectedBeforeRelease);
        QTest::mouseRelease(w.window(), Qt::LeftButton, {}, releaseAt);
        EXPECT_EQ(w.chart()->activeIndex(), -1);
        w.drawFrames();
        if (gesture.selectedAfterFrames) {
            EXPECT_EQ(w.chart()->activeIndex(), *gesture.selectedAfterFrames);
            EXPECT_EQ(w.chart()->tooltipVisible(), *gesture.selectedAfterFrames >= 0);
        }
        // The next movement selects again.
        QTest::mouseMove(w.window(), w.overSlot(3));
        EXPECT_EQ(w.chart()->activeIndex(), 3);
    }
}

} // namespace
} // namespace varnelo
