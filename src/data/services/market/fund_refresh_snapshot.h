#pragma once

#include "core/json/json_fwd.h"
#include "data/models/fund_models.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace varnelo {

// The product web API's public refresh snapshots ("/api/funds/refresh-state"): per fund the latest
// estimate of each source ("valuations"), the latest official NAV ("realNav") and the final
// valuations its refresher verified ("ledger").

// The fund's summary of one refresh-state item, or none for an item without a code. The estimate is
// that of the fund's resolved preferred source (its source list's first id, as refreshes use it;
// [2, 3] without a held record), else the one with the latest "gztime". A ledger entry proving that
// estimate final of its "targetDate" adds the four close-valuation keys. `held` is the record the
// caller holds for the fund (its name is kept; without one the code is the name).
std::optional<FundSummary> fundRefreshSnapshotSummary(const Json& item, const FundSummary* held);

// The item without the parts dated outside the window of isPlausibleOutsideDay (`today` the China
// date): estimates ("valuations") whose "gztime", and a "realNav" whose "jzrq", is no such date.
Json withoutImplausibleSnapshotDates(Json item, std::chrono::sys_days today);

// The item's "ledger" entry that proves `valuation` the verified final one of its target date:
// channel "valuation_final", same target date, source id, policy version 2 and method
// ("source_terminal_time" or "window_closed"), code empty or the item's. None otherwise.
std::optional<Json> matchingFinalValuationLedger(const Json& item, const Json& valuation);

// The fund items of a refresh-state reply. Throws AppException "公共行情快照响应无效" for a reply that
// is not an object, the reply's "error" (or "公共行情快照请求失败" without one) when "success" is false,
// and "公共行情快照缺少数据" when "data" is not a list.
std::vector<Json> readRefreshStateReply(const std::optional<Json>& reply);

// Six-digit codes only, trimmed, first appearance kept, at most `limit` of them.
std::vector<std::string> refreshStateCodes(const std::vector<std::string>& codes, std::size_t limit);

} // namespace varnelo
