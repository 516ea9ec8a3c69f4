/*
 * Merges freshly fetched fund data into the cached fund and stamps a cache record for the modules
 * concerned. The detail merge builds on the network merge, then flattens the result so that
 * modules nested under "raw" can be found at the top level. The detail and artifact merges both
 * start from the records already under "moduleCacheMeta" and replace single entries, so a module
 * that is not touched keeps its old stamps. Each merge works on JSON copies and turns the result
 * back into a new fund at the end.
 */
#include "app/services/fund_detail_cache_service.h"

#include "core/async/clock.h"
#include "core/json/json_text.h"

#include <QDateTime>

#include <array>
#include <cstdio>

namespace varnelo {
namespace {

// The modules whose records a detail snapshot rebuilds when it carries them.
constexpr std::array<std::string_view, 9> kSnapshotModules = {
    "detail",         "history",     "periodReturns", "trendSeries", "sameRankSeries", "percentRankSeries",
    "positionSeries", "scaleSeries", "rating",
};

// Series taken from the per-fund data script: module name and the script variable it comes from.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kScriptModules = {{
    {"assetAllocationSeries", "Data_assetAllocation"},
    {"holderStructureSeries", "Data_holderStructure"},
    {"performanceEvaluationSnapshot", "Data_performanceEvaluation"},
    {"managerSnapshot", "Data_currentFundManager"},
    {"sameTypeSnapshot", "swithSameType"},
}};

// The order is the priority: `buildModuleCacheRecord` stops at the first key with a non-null
// value, so a date that should win must stand further left.
constexpr std::array<std::string_view, 5> kDateKeys = {"lastDataDate", "latestDate", "lastDate", "reportDate",
                                                       "date"};

// The machine's local wall time without a zone, milliseconds always and microseconds when there are any.
std::string _localIsoText(Instant instant) {
    const auto micros = instant.time_since_epoch().count();
    // Rounds down for times before the epoch as well, since C++ division cuts toward zero. For -1
    // microsecond, (-1 - 999) / 1000 gives -1 millisecond and leaves 999 extra microseconds, so
    // the remainder stays within 0 to 999.
    const auto millis = micros >= 0 ? micros / 1000 : (micros - 999) / 1000;
    const int extraMicros = static_cast<int>(micros - millis * 1000);
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(millis, Qt::LocalTime);
    std::string text = local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
    if (extraMicros != 0) {
        // Three digits and the terminating zero. Padding matters: 1234567 microseconds leave 567
        // and end in ".234567", while a remainder of 7 must be written "007" to keep its place.
        char digits[4];
        std::snprintf(digits, sizeof digits, "%03d", extraMicros);
        text += digits;
    }
    return text;
}

// The fund's JSON with the entries of a nested "raw" map moved up (the JSON's own keys win).
Json _flatten(const FundSummary& fund) {
    Json json = fund.toJson();
    const auto found = json.find("raw");
    if (found == json.end() || !found->is_object()) {
        return json;
    }
    // Moved out before the erase, which destroys the element and leaves `found` invalid. With
    // {"code": "A", "raw": {"code": "B", "x": 1}} the result is {"code": "A", "x": 1}.
    Json nested = std::move(*found);
    json.erase("raw");
    for (auto& [key, value] : nested.items()) {
        if (!json.contains(key)) {
            json[key] = std::move(value);
        }
    }
    return json;
}

// Returns a copy that the caller can edit while it still reads from `json`. A missing or
// non-object value gives an empty object, so entries can be added without a check.
Json _cacheRecords(const Json& json) {
    const Json& records = jsonField(json, "moduleCacheMeta");
    return records.is_object() ? records : Json::object();
}

// Null, numbers and text do not count as empty here, which is why the callers test for null
// separately.
bool _isEmptyContainer(const Json& value) {
    return (value.is_object() || value.is_array()) && value.empty();
}

} // namespace

// Modules not named here, such as "detail", "rating" or "managerSnapshot", fall through to
// "snapshot", so a new series needs an entry here to get another category.
std::string FundDetailCacheService::ttlCategoryOf(std::string_view module) {
    if (module == "history" || module == "trendSeries" || module == "sameRankSeries" ||
        module == "percentRankSeries") {
        return "daily";
    }
    if (module == "positionSeries" || module == "scaleSeries" || module == "assetAllocationSeries" ||
        module == "holderStructureSeries") {
        return "weekly";
    }
    return "snapshot";
}

