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
#include "core/json/json.h"
#include "data/models/fund_models.h"
#include "features/fund_detail/charts/compare_chart_item.h"
#include "features/fund_detail/charts/history_line_chart_item.h"
#include "features/fund_detail/charts/insight_chart_item.h"
#include "features/fund_detail/charts/radar_chart_item.h"
#include "features/fund_detail/charts/trend_chart_item.h"
#include "features/fund_detail/fund_detail_trend_model.h"
#include "features/fund_detail/rank_points.h"
#include "features/fund_detail/trend_lines.h"
#include "shared/china_time.h"

#include <QDate>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using varnelo::DetailChartItem;
using varnelo::Json;

// Has to agree with the QT_SCALE_FACTOR that main sets. runChart warns when the window reports
// another ratio, since the windowed and the standalone figures would then be for different pixel
// counts.
constexpr double kRatio = 2;

// CPU time of the calling thread alone, so work done on other threads shows up in the wall time
// but not here. Seconds and nanoseconds are joined into milliseconds: 1 s and 500,000,000 ns give
// 1500.
double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Two lists filled in step by timeStep, so the same index in both belongs to the same measured
// step.
struct Timing {
    std::vector<double> wall;
    std::vector<double> cpu;
};

// Runs the step once and adds one sample to each list. The CPU reading encloses the wall timer, so
// it also counts the timer calls and the first push_back, which is tiny next to a paint. Whatever
// must stay out of the figures has to happen before the call.
template <typename Step>
void timeStep(Timing& timing, Step&& step) {
    QElapsedTimer timer;
    const double cpuStart = threadCpuMs();
    timer.start();
    step();
    timing.wall.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    timing.cpu.push_back(threadCpuMs() - cpuStart);
}

// Takes a copy, so sorting leaves the samples of the caller in the order they were measured. With
// an even count it returns the upper of the two middle values: 1, 2, 3, 4 gives index 2, which is
// 3.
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

// Each of the four figures is picked from its own list, so the worst wall and worst CPU time may
// come from different steps. The number in brackets is the count of steps.
void printTiming(const char* chart, const char* what, const Timing& timing) {
    std::printf("%-14s %-34s median %6.2f ms wall %6.2f ms cpu | worst %6.2f ms wall %6.2f ms cpu (%zu)\n",
                chart, what, median(timing.wall), median(timing.cpu), worst(timing.wall), worst(timing.cpu),
                timing.wall.size());
}

// A chart to measure: its size, how to make it, and two data sets the rounds swap between.
struct BenchChart {
    const char* name;
    // In logical pixels. The width also sets the length of the hover sweep: 720 gives 719 steps,
    // from x = 1 to x = 719.
    QSizeF size;
    // Called twice by runChart, once for the item in the window and once for the item painted
    // alone, so it has to return a fresh item each time.
    std::function<std::unique_ptr<DetailChartItem>()> make;
    // Receives the plain round number, not 0 or 1. Each implementation reduces it modulo 2, so
    // consecutive rounds always switch to the other set. It casts the item to the concrete type
    // that `make` creates, so the two must be changed together.
    std::function<void(DetailChartItem&, int dataSet)> setData;
};

// `count` points of a random walk of percent values, one per day.
varnelo::TrendLine benchTrendLine(const char* label, std::uint32_t color, int count, unsigned seed) {
    // A fixed seed repeats the same walk on each run with the same library, so figures from two
    // runs compare the same curve.
    std::mt19937 random(seed);
    std::normal_distribution<double> change(0.05, 1.2);
    varnelo::TrendLine line{label, color, {}};
    const auto first = std::chrono::sys_days(std::chrono::year(2022) / 1 / 1);
    double value = 0;
    for (int i = 0; i < count; ++i) {
        // The point is stored before the value moves on, so each line starts at 0 percent.
        line.points.push_back({static_cast<double>(i), value, first + std::chrono::days(i)});
        value += change(random);
    }
    return line;
}

varnelo::TrendLineSet benchTrendLines(int dataSet) {
    // Spaces the seeds so that no two lines share one: set 0 uses 1, 2 and 3, set 1 uses 4, 5 and
    // 6.
    const auto seed = static_cast<unsigned>(dataSet * 3);
    return varnelo::TrendLineSet({benchTrendLine("基金", varnelo::kTrendFundColor, 1000, seed + 1),
                                  benchTrendLine("同类平均", varnelo::kTrendPeerColor, 1000, seed + 2),
                                  benchTrendLine("沪深300", varnelo::kTrendIndexColor, 1000, seed + 3)});
}

