#pragma once

#include "data/models/fund_models.h"

#include <string>
#include <string_view>

namespace varnelo {

// The two fund-sales platforms a holding can sit on.
inline constexpr std::string_view kTiantianPlatform = "tiantian";
inline constexpr std::string_view kAlipayPlatform = "alipay";

// "alipay" for "alipay" and "zhifubao" (trimmed, any case); "tiantian" for everything else.
std::string normalizeHoldingPlatform(std::string_view platform);
// "支付宝" or "天天基金".
std::string holdingPlatformLabel(std::string_view platform);

// "holding:" + platform key + ":" + trimmed code, e.g. "holding:alipay:000001".
std::string holdingKeyFor(std::string_view code, std::string_view platform);
// Begins with "holding:" and has at least three ":"-separated parts. Other keys are plain keys: bare
// fund codes written by older versions, held on Tiantian Fund.
bool isPlatformHoldingKey(std::string_view key);
std::string holdingPlatformFromKey(std::string_view key);
// Everything after the second ":" of a holding key, or the plain key itself; trimmed.
std::string holdingCodeFromKey(std::string_view key);

// A live holding: present, with a finite share of at least 0 and a finite cost amount.
bool isPlatformHoldingRecord(const HoldingEntry* entry);
// The live holdings of one platform, under their unchanged keys (plain keys count as Tiantian Fund).
HoldingMap platformHoldings(const HoldingMap& holdings, std::string_view platform);
bool hasAnyPlatformHolding(const HoldingMap& holdings, std::string_view code);

// Live holdings re-keyed canonically ("holding:zhifubao:1" -> "holding:alipay:1", "1" ->
// "holding:tiantian:1"); when two end under one key the later wins.
HoldingMap migrateHoldingsToPlatformKeys(const HoldingMap& holdings);
// The same re-keying over a raw JSON map: map values are copied without the live test, others dropped.
Json migrateRawHoldingsToPlatformKeys(const Json& holdings);

} // namespace varnelo
