/*
 * Gives read access to a fund's cached JSON blocks, decides when a cached module is due for
 * another fetch, and merges the versions of a fund into the one displayed. The block readers go
 * through detailRawField, so they share one overlay rule: an entry of the nested "raw" map hides
 * the top-level entry of the same key. Values of the wrong kind become a shared empty map, which
 * lets callers chain lookups without checks. The refresh decision reads the module's cache record
 * in a fixed order: usable flag, time stamp, then age against a lifetime.
 */
#include "features/fund_detail/fund_detail_blocks.h"

#include "core/async/clock.h"
#include "core/json/json.h"
#include "core/json/json_text.h"
#include "core/text/unicode_text.h"
#include "data/models/fund_models.h"
#include "data/services/market/fund_history_document.h"
#include "shared/china_time.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QString>

namespace varnelo {
namespace {

// Static because the readers hand it out by reference; a local object would leave callers with a
// dangling one.
const Json& _emptyDetailMap() {
    static const Json empty = Json::object();
    return empty;
}

const Json& _nullDetailValue() {
    static const Json null;
    return null;
}

// May return its own argument, so it must be given a reference that lives on, not a temporary.
const Json& _mapOrEmpty(const Json& value) {
    return value.is_object() ? value : _emptyDetailMap();
}

constexpr Duration kOneDay = std::chrono::hours(24);

} // namespace

Json detailRawOf(const FundSummary* fund) {
    if (fund == nullptr || !fund->raw().is_object()) {
        return Json::object();
    }
    Json merged = fund->raw();
    const Json& nested = jsonField(fund->raw(), "raw");
    if (nested.is_object()) {
        // Nested entries overwrite top-level ones: {"a": 1, "raw": {"a": 2}} gives "a" the value
        // 2. A nested null overwrites as well, and the "raw" key itself stays in the result. The
        // whole map is copied, so detailRawField is the cheaper choice for a single key.
        for (const auto& [key, value] : nested.items()) {
            merged[key] = value;
        }
    }
    return merged;
}

const Json& detailRawField(const FundSummary* fund, std::string_view key) {
    if (fund == nullptr || !fund->raw().is_object()) {
        return _nullDetailValue();
    }
    const Json& nested = jsonField(fund->raw(), "raw");
    if (nested.is_object()) {
        const auto found = nested.find(key);
        // Presence decides, not content: a nested null hides a top-level value, which matches what
        // detailRawOf produces.
        if (found != nested.end()) {
            return *found;
        }
    }
    if (key == "raw" && nested.is_object()) {
        return nested;
    }
    return jsonField(fund->raw(), key);
}

const Json& detailBlockOf(const FundSummary* fund) {
    return _mapOrEmpty(detailRawField(fund, "detail"));
}

const Json& pingzhongdataOf(const FundSummary* fund) {
    return _mapOrEmpty(detailRawField(fund, "pingzhongdata"));
}

const Json& ratingDataOf(const FundSummary* fund) {
    return _mapOrEmpty(detailRawField(fund, "rating"));
}

const Json& managerSnapshotOf(const FundSummary* fund) {
    return _mapOrEmpty(detailRawField(fund, "managerSnapshot"));
}

const Json& performanceEvaluationSnapshotOf(const FundSummary* fund) {
    return _mapOrEmpty(detailRawField(fund, "performanceEvaluationSnapshot"));
}

const Json& evaluationDataOf(const Json& pingzhongdata) {
    return _mapOrEmpty(jsonField(pingzhongdata, "Data_performanceEvaluation"));
}

// The result can point into the pingzhongdata argument, so that block must live as long as the
// result is used.
const Json& performanceEvaluationDataOf(const FundSummary* fund, const Json& pingzhongdata) {
    const Json& raw = jsonField(performanceEvaluationSnapshotOf(fund), "raw");
    return raw.is_object() ? raw : evaluationDataOf(pingzhongdata);
}

const Json& moduleCacheMetaOf(const FundSummary* fund, std::string_view module) {
    const Json& meta = detailRawField(fund, "moduleCacheMeta");
    return _mapOrEmpty(jsonField(meta, module));
}

Duration defaultModuleLifetime(std::string_view module) {
    if (module == "history" || module == "periodReturns" || module == "trendSeries" ||
        module == "sameRankSeries" || module == "percentRankSeries") {
        return kOneDay;
    }
    if (module == "positionSeries" || module == "scaleSeries" || module == "assetAllocationSeries" ||
        module == "holderStructureSeries") {
        return 7 * kOneDay;
    }
    // Every name not listed above gets three days, "rating" and "detail" among them.
    return 3 * kOneDay;
}

std::optional<Instant> parseModuleCacheTime(std::string_view text) {
    QString trimmed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();
    if (trimmed.isEmpty()) {
        return std::nullopt;
    }
    // Only the first blank is replaced, and only when there is no "T" yet: "2024-05-01 08:30:00"
    // becomes "2024-05-01T08:30:00", the form the ISO parser below expects.
    if (!trimmed.contains(QLatin1Char('T'))) {
        const qsizetype blank = trimmed.indexOf(QLatin1Char(' '));
        if (blank > 0) {
            trimmed[blank] = QLatin1Char('T');
        }
    }
    // The microseconds the controller may add go below what QDateTime keeps; read them apart.
    std::int64_t extraMicros = 0;
    static const QRegularExpression kFraction(QStringLiteral("\\.(\\d{3})(\\d{1,3})(?=$|Z|[+-])"));
    if (const QRegularExpressionMatch match = kFraction.match(trimmed); match.hasMatch()) {
        QString extra = match.captured(2);
        // Padding on the right keeps the digits' place value. In ".1234" the extra digit "4"
        // stands for 400 microseconds, so it becomes "400", while the "456" of ".123456" needs no
        // padding.
        while (extra.size() < 3) {
            extra.append(QLatin1Char('0'));
        }
        extraMicros = extra.toLongLong();
        // Cuts the extra digits out so that the parser sees exactly three. They are added back as
        // microseconds at the end.
        trimmed.remove(match.capturedStart(2), match.capturedLength(2));
    }
    const QDateTime parsed = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
    if (!parsed.isValid()) {
        return std::nullopt;
    }
    return Instant(std::chrono::milliseconds(parsed.toMSecsSinceEpoch())) + Duration(extraMicros);
}

bool shouldRefreshModule(const FundSummary* fund, std::string_view module, std::optional<Duration> lifetime,
                         const Clock& clock) {
    const Json& record = moduleCacheMetaOf(fund, module);
    const Json& usable = jsonField(record, "hasUsableLocalData");
    // Only a JSON boolean true counts. A missing record, a null or a text such as "true" leads to
    // a refresh.
    if (!usable.is_boolean() || !usable.get<bool>()) {
        return true;
    }
    const Json& stamp = jsonField(record, "lastUpdatedAt");
    const std::optional<Instant> stored =
        stamp.is_string() ? parseModuleCacheTime(stamp.get_ref<const std::string&>()) : std::nullopt;
    if (!stored) {
        return true;
    }
    // Both sides are instants, so the machine's zone and China's offset cancel out.
    const Duration age = clock.now() - *stored;
    // An age equal to the lifetime is already stale: a module with a one-day lifetime is due
    // exactly 24 hours after its stamp. A stamp in the future gives a negative age and so stays
    // fresh.
    return age >= lifetime.value_or(defaultModuleLifetime(module));
}

// Checks presence only and says nothing about age, so loadDetail pairs it with
// shouldRefreshModule.
bool hasCachedDetailSnapshot(const FundSummary* fund) {
    if (fund == nullptr) {
        return false;
    }
    for (const std::string_view key : {"detail", "pingzhongdata", "rating"}) {
        const Json& block = detailRawField(fund, key);
        if (block.is_object() && !block.empty()) {
            return true;
        }
    }
    return false;
}

std::optional<FundSummary> resolveFundDetailDisplayFund(const std::optional<FundSummary>& initial,
                                                        const std::optional<FundSummary>& loaded,
                                                        const std::optional<FundSummary>& stateFund) {
    std::optional<FundSummary> result = initial;
    // The order sets the precedence, because the fund merged last is the newer side. Pointers are
    // listed so that the optionals, with the funds in them, are not copied.
    for (const std::optional<FundSummary>* newer : {&stateFund, &loaded}) {
        if (!newer->has_value()) {
            continue;
        }
        // The same fund (a cached detail load hands back the state's own): merging it with itself
        // changes nothing, but would copy its whole raw map (the per-fund script included) and give
        // the cards a new one to read again.
        if (result && result->identity() == (*newer)->identity()) {
            continue;
        }
        // With nothing gathered so far, the newer fund becomes the base unmerged.
        result = result ? result->mergeLatest(**newer) : **newer;
    }
    return result;
}

std::optional<std::chrono::sys_days> detailSeriesDay(const Json& value, std::chrono::sys_days today) {
    const std::string key = normalizeHistoryTimestamp(value, today);
    if (!key.empty()) {
        return parseDateKey(key);
    }
    // A bare date is no date-time, so the timestamp reader leaves it: read it as that China day.
    if (value.is_string()) {
        const auto day = parseDateKey(trimText(value.get_ref<const std::string&>()));
        // The plausibility window is applied here to a bare date, since parseDateKey is given no
        // `today` to compare with.
        if (day && isPlausibleOutsideDay(*day, today)) {
            return day;
        }
    }
    return std::nullopt;
}

} // namespace varnelo