// The compare charts' points as the page makes them: 1,000 daily script points (epoch
// milliseconds of China midnight), cut to the last 120 days.
varnelo::RankPointSet benchRankPoints(int dataSet) {
    std::mt19937 random(static_cast<unsigned>(dataSet * 7 + 1));
    std::uniform_real_distribution<double> share(0, 100);
    const auto first = std::chrono::sys_days(std::chrono::year(2022) / 1 / 1);
    varnelo::Json series = varnelo::Json::array();
    for (int i = 0; i < 1000; ++i) {
        // Midnight in China is 16:00 UTC of the day before, so the first point carries
        // 1640966400000, not the UTC midnight of 1 January 2022.
        const auto midnight =
            varnelo::ChinaWallTime::fromFields(2022, 1, 1).toInstant() + std::chrono::days(i);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(midnight.time_since_epoch()).count();
        series.push_back(varnelo::Json::array({ms, share(random)}));
    }
    const varnelo::Json script{{"Data_rateInSimilarPersent", series}};
    // The last point has index 999, so the end day passed here is the day after it.
    return varnelo::RankPointSet(
        varnelo::buildPercentRankPoints(nullptr, script, first + std::chrono::days(1000)));
}

varnelo::RadarMetricSet benchRadarMetrics(int dataSet) {
    std::mt19937 random(static_cast<unsigned>(dataSet * 5 + 2));
    std::uniform_real_distribution<double> score(0, 100);
    std::vector<varnelo::RadarMetric> metrics;
    for (const char* name :
         {"选证能力", "收益率", "抗风险", "稳定性", "择时能力", "超额收益", "波动控制", "规模"}) {
        metrics.push_back({name, score(random)});
    }
    return varnelo::RadarMetricSet(std::move(metrics));
}

// Builds the entry for an item class that takes rank points through setPoints. The static sets
// live inside the template, so each Item type has its own pair. They are built on the first
// setData call, which runChart makes outside its timed steps.
template <typename Item>
BenchChart benchCompareChart(const char* name) {
    return {name, QSizeF(720, 220), [] { return std::make_unique<Item>(); },
            [](DetailChartItem& item, int dataSet) {
                static const varnelo::RankPointSet sets[2] = {benchRankPoints(0), benchRankPoints(1)};
                static_cast<Item&>(item).setPoints(sets[dataSet % 2]);
            }};
}

// The history screen's 40 newest NAV days, newest first, with daily changes of a few percent.
varnelo::HistoryChartRowSet benchHistoryRows(int dataSet) {
    std::mt19937 random(static_cast<unsigned>(dataSet * 7 + 1));
    std::normal_distribution<double> change(0.02, 1.6);
    std::vector<varnelo::FundHistoryRow> rows;
    const QDate newest(2024, 3, 29);
    // The value of the newest day. The loop walks back in time from here, which is why it divides
    // by the growth instead of multiplying.
    double nav = 1.5;
    for (int i = 0; i < 40; ++i) {
        const std::string date = newest.addDays(-i).toString(Qt::ISODate).toStdString();
        const double growth = change(random);
        rows.push_back({date, nav, growth});
        // Undoes the growth of this day to get the value of the day before: 1.5 with a growth of 2
        // percent leads back to about 1.4706. The row is pushed first, so its value and its growth
        // belong to the same date.
        nav /= 1 + growth / 100;
    }
    return varnelo::HistoryChartRowSet(std::move(rows));
}

