/*
 * Builds and parses the keys that tie a holding to a sales platform and a fund code, and filters
 * or re-keys holding maps with them. Parsing rests on one helper that finds where the code starts,
 * so the platform and code readers agree on which keys are plain. Migration splits a key into
 * platform and code and joins them again, which leaves an already canonical key unchanged.
 */
#include "data/services/portfolio/holding_platform_service.h"

#include "core/text/unicode_text.h"

#include <cmath>

namespace varnelo {
namespace {

constexpr std::string_view kHoldingKeyPrefix = "holding:";

// The position just after the second ":" of a holding key; npos for a plain key.
std::size_t _codeStart(std::string_view key) {
    // The match is exact: a leading blank or a capital letter in the prefix makes the key a plain
    // one.
    if (!key.starts_with(kHoldingKeyPrefix)) {
        return std::string_view::npos;
    }
    const std::size_t second = key.find(':', kHoldingKeyPrefix.size());
    // In "holding:alipay:000001" the second colon is at 14, so the code starts at 15. With
    // "holding:000001" there is none, and the whole text is later read as a plain code.
    return second == std::string_view::npos ? second : second + 1;
}

std::string _canonicalKey(std::string_view key) {
    return holdingKeyFor(holdingCodeFromKey(key), holdingPlatformFromKey(key));
}

} // namespace

std::string normalizeHoldingPlatform(std::string_view platform) {
    const std::string lowered = toLowerAscii(trimText(platform));
    if (lowered == "alipay" || lowered == "zhifubao") {
        return std::string(kAlipayPlatform);
    }
    return std::string(kTiantianPlatform);
}

std::string holdingPlatformLabel(std::string_view platform) {
    return normalizeHoldingPlatform(platform) == kAlipayPlatform ? "支付宝" : "天天基金";
}

std::string holdingKeyFor(std::string_view code, std::string_view platform) {
    std::string key(kHoldingKeyPrefix);
    key += normalizeHoldingPlatform(platform);
    key += ':';
    key += trimText(code);
    return key;
}

bool isPlatformHoldingKey(std::string_view key) {
    return _codeStart(key) != std::string_view::npos;
}

std::string holdingPlatformFromKey(std::string_view key) {
    const std::size_t codeStart = _codeStart(key);
    if (codeStart == std::string_view::npos) {
        return std::string(kTiantianPlatform);
    }
    const std::size_t platformStart = kHoldingKeyPrefix.size();
    // The length leaves out the colon before the code: 15 - 1 - 8 = 6 characters, "alipay". An
    // empty or unknown platform part falls back to Tiantian.
    return normalizeHoldingPlatform(key.substr(platformStart, codeStart - 1 - platformStart));
}

std::string holdingCodeFromKey(std::string_view key) {
    const std::size_t codeStart = _codeStart(key);
    return std::string(trimText(codeStart == std::string_view::npos ? key : key.substr(codeStart)));
}

bool isPlatformHoldingRecord(const HoldingEntry* entry) {
    // The null test must come first, as the rest dereferences the entry. A share of exactly 0
    // still counts as live.
    return entry != nullptr && std::isfinite(entry->share()) && entry->share() >= 0 &&
           std::isfinite(entry->costAmount());
}

HoldingMap platformHoldings(const HoldingMap& holdings, std::string_view platform) {
    const std::string wanted = normalizeHoldingPlatform(platform);
    HoldingMap result;
    for (const auto& [key, entry] : holdings) {
        if (holdingPlatformFromKey(key) == wanted && isPlatformHoldingRecord(&entry)) {
            result.insertOrAssign(key, entry);
        }
    }
    return result;
}

bool hasAnyPlatformHolding(const HoldingMap& holdings, std::string_view code) {
    const std::string_view wanted = trimText(code);
    // A key such as "holding:alipay:" parses to an empty code, so a blank request would otherwise
    // match it.
    if (wanted.empty()) {
        return false;
    }
    for (const auto& [key, entry] : holdings) {
        // Comparing parsed codes rather than keys finds the fund on either platform and under
        // plain keys.
        if (holdingCodeFromKey(key) == wanted && isPlatformHoldingRecord(&entry)) {
            return true;
        }
    }
    return false;
}

HoldingMap migrateHoldingsToPlatformKeys(const HoldingMap& holdings) {
    HoldingMap result;
    result.reserve(holdings.size());
    for (const auto& [key, entry] : holdings) {
        // Testing before inserting keeps a dead entry from replacing a live one that shares its
        // canonical key, as "1" and "holding:tiantian:1" do.
        if (isPlatformHoldingRecord(&entry)) {
            result.insertOrAssign(_canonicalKey(key), entry);
        }
    }
    return result;
}

Json migrateRawHoldingsToPlatformKeys(const Json& holdings) {
    Json result = Json::object();
    if (!holdings.is_object()) {
        return result;
    }
    for (auto it = holdings.begin(); it != holdings.end(); ++it) {
        if (it.value().is_object()) {
            // Assigning through the key lets a later record overwrite an earlier one with the same
            // canonical key, whatever its share or cost.
            result[_canonicalKey(it.key())] = it.value();
        }
    }
    return result;
}

} // namespace varnelo
