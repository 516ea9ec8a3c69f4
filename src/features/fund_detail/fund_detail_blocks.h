#pragma once

#include "core/async/instant.h"
#include "core/json/json_fwd.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace varnelo {

class Clock;
class FundSummary;

// The detail screen reads every block of a fund through these functions: the fund's raw map with
// the entries of its nested "raw" map laid over it (a freshly fetched snapshot keeps its blocks
// there, the controller's cache at the top level). A reference they give points into the fund's
// shared raw map (or at a static empty value) and stays valid while a copy of the fund lives.

// The merged raw map as a new map; the empty map for no fund.
Json detailRawOf(const FundSummary* fund);
// One key of the merged raw map without copying it; null when absent.
const Json& detailRawField(const FundSummary* fund, std::string_view key);

// The maps under "detail", "pingzhongdata", "rating" and "managerSnapshot" of the merged raw map;
// the empty map when the value there is not a map.
const Json& detailBlockOf(const FundSummary* fund);
const Json& pingzhongdataOf(const FundSummary* fund);
const Json& ratingDataOf(const FundSummary* fund);
const Json& managerSnapshotOf(const FundSummary* fund);

// Readers of script data shared by the header's stars and the evaluation radar.
// "performanceEvaluationSnapshot" of the merged raw map, else the empty map.
const Json& performanceEvaluationSnapshotOf(const FundSummary* fund);
// "Data_performanceEvaluation" of a pingzhongdata block, else the empty map.
const Json& evaluationDataOf(const Json& pingzhongdata);
// The snapshot's "raw" when that is a map, else evaluationDataOf(pingzhongdata).
const Json& performanceEvaluationDataOf(const FundSummary* fund, const Json& pingzhongdata);

// A module's cache record, moduleCacheMeta[module] when both levels are maps; else the empty map.
const Json& moduleCacheMetaOf(const FundSummary* fund, std::string_view module);
// How long a stored module counts as fresh when the caller names no lifetime of its own.
Duration defaultModuleLifetime(std::string_view module);
// Whether the module must be fetched again: no usable data recorded, an unreadable
// "lastUpdatedAt", or an age (China now minus the stored time) of at least the lifetime. The
// controller stamps "lastUpdatedAt" in the machine's local time without a zone, so that is how a
// zone-less text reads; a time in the future is fresh.
bool shouldRefreshModule(const FundSummary* fund, std::string_view module, std::optional<Duration> lifetime,
                         const Clock& clock);
// The instant of a stored "lastUpdatedAt" text (ISO date-time; no zone: the machine's local time).
std::optional<Instant> parseModuleCacheTime(std::string_view text);
// A non-empty map under "detail", "pingzhongdata" or "rating"; false for no fund.
bool hasCachedDetailSnapshot(const FundSummary* fund);

// The fund the detail screen shows: the route's fund, with the state's fund and then the loaded
// one merged over it field by field (FundSummary::mergeLatest, the later one is the newer). None
// when all three are none.
std::optional<FundSummary> resolveFundDetailDisplayFund(const std::optional<FundSummary>& initial,
                                                        const std::optional<FundSummary>& loaded,
                                                        const std::optional<FundSummary>& stateFund);

// The China date of a time in the per-fund script's series (trend, rank and percentile points):
// an epoch number (milliseconds from 10^11, seconds below), a text of digits, or a date or
// date-time text (China time unless it names a zone). None when it does not read or lies outside
// 1990-01-01 .. `today` + 2 days, so no stray stamp ever reaches a chart as a far-off date.
std::optional<std::chrono::sys_days> detailSeriesDay(const Json& value, std::chrono::sys_days today);

} // namespace varnelo