// An insight chart of 100 quarters: three bar series (stacked: percent shares that add up to
// 100) and, grouped, a line on the right axis.
varnelo::InsightChartData benchInsightChart(varnelo::InsightChartType type, int dataSet) {
    std::mt19937 random(static_cast<unsigned>(dataSet * 7 + 1));
    std::uniform_real_distribution<double> share(5, 45);
    varnelo::InsightChartConfig config;
    config.type = type;
    for (int i = 0; i < 100; ++i) {
        // Four labels a year: i = 0 gives 2001-Q1, i = 5 gives 2002-Q2 and i = 99 gives 2025-Q4.
        config.categories.append(QString::number(2001 + i / 4) + QStringLiteral("-Q") +
                                 QString::number(i % 4 + 1));
    }
    const std::uint32_t colors[] = {0xFF5470D8, 0xFFB8D93B, 0xFF5A5D80};
    std::vector<std::vector<double>> series(3);
    for (int i = 0; i < 100; ++i) {
        const double a = share(random);
        const double b = share(random);
        series[0].push_back(a);
        series[1].push_back(b);
        // Stacked, the third share is what the other two leave of 100: 30 and 25 leave 45. Both
        // are drawn between 5 and 45, so the rest stays at 10 or more and never turns negative.
        // Grouped, it is an independent draw.
        series[2].push_back(type == varnelo::InsightChartType::StackedArea ? 100 - a - b : share(random));
    }
    for (int j = 0; j < 3; ++j) {
        config.barSeries.push_back({QStringLiteral("序列") + QString::number(j), colors[j], series[j]});
    }
    if (type == varnelo::InsightChartType::GroupedBarLine) {
        std::vector<double> assets;
        for (int i = 0; i < 100; ++i) {
            // Three times a share runs from 15 to 135, a different range from the bars, whose axis
            // is capped at 100 below.
            assets.push_back(share(random) * 3);
        }
        config.lineSeries =
            varnelo::InsightLineSeries{QStringLiteral("净资产"), 0xFFFF8A34, assets, std::nullopt};
        config.rightUnit = QStringLiteral("亿");
    }
    config.leftUnit = QStringLiteral("%");
    config.leftAxisMax = 100;
    return varnelo::InsightChartData(std::move(config));
}

// The type is captured by value because the returned functions outlive this call.
BenchChart benchInsight(const char* name, varnelo::InsightChartType type) {
    return {name, QSizeF(720, 228), [] { return std::make_unique<varnelo::InsightChartItem>(); },
            [type](DetailChartItem& item, int dataSet) {
                // Both insight charts share this one map, since the function is no template, so
                // the type has to be part of the key. Without it the stacked chart would be given
                // the data of the grouped one.
                static std::map<std::pair<int, int>, varnelo::InsightChartData> sets;
                auto& data = sets[{static_cast<int>(type), dataSet % 2}];
                // The lookup above inserts an empty entry for a new key, and this fills it once.
                // Later rounds reuse the stored data, so swapping sets does not generate it again.
                if (!data.hasData()) {
                    data = benchInsightChart(type, dataSet % 2);
                }
                static_cast<varnelo::InsightChartItem&>(item).setConfig(data);
            }};
}

std::vector<BenchChart> benchCharts() {
    return {
        {"trend", QSizeF(720, 176), [] { return std::make_unique<varnelo::TrendChartItem>(); },
         [](DetailChartItem& item, int dataSet) {
             static const varnelo::TrendLineSet sets[2] = {benchTrendLines(0), benchTrendLines(1)};
             static_cast<varnelo::TrendChartItem&>(item).setLines(sets[dataSet % 2]);
         }},
        benchCompareChart<varnelo::RankChartItem>("rank"),
        benchCompareChart<varnelo::PercentChartItem>("percent"),
        // No hover: its sweep shows that the pointer costs nothing.
        {"radar", QSizeF(720, 250), [] { return std::make_unique<varnelo::RadarChartItem>(); },
         [](DetailChartItem& item, int dataSet) {
             static const varnelo::RadarMetricSet sets[2] = {benchRadarMetrics(0), benchRadarMetrics(1)};
             static_cast<varnelo::RadarChartItem&>(item).setMetrics(sets[dataSet % 2]);
         }},
        {"history", QSizeF(600, 176), [] { return std::make_unique<varnelo::HistoryLineChartItem>(); },
         [](DetailChartItem& item, int dataSet) {
             static const varnelo::HistoryChartRowSet sets[2] = {benchHistoryRows(0), benchHistoryRows(1)};
             static_cast<varnelo::HistoryLineChartItem&>(item).setRows(sets[dataSet % 2]);
         }},
        benchInsight("insight-grouped", varnelo::InsightChartType::GroupedBarLine),
        benchInsight("insight-stacked", varnelo::InsightChartType::StackedArea),
    };
}

