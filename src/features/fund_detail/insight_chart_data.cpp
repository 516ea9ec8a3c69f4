/*
 * Turns a fund's cached insight modules, or else the arrays of its script data, into
 * configurations for four charts: asset allocation, holder structure, stock position and scale.
 * buildInsightChartConfig picks the builder by kind. Each builder looks at the module cache in the
 * fund's raw map first and at the script JSON second, and returns insightNoDataConfig when the
 * source lacks the expected shape. Categories and values travel as separate lists matched by
 * position, so the helpers either keep an entry's place or drop it from both lists. No state is
 * kept between calls.
 */
#include "features/fund_detail/insight_chart_data.h"

#include "core/json/json.h"
#include "core/json/json_text.h"
#include "data/models/fund_models.h"
#include "features/fund_detail/fund_detail_blocks.h"
#include "shared/china_time.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace varnelo {
namespace {

constexpr QRgb kInsightBlue = 0xFF5470D8;
constexpr QRgb kInsightGrey = 0xFF9AA2B1;
constexpr QRgb kAllocationLineColor = 0xFFFF8A34;
// The same blue as the line with an alpha of 0x22, 34 of 255 or about 13 %, so the area under the
// line stays see-through.
constexpr QRgb kPositionFillColor = 0x225470D8;

QRgb _insightAllocationColor(std::size_t position) {
    static constexpr QRgb colors[] = {kInsightBlue, 0xFFB8D93B, 0xFF5A5D80};
    // The bounds check makes a fourth and any later bar series grey instead of reading past the
    // table.
    return position < std::size(colors) ? colors[position] : kInsightGrey;
}

// The position is the one after sorting by holder rank, not the rank itself: if no series has rank
// 0, the first one present still takes the first colour.
QRgb _insightHolderColor(std::size_t position) {
    static constexpr QRgb colors[] = {0xFFB68AF7, kInsightBlue, 0xFF7CC576};
    return position < std::size(colors) ? colors[position] : kInsightGrey;
}

QString _insightText(const std::string& text) {
    return QString::fromStdString(text);
}

// A lenient number that counts only when finite ("NaN" and "Infinity" read as none).
double _insightValueOrZero(const Json& value) {
    // Zero rather than a skipped entry keeps the list's length, so later values stay under their
    // own categories.
    return finiteNumber(asDouble(value)).value_or(0);
}

// The module cache under `key` of the merged raw map; the empty map when it is not a map.
const Json& _insightSeriesCacheOf(const FundSummary* fund, std::string_view key) {
    // Static because a reference to it is returned and has to outlive the call.
    static const Json empty = Json::object();
    const Json& cache = detailRawField(fund, key);
    return cache.is_object() ? cache : empty;
}

// Categories of a script's "categories" list with the positions they came from: a blank one is
// dropped together with the values at its position, so categories and values stay aligned.
struct InsightAlignedCategories {
    // Holds just the categories that were kept, so it can be shorter than the flags below.
    QStringList texts;
    std::vector<bool> kept; // per source position
};

// Example: "Q1", "", "Q3" gives the texts "Q1" and "Q3" with the flags true, false, true. A value
// that is not a list gives no flags at all, and then no values are dropped later.
InsightAlignedCategories _insightCategoriesFromAny(const Json& value) {
    InsightAlignedCategories categories;
    if (!value.is_array()) {
        return categories;
    }
    for (const Json& item : value) {
        std::string text = asString(item);
        categories.kept.push_back(!text.empty());
        if (!text.empty()) {
            categories.texts.append(_insightText(text));
        }
    }
    return categories;
}

std::vector<double> _insightAlignedValues(const std::vector<double>& values,
                                          const InsightAlignedCategories& categories) {
    std::vector<double> aligned;
    aligned.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Values past the last category have no flag and are kept. With the flags true, false,
        // true, the values 10, 20, 30, 40 become 10, 30, 40.
        if (i >= categories.kept.size() || categories.kept[i]) {
            aligned.push_back(values[i]);
        }
    }
    return aligned;
}

// Entries that are not finite numbers become 0 instead of vanishing, because _insightAlignedValues
// matches values to categories by index.
std::vector<double> _insightValuesFromAny(const Json& value) {
    std::vector<double> values;
    if (!value.is_array()) {
        return values;
    }
    values.reserve(value.size());
    for (const Json& item : value) {
        values.push_back(_insightValueOrZero(item));
    }
    return values;
}

QString _insightSeriesName(const Json& series) {
    const Json& name = jsonField(series, "name");
    return name.is_null() ? QStringLiteral("--") : _insightText(asString(name));
}