Json FundDetailCacheService::buildModuleCacheRecord(std::string_view module, const Json& data) const {
    // Read once, so that both stamps of the record are identical.
    const std::string now = _localIsoText(clock_.now());
    // Stays null for data that is not an object, such as a bare array. An object in which no date
    // is found gets an empty text instead.
    Json date = nullptr;
    if (data.is_object()) {
        std::string text;
        for (const std::string_view key : kDateKeys) {
            if (const Json& value = jsonField(data, key); !value.is_null()) {
                text = asString(value);
                break;
            }
        }
        // Without a dated key, the first row supplies the date; the other rows are not looked at,
        // so the result depends on the order of the rows. "allRows" is chosen as soon as the key
        // exists, even when it turns out to be empty.
        if (text.empty()) {
            const Json& rows =
                data.contains("allRows") ? jsonField(data, "allRows") : jsonField(data, "rows");
            if (rows.is_array() && !rows.empty() && rows.front().is_object()) {
                text = asString(jsonField(rows.front(), "date"));
            }
        }
        date = std::move(text);
    }
    Json record = Json::object();
    record["lastCheckedAt"] = now;
    record["lastUpdatedAt"] = now;
    record["lastDataDate"] = std::move(date);
    record["hasUsableLocalData"] = !_isEmptyContainer(data);
    record["ttlCategory"] = ttlCategoryOf(module);
    return record;
}

FundSummary FundDetailCacheService::mergeNetworkSnapshot(const FundSummary& cached,
                                                         const FundSummary& fetched) const {
    Json json = cached.mergeLatest(fetched).toJson();
    // Presence is tested on the raw map, so a fetched key counts as named even when its value is
    // null.
    json["dataSource"] = fetched.raw().contains("dataSource") ? fetched.dataSource() : cached.dataSource();
    if (cached.confirmDays()) {
        json["confirmDays"] = *cached.confirmDays();
    } else {
        // Without this, a value brought in by the fetch would become a setting that the cached
        // fund never had.
        json.erase("confirmDays");
    }
    json["showImageChart"] = cached.showImageChart();
    json["noValuation"] = cached.noValuation();
    if (fetched.raw().contains("valuationSource")) {
        json["valuationSource"] = fetched.raw().at("valuationSource");
    } else if (cached.raw().contains("valuationSource")) {
        json["valuationSource"] = cached.raw().at("valuationSource");
    } else {
        // Neither side names a source, so anything the merge left under this key is dropped.
        json.erase("valuationSource");
    }
    return FundSummary::fromJson(json);
}

FundSummary FundDetailCacheService::mergeDetailSnapshot(const FundSummary& cached,
                                                        const FundSummary& fetched) const {
    Json json = _flatten(mergeNetworkSnapshot(cached, fetched));
    Json records = _cacheRecords(json);
    for (const std::string_view module : kSnapshotModules) {
        // An empty list or object still gets a record here, marked as having no usable local data.
        // The script variables below are stricter and skip empty containers.
        if (const Json& value = jsonField(json, module); !value.is_null()) {
            records[std::string(module)] = buildModuleCacheRecord(module, value);
        }
    }
    // Only the records are written here. The data stays inside the script under its variable name:
    // a filled "Data_currentFundManager" gives a record named "managerSnapshot".
    if (const Json& script = jsonField(json, "pingzhongdata"); script.is_object()) {
        for (const auto& [module, variable] : kScriptModules) {
            const Json& value = jsonField(script, variable);
            if (!value.is_null() && !_isEmptyContainer(value)) {
                records[std::string(module)] = buildModuleCacheRecord(module, value);
            }
        }
    }
    json["moduleCacheMeta"] = std::move(records);
    return FundSummary::fromJson(json);
}

FundSummary FundDetailCacheService::mergeArtifacts(const FundSummary& cached, const Json& artifacts) const {
    const Json flattened = _flatten(cached);
    Json records = _cacheRecords(flattened);
    Json update = Json::object();
    if (artifacts.is_object()) {
        for (const auto& [key, value] : artifacts.items()) {
            if (value.is_null()) {
                continue;
            }
            update[key] = value;
            // Plain values such as numbers or text are stored without a cache record, as only
            // containers are treated as modules.
            if (value.is_object() || value.is_array()) {
                records[key] = buildModuleCacheRecord(key, value);
            }
        }
    }
    // Holds the old records as well as the new ones. When there are neither, the key is left out
    // rather than adding an empty map to the fund.
    if (!records.empty()) {
        update["moduleCacheMeta"] = std::move(records);
    }
    return FundSummary::fromJson(mergeJsonMapsPreserveExisting(flattened, update));
}

} // namespace varnelo