// sendEvent delivers the move before it returns, so the chart has seen the new position by the
// time the caller grabs the frame. No button is held, which makes it a hover and not a drag.
void moveMouse(QQuickWindow& window, QPointF position) {
    QMouseEvent move(QEvent::MouseMove, position, window.mapToGlobal(position), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(&window, &move);
}

// Clearing the image first removes the previous picture, and its cost counts in the standalone
// timings. The painter ends when it goes out of scope, which leaves the image free for the next
// fill.
void paintAlone(DetailChartItem& item, QImage& target) {
    target.fill(Qt::white);
    QPainter painter(&target);
    item.paint(&painter);
}

// Measures one chart in two settings, first inside a window and then as a bare item, with data
// changes before hovering in both. Each setting is warmed up with data set 0 before its first
// sample.
void runChart(const BenchChart& chart, int rounds) {
    const auto palette = varnelo::paletteColorsForMode(QStringLiteral("steel-blue"));

    // In a window: the frame a change or a hover step costs.
    QQuickWindow window;
    window.resize(chart.size.toSize());
    // Declared after the window, so it is destroyed before it. setParentItem below sets the visual
    // parent, and ownership stays with this pointer.
    std::unique_ptr<DetailChartItem> shown = chart.make();
    shown->setParentItem(window.contentItem());
    shown->setSize(chart.size);
    shown->setPaletteColors(palette);
    window.show();
    // Handles events until the window is exposed. The limit of 100 passes keeps a platform that
    // never exposes it from hanging the run.
    for (int i = 0; i < 100 && !window.isExposed(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    if (window.effectiveDevicePixelRatio() != kRatio) {
        std::printf("warning: device ratio %.2f\n", window.effectiveDevicePixelRatio());
    }
    // Shows set 0 and renders one frame untimed, so first-time setup stays out of the samples.
    // Round 1 then really changes the data, because it asks for set 1.
    chart.setData(*shown, 0);
    window.grabWindow();

    Timing changeFrame;
    const int paintsBefore = shown->paintCount();
    for (int round = 1; round <= rounds; ++round) {
        // Handing over the data stays outside the timed step, so the sample holds the frame that
        // the change causes and not the setter.
        chart.setData(*shown, round);
        timeStep(changeFrame, [&] { window.grabWindow(); });
    }
    // One paint per change is expected. Fewer would mean that some samples timed a frame without a
    // repaint, more that a change painted twice.
    if (shown->paintCount() - paintsBefore != rounds) {
        std::printf("warning: %d paints for %d data changes\n", shown->paintCount() - paintsBefore, rounds);
    }

    Timing hoverFrame;
    int indexChanges = 0;
    QObject::connect(shown.get(), &DetailChartItem::activeIndexChanged, [&] { ++indexChanges; });
    const double y = chart.size.height() / 2;
    // Brings the pointer onto the chart at half height and renders that frame. The counters start
    // after it, so entering the chart does not count as part of the sweep.
    moveMouse(window, QPointF(0, y));
    window.grabWindow();
    indexChanges = 0;
    const int sweepPaintsBefore = shown->paintCount();
    for (int x = 1; x < static_cast<int>(chart.size.width()); ++x) {
        // The move and the frame are timed together, so a step that leaves the active index alone
        // still contributes a sample.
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
    // This item is in no window that could tell it the device ratio, so it is given the one the
    // windowed item should have.
    alone->setFallbackDevicePixelRatio(kRatio);
    // The image is allocated in device pixels: a chart of 720 by 176 gets 1440 by 352. Setting the
    // ratio on it lets the painter keep working in logical pixels.
    QImage target((chart.size * kRatio).toSize(), QImage::Format_ARGB32_Premultiplied);
    target.setDevicePixelRatio(kRatio);
    chart.setData(*alone, 0);
    // Lays out set 0 before timing, so round 1 measures a change and not the first layout.
    alone->ensureLayout();
    Timing changeAlone;
    for (int round = 1; round <= rounds; ++round) {
        chart.setData(*alone, round);
        // Layout is asked for by hand, because no window drives frames for this item, and it is
        // timed with the paint.
        timeStep(changeAlone, [&] {
            alone->ensureLayout();
            paintAlone(*alone, target);
        });
    }
    Timing hoverAlone;
    for (int x = 1; x < static_cast<int>(chart.size.width()); ++x) {
        timeStep(hoverAlone, [&] {
            // Sets the index directly, a new one at each step, so no mouse event or window is
            // involved. In the windowed sweep several pixels may share one index.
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

// The trend card's data as the detail page rebuilds it on each publication of its fund: ten
// years of NAV days (the script's "Data_netWorthTrend" and three "Data_grandTotal" series, and the
// stored "trendSeries" rows), for "6月" and "成立以来", from the stored rows and from the script.
void runTrendData(int rounds) {
    const auto first = std::chrono::sys_days(std::chrono::year(2016) / 1 / 4);
    Json navs = Json::array();
    Json rows = Json::array();
    Json series[3] = {Json::array(), Json::array(), Json::array()};
    for (int i = 0; i < 2600; ++i) {
        // Integer division leaves five points in each seven days: i = 0 to 5 falls on days 0, 1,
        // 2, 4, 5 and 7. The 2,600 points so span about 3,640 days, just under ten years.
        const auto day = first + std::chrono::days(i * 7 / 5);
        // Taking eight hours off UTC midnight gives midnight in China, the instant the script
        // series carry.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(day.time_since_epoch() -
                                                                              std::chrono::hours(8))
                            .count();
        // A slow rise with a wave of 0.3 on it. It stays above 0.7, so no value reaches zero.
        const double nav = 1 + 0.3 * std::sin(i / 90.0) + i / 4000.0;
        navs.push_back(Json{{"x", ms}, {"y", nav}, {"equityReturn", 0}, {"unitMoney", ""}});
        rows.push_back(Json{{"date", varnelo::dateKeyOf(day)}, {"nav", nav}});
        for (int s = 0; s < 3; ++s) {
            // Turns the value into percent gained since 1 and flattens it for each further series:
            // a value of 1.25 gives 25, 20 and 15.
            series[s].push_back(Json::array({ms, (nav - 1) * 100 * (1 - s * 0.2)}));
        }
    }
    const Json script = {{"Data_netWorthTrend", navs},
                         {"Data_grandTotal", Json::array({Json{{"name", "基金"}, {"data", series[0]}},
                                                          Json{{"name", "同类平均"}, {"data", series[1]}},
                                                          Json{{"name", "沪深300"}, {"data", series[2]}}})}};
    const auto fromScript =
        varnelo::FundSummary::fromJson(Json{{"code", "161725"}, {"name", "基金"}, {"pingzhongdata", script}});
    // Holds the same script as the other fund plus the stored rows, so the two cases differ in
    // those rows alone.
    const auto fromCache = varnelo::FundSummary::fromJson(Json{
        {"code", "161725"}, {"name", "基金"}, {"pingzhongdata", script}, {"trendSeries", {{"rows", rows}}}});
    const auto today = first + std::chrono::days(2600 * 7 / 5);
    for (const auto& [what, fund] : {std::pair{"cache", &fromCache}, std::pair{"script", &fromScript}}) {
        for (const int range : {2, 5}) {
            Timing timing;
            std::size_t points = 0;
            for (int round = 0; round < rounds; ++round) {
                timeStep(timing, [&] {
                    // The point count is kept for the label, which also uses the result of the
                    // rebuild. front() relies on the view having at least one line.
                    points =
                        varnelo::buildFundDetailTrendView(fund, range, today).lines.front().points.size();
                });
            }
            const std::string label = std::string("page rebuild, ") + what + ", range " +
                                      std::to_string(range) + " (" + std::to_string(points) + " pts)";
            printTiming("trend data", label.c_str(), timing);
        }
    }
}

// If the file cannot be opened, the line stays empty and the report prints a blank load instead of
// failing.
std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string line;
    std::getline(file, line);
    return line;
}

} // namespace

int main(int argc, char** argv) {
    // A platform chosen by the caller is kept. This and the scale factor have to be set before the
    // QGuiApplication is built, because it reads them while starting.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    qputenv("QT_SCALE_FACTOR", "2");
    // The graphics API has to be chosen before the first window is created.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    std::printf("load average: %s\n", loadAverage().c_str());
    for (const BenchChart& chart : benchCharts()) {
        runChart(chart, rounds);
    }
    runTrendData(rounds);
    // Printed again so that a load that rose during the run can be seen next to the figures.
    std::printf("load average: %s\n", loadAverage().c_str());
    return 0;
}