// The cached "rows" of a scale or position module, sorted by their date text (calendar order for
// YYYY-MM-DD); empty when the module has no map rows.
std::vector<const Json*> _insightSortedRows(const Json& cache) {
    // Points into the cache's own rows without copying them, so the result must not outlive that
    // JSON.
    std::vector<const Json*> rows;
    const Json& list = jsonField(cache, "rows");
    if (!list.is_array()) {
        return rows;
    }
    for (const Json& row : list) {
        if (row.is_object()) {
            rows.push_back(&row);
        }
    }
    // The sort is stable, so rows with the same date text stay in cached order.
    std::stable_sort(rows.begin(), rows.end(), [](const Json* a, const Json* b) {
        return asString(jsonField(*a, "date")) < asString(jsonField(*b, "date"));
    });
    return rows;
}

InsightChartConfig _insightScaleConfig(QStringList categories, std::vector<double> values) {
    InsightChartConfig config;
    config.title = QStringLiteral("净资产");
    config.categories = std::move(categories);
    config.type = InsightChartType::BarOnly;
    config.leftUnit = QStringLiteral("亿");
    // Has to run before the next statement, which moves the values into the series and leaves this
    // list unspecified.
    config.leftAxisMax = niceAxisMaxByStep(values);
    config.barSeries.push_back({QStringLiteral("净资产"), kInsightBlue, std::move(values)});
    config.showLegend = false;
    config.showTitle = true;
    config.barTooltipUnit = QStringLiteral("亿");
    config.emptyText = QStringLiteral("暂无规模变动数据");
    return config;
}

InsightChartConfig _insightPositionConfig(QStringList categories, std::vector<double> values) {
    InsightChartConfig config;
    config.title = QStringLiteral("仓位变动");
    config.categories = std::move(categories);
    config.type = InsightChartType::LineArea;
    config.leftUnit = QStringLiteral("%");
    // Stock positions are percentages, so the axis is fixed instead of fitted to the values as in
    // the scale chart.
    config.leftAxisMax = 100;
    config.lineSeries =
        InsightLineSeries{QStringLiteral("股票仓位"), kInsightBlue, std::move(values), kPositionFillColor};
    config.showLegend = true;
    config.showTitle = false;
    config.lineTooltipUnit = QString();
    config.emptyText = QStringLiteral("暂无仓位变动数据");
    return config;
}

// Fixes the display order: internal holders, institutions, individuals, then other names. The
// tests run in this order, so a name containing two of the words takes the lower rank.
int _insightHolderRank(const QString& name) {
    if (name.contains(QStringLiteral("内部"))) {
        return 0;
    }
    if (name.contains(QStringLiteral("机构"))) {
        return 1;
    }
    return name.contains(QStringLiteral("个人")) ? 2 : 99;
}

// The "raw" of a module cache when present (even when it is not a map), else the script's array.
const Json& _insightRawOrScript(const FundSummary* fund, std::string_view module, const Json& pingzhongdata,
                                std::string_view scriptKey) {
    const Json& raw = jsonField(_insightSeriesCacheOf(fund, module), "raw");
    // Only a null "raw" leads to the script. One of the wrong type is returned, and the caller's
    // map check then gives the no-data chart.
    return raw.is_null() ? jsonField(pingzhongdata, scriptKey) : raw;
}

} // namespace

// Zeros count as data; a series that exists but holds no values does not.
bool InsightChartConfig::hasData() const {
    const bool bars = std::any_of(barSeries.begin(), barSeries.end(),
                                  [](const InsightBarSeries& series) { return !series.values.empty(); });
    return bars || (lineSeries && !lineSeries->values.empty());
}

// Sets just the title and the empty text. No series is added, so hasData is false for the result.
InsightChartConfig insightNoDataConfig(InsightChartKind kind) {
    InsightChartConfig config;
    switch (kind) {
    case InsightChartKind::AssetAllocation:
        config.title = QStringLiteral("资产配置");
        config.emptyText = QStringLiteral("暂无资产配置数据");
        break;
    case InsightChartKind::HolderStructure:
        config.title = QStringLiteral("持有人结构");
        config.emptyText = QStringLiteral("暂无持有人结构数据");
        break;
    case InsightChartKind::PositionChange:
        config.title = QStringLiteral("仓位变动");
        config.emptyText = QStringLiteral("暂无仓位变动数据");
        break;
    case InsightChartKind::ScaleChange:
        config.title = QStringLiteral("规模变动");
        config.emptyText = QStringLiteral("暂无规模变动数据");
        break;
    }
    return config;
}

double niceAxisMaxByStep(const std::vector<double>& values) {
    double largest = 0;
    for (const double value : values) {
        // An infinite value would make the axis infinite, so only finite ones count. Negative
        // values count by their size.
        if (std::isfinite(value)) {
            largest = std::max(largest, std::abs(value));
        }
    }
    // Rounds up to a multiple of 30: 61 gives 90, while 60 stays 60. With nothing above zero the
    // axis still gets a height of 30.
    return largest > 0 ? std::ceil(largest / 30) * 30 : 30;
}

