// The detail screen's painted charts, each in a window of its own on the software renderer at
// device ratio 2 (offscreen, as the tests run): (a) a paint after a data change, (b) a hover sweep
// across the chart, one pixel per step. Each step is timed twice: the whole frame (the window
// rendered, the chart's layout and layer included) and the chart's own work alone (layout, layer
// and paint into an image of the item's size). Prints the median and worst wall and thread-CPU
// time, and how many paints the sweep made against how many times the index changed.
// Run pinned to two cores on a shared machine, and note the load with the figures:
//   taskset -c 2,3 build/dev/bench/bench_chart_paint [rounds]
// A new chart adds a `BenchChart` to `benchCharts()`: how to make it and two data sets to swap.
#include "app/theme/palette_colors.h"
#include "features/fund_detail/charts/trend_chart_item.h"
#include "features/fund_detail/trend_lines.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using varnelo::DetailChartItem;

constexpr double kRatio = 2;

double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Timing {
    std::vector<double> wall;
    std::vector<double> cpu;
};

template <typename Step>
void timeStep(Timing& timing, Step&& step) {
    QElapsedTimer timer;
    const double cpuStart = threadCpuMs();
    timer.start();
    step();
    timing.wall.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    timing.cpu.push_back(threadCpuMs() - cpuStart);
}

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double worst(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

void printTiming(const char* chart, const char* what, const Timing& timing) {
    std::printf("%-14s %-34s median %6.2f ms wall %6.2f ms cpu | worst %6.2f ms wall %6.2f ms cpu (%zu)\n",
                chart, what, median(timing.wall), median(timing.cpu), worst(timing.wall), worst(timing.cpu),
                timing.wall.size());
}

// A chart to measure: its size, how to make it, and two data sets the rounds swap between.
struct BenchChart {
    const char* name;
    QSizeF size;
    std::function<std::unique_ptr<DetailChartItem>()> make;
    std::function<void(DetailChartItem&, int dataSet)> setData;
};

// `count` points of a random walk of percent values, one per day.
varnelo::TrendLine benchTrendLine(const char* label, std::uint32_t color, int count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> change(0.05, 1.2);
    varnelo::TrendLine line{label, color, {}};
    const auto first = std::chrono::sys_days(std::chrono::year(2022) / 1 / 1);
    double value = 0;
    for (int i = 0; i < count; ++i) {
        line.points.push_back({static_cast<double>(i), value, first + std::chrono::days(i)});
        value += change(random);
    }
    return line;
}

varnelo::TrendLineSet benchTrendLines(int dataSet) {
    const auto seed = static_cast<unsigned>(dataSet * 3);
    return varnelo::TrendLineSet({benchTrendLine("基金", varnelo::kTrendFundColor, 1000, seed + 1),
                                  benchTrendLine("同类平均", varnelo::kTrendPeerColor, 1000, seed + 2),
                                  benchTrendLine("沪深300", varnelo::kTrendIndexColor, 1000, seed + 3)});
}

std::vector<BenchChart> benchCharts() {
    return {
        {"trend", QSizeF(720, 176), [] { return std::make_unique<varnelo::TrendChartItem>(); },
         [](DetailChartItem& item, int dataSet) {
             static const varnelo::TrendLineSet sets[2] = {benchTrendLines(0), benchTrendLines(1)};
             static_cast<varnelo::TrendChartItem&>(item).setLines(sets[dataSet % 2]);
         }},
    };
}

void moveMouse(QQuickWindow& window, QPointF position) {
    QMouseEvent move(QEvent::MouseMove, position, window.mapToGlobal(position), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &move);
}

void paintAlone(DetailChartItem& item, QImage& target) {
    target.fill(Qt::white);
    QPainter painter(&target);
    item.paint(&painter);
}

void runChart(const BenchChart& chart, int rounds) {
    const auto palette = varnelo::paletteColorsForMode(QStringLiteral("steel-blue"));

    // In a window: the frame a change or a hover step costs.
    QQuickWindow window;
    window.resize(chart.size.toSize());
    std::unique_ptr<DetailChartItem> shown = chart.make();
    shown->setParentItem(window.contentItem());
    shown->setSize(chart.size);
    shown->setPaletteColors(palette);
    window.show();
    for (int i = 0; i < 100 && !window.isExposed(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    if (window.effectiveDevicePixelRatio() != kRatio) {
        std::printf("warning: device ratio %.2f\n", window.effectiveDevicePixelRatio());
    }
    chart.setData(*shown, 0);
    window.grabWindow();

    Timing changeFrame;
    const int paintsBefore = shown->paintCount();
    for (int round = 1; round <= rounds; ++round) {
        chart.setData(*shown, round);
        timeStep(changeFrame, [&] { window.grabWindow(); });
    }
    if (shown->paintCount() - paintsBefore != rounds) {
        std::printf("warning: %d paints for %d data changes\n", shown->paintCount() - paintsBefore, rounds);
    }

    Timing hoverFrame;
    int indexChanges = 0;
    QObject::connect(shown.get(), &DetailChartItem::activeIndexChanged, [&] { ++indexChanges; });
    const double y = chart.size.height() / 2;
    moveMouse(window, QPointF(0, y));
    window.grabWindow();
    indexChanges = 0;
    const int sweepPaintsBefore = shown->paintCount();
    for (int x = 1; x < static_cast<int>(chart.size.width()); ++x) {
        timeStep(hoverFrame, [&] {
            moveMouse(window, QPointF(x, y));
            window.grabWindow();
        });
    }
    const int sweepPaints = shown->paintCount() - sweepPaintsBefore;

    // Alone, without a window: the chart's own share.
    std::unique_ptr<DetailChartItem> alone = chart.make();
    alone->setSize(chart.size);
    alone->setPaletteColors(palette);
    alone->setFallbackDevicePixelRatio(kRatio);
    QImage target((chart.size * kRatio).toSize(), QImage::Format_ARGB32_Premultiplied);
    target.setDevicePixelRatio(kRatio);
    chart.setData(*alone, 0);
    alone->ensureLayout();
    Timing changeAlone;
    for (int round = 1; round <= rounds; ++round) {
        chart.setData(*alone, round);
        timeStep(changeAlone, [&] {
            alone->ensureLayout();
            paintAlone(*alone, target);
        });
    }
    Timing hoverAlone;
    for (int x = 1; x < static_cast<int>(chart.size.width()); ++x) {
        timeStep(hoverAlone, [&] {
            alone->setActiveIndex(x);
            paintAlone(*alone, target);
        });
    }

    printTiming(chart.name, "(a) data change, frame", changeFrame);
    printTiming(chart.name, "(a) data change, chart alone", changeAlone);
    printTiming(chart.name, "(b) hover step, frame", hoverFrame);
    printTiming(chart.name, "(b) hover step, chart alone", hoverAlone);
    std::printf("%-14s hover sweep: %d paints for %d index changes over %d steps\n", chart.name, sweepPaints,
                indexChanges, static_cast<int>(hoverFrame.wall.size()));
}

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string line;
    std::getline(file, line);
    return line;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    qputenv("QT_SCALE_FACTOR", "2");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    std::printf("load average: %s\n", loadAverage().c_str());
    for (const BenchChart& chart : benchCharts()) {
        runChart(chart, rounds);
    }
    std::printf("load average: %s\n", loadAverage().c_str());
    return 0;
}
