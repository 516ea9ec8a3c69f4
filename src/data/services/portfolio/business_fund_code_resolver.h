#pragma once

#include "data/models/fund_models.h"

namespace varnelo {

struct BusinessFacts;

// Readers of the business facts in a payload of any generation. Current keys ("watchCodes",
// "groups", "fundTags", "platformHoldings") win; older forms ("favorites", "sections", "tags",
// "holdings" under bare codes) are read as fallbacks in a fixed order. Codes come back normalised and
// non-empty, sets without duplicates in first-added order; the payload is never changed.

CodeSet watchCodesFromPayload(const Json& payload);
// A list of section maps, each with a non-blank id and codes that are null or a list without blank codes.
bool isValidLegacyWatchSections(const Json& sections);
bool hasValidLegacyWatchSections(const Json& payload);
bool hasLegacyWatchCodesSource(const Json& payload);

// Copies of the "groups" maps when the key exists (even if it is not a list), else the legacy groups.
JsonList preferredGroupRecordsFromPayload(const Json& payload);
// Groups {"id", "name", "sort", "codes"[, "codeAddedAt"]} from the non-system legacy sections.
JsonList legacyGroupsFromSections(const Json& payload);
// Copies of the maps of "fundTags" when the key exists, else of "tags".
JsonList preferredTagRecordsFromPayload(const Json& payload);
// A tag's "codes" (or "fundCodes" without a "codes" key) normalised, blanks and repeats dropped.
std::vector<std::string> fundCodesFromTag(const Json& tag);
// "platformHoldings" when the key exists, else "holdings"; an empty map unless that is a map.
Json platformHoldingsFromPayload(const Json& payload);

// Every fund code the payload refers to.
CodeSet businessFundCodesFromPayload(const Json& payload);
// Every fund code the facts refer to.
CodeSet businessFundCodesFromFacts(const BusinessFacts& facts);

} // namespace varnelo