std::vector<std::size_t> samplePositionIndexes(std::size_t count) {
    std::vector<std::size_t> indexes;
    if (count == 0) {
        return indexes;
    }
    // The quarter of the count, rounded up, so the loop picks at most four indexes: 9 entries give
    // a step of 3 and the picks 0, 3, 6.
    const std::size_t step = count <= 4 ? 1 : (count + 3) / 4;
    for (std::size_t i = 0; i < count; i += step) {
        indexes.push_back(i);
    }
    // Makes sure the last entry is included, which can bring the picks to five: for 9 entries
    // index 8 is added, for 10 the loop has already reached 9. At least index 0 is present here,
    // so back() is valid.
    if (indexes.back() != count - 1) {
        indexes.push_back(count - 1);
    }
    return indexes;
}

QString insightCategoryOfDate(const Json& value, std::chrono::sys_days today) {
    const auto day = detailSeriesDay(value, today);
    // The placeholder keeps one category per value when a date cannot be read.
    return day ? _insightText(dateKeyOf(*day)) : QStringLiteral("--");
}

InsightChartConfig buildScaleChangeChartConfig(const FundSummary* fund, const Json& pingzhongdata,
                                               std::chrono::sys_days today) {
    const std::vector<const Json*> rows = _insightSortedRows(_insightSeriesCacheOf(fund, "scaleSeries"));
    // A single usable cached row is enough for the script data to be ignored; the two sources are
    // not mixed.
    if (!rows.empty()) {
        QStringList categories;
        std::vector<double> values;
        for (const Json* row : rows) {
            categories.append(insightCategoryOfDate(jsonField(*row, "date"), today));
            values.push_back(_insightValueOrZero(jsonField(*row, "value")));
        }
        return _insightScaleConfig(std::move(categories), std::move(values));
    }
    const Json& scale = jsonField(pingzhongdata, "Data_fluctuationScale");
    if (!scale.is_object()) {
        return insightNoDataConfig(InsightChartKind::ScaleChange);
    }
    InsightAlignedCategories categories = _insightCategoriesFromAny(jsonField(scale, "categories"));
    std::vector<double> values;
    const Json& series = jsonField(scale, "series");
    if (series.is_array()) {
        for (const Json& point : series) {
            if (point.is_object()) {
                values.push_back(_insightValueOrZero(jsonField(point, "y")));
            }
        }
    }
    // Moving the texts in the same call does no harm, because _insightAlignedValues reads only the
    // flags.
    return _insightScaleConfig(std::move(categories.texts), _insightAlignedValues(values, categories));
}

InsightChartConfig buildPositionChangeChartConfig(const FundSummary* fund, const Json& pingzhongdata,
                                                  std::chrono::sys_days today) {
    const std::vector<const Json*> rows = _insightSortedRows(_insightSeriesCacheOf(fund, "positionSeries"));
    QStringList categories;
    std::vector<double> values;
    if (!rows.empty()) {
        // Rows are sorted oldest first, so this keeps the newest four: with 6 rows it starts at
        // index 2.
        const std::size_t first = rows.size() > 4 ? rows.size() - 4 : 0;
        for (std::size_t i = first; i < rows.size(); ++i) {
            categories.append(insightCategoryOfDate(jsonField(*rows[i], "date"), today));
            values.push_back(_insightValueOrZero(jsonField(*rows[i], "value")));
        }
        return _insightPositionConfig(std::move(categories), std::move(values));
    }
    const Json& pairs = jsonField(pingzhongdata, "Data_fundSharesPositions");
    if (!pairs.is_array() || pairs.empty()) {
        return insightNoDataConfig(InsightChartKind::PositionChange);
    }
    // Filters before sampling, so the sampled indexes count usable pairs only and both elements
    // read below exist.
    std::vector<const Json*> kept;
    for (const Json& pair : pairs) {
        if (pair.is_array() && pair.size() >= 2) {
            kept.push_back(&pair);
        }
    }
    // Unlike the cached rows, the script's pairs are spread over their whole span instead of cut
    // to the newest. With no usable pair the chart keeps its labels but has no values.
    for (const std::size_t i : samplePositionIndexes(kept.size())) {
        const Json& pair = *kept[i];
        categories.append(insightCategoryOfDate(pair[0], today));
        values.push_back(_insightValueOrZero(pair[1]));
    }
    return _insightPositionConfig(std::move(categories), std::move(values));
}

InsightChartConfig buildHolderStructureChartConfig(const FundSummary* fund, const Json& pingzhongdata) {
    const Json& source =
        _insightRawOrScript(fund, "holderStructureSeries", pingzhongdata, "Data_holderStructure");
    if (!source.is_object()) {
        return insightNoDataConfig(InsightChartKind::HolderStructure);
    }
    const InsightAlignedCategories categories = _insightCategoriesFromAny(jsonField(source, "categories"));
    std::vector<const Json*> series;
    const Json& list = jsonField(source, "series");
    if (list.is_array()) {
        for (const Json& item : list) {
            if (item.is_object()) {
                series.push_back(&item);
            }
        }
    }
    // Names without a known word share the last rank and stay in source order because the sort is
    // stable. Sorting comes before the loop below, which hands out colours by position.
    std::stable_sort(series.begin(), series.end(), [](const Json* a, const Json* b) {
        return _insightHolderRank(_insightText(asString(jsonField(*a, "name"), "--"))) <
               _insightHolderRank(_insightText(asString(jsonField(*b, "name"), "--")));
    });
    InsightChartConfig config;
    config.title = QStringLiteral("持有人结构");
    config.categories = categories.texts;
    config.type = InsightChartType::StackedArea;
    config.leftUnit = QStringLiteral("%");
    config.leftAxisMax = 100;
    for (std::size_t i = 0; i < series.size(); ++i) {
        // The same category flags are applied to each series, so all of them lose the same
        // positions and the stacked layers stay in step.
        config.barSeries.push_back(
            {_insightSeriesName(*series[i]), _insightHolderColor(i),
             _insightAlignedValues(_insightValuesFromAny(jsonField(*series[i], "data")), categories)});
    }
    config.showLegend = true;
    config.showTitle = false;
    config.barTooltipUnit = QString();
    config.emptyText = QStringLiteral("暂无持有人结构数据");
    return config;
}

InsightChartConfig buildAssetAllocationChartConfig(const FundSummary* fund, const Json& pingzhongdata) {
    const Json& source =
        _insightRawOrScript(fund, "assetAllocationSeries", pingzhongdata, "Data_assetAllocation");
    if (!source.is_object()) {
        return insightNoDataConfig(InsightChartKind::AssetAllocation);
    }
    const InsightAlignedCategories categories = _insightCategoriesFromAny(jsonField(source, "categories"));
    InsightChartConfig config;
    config.title = QStringLiteral("资产配置");
    config.categories = categories.texts;
    config.type = InsightChartType::GroupedBarLine;
    config.leftUnit = QStringLiteral("%");
    config.rightUnit = QStringLiteral("亿");
    config.leftAxisMax = 100;
    const Json& list = jsonField(source, "series");
    if (list.is_array()) {
        for (const Json& item : list) {
            if (!item.is_object()) {
                continue;
            }
            QString name = _insightSeriesName(item);
            std::vector<double> values =
                _insightAlignedValues(_insightValuesFromAny(jsonField(item, "data")), categories);
            const QString type = _insightText(asString(jsonField(item, "type")));
            const std::optional<double> axis = finiteNumber(asDouble(jsonField(item, "yAxis")));
            // Either sign is enough: the type "line" in any letter case, or an axis number of 1. A
            // missing axis number compares unequal to 1.
            if (type.toLower() == QStringLiteral("line") || axis == 1.0) {
                // The configuration holds one line, so a later line series replaces an earlier
                // one.
                config.lineSeries =
                    InsightLineSeries{std::move(name), kAllocationLineColor, std::move(values), std::nullopt};
            } else {
                // Counts the bars so far, not the series, so a line in between uses up no bar
                // colour: bar, line, bar gives the bars colours 0 and 1.
                const std::size_t position = config.barSeries.size();
                config.barSeries.push_back(
                    {std::move(name), _insightAllocationColor(position), std::move(values)});
            }
        }
    }
    config.showLegend = true;
    config.showTitle = false;
    config.barTooltipUnit = QString();
    config.lineTooltipUnit = QString();
    config.emptyText = QStringLiteral("暂无资产配置数据");
    return config;
}

InsightChartConfig buildInsightChartConfig(InsightChartKind kind, const FundSummary* fund,
                                           const Json& pingzhongdata, std::chrono::sys_days today) {
    // Only the position and scale builders need today's date, since they turn stored dates into
    // categories; the other two take the category texts as they come.
    switch (kind) {
    case InsightChartKind::AssetAllocation:
        return buildAssetAllocationChartConfig(fund, pingzhongdata);
    case InsightChartKind::HolderStructure:
        return buildHolderStructureChartConfig(fund, pingzhongdata);
    case InsightChartKind::PositionChange:
        return buildPositionChangeChartConfig(fund, pingzhongdata, today);
    case InsightChartKind::ScaleChange:
        return buildScaleChangeChartConfig(fund, pingzhongdata, today);
    }
    // Reached only for a value outside the four kinds, which gets a configuration with default
    // fields.
    return insightNoDataConfig(kind);
}

} // namespace varnelo
