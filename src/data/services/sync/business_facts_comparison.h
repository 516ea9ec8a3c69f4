#pragma once

#include "core/containers/ordered_set.h"
#include "core/json/json_fwd.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnelo {

// Whether two business documents hold the same facts: the proof that a read-back from the cloud
// holds what was sent, and that a state decoded from a merged document still holds its facts.
// Each mismatch function gives none when the documents agree, else one Chinese text naming the
// first difference, which the caller puts behind its own prefix. Pure; never throws.

// Every business module except holdings, in a fixed order: watch list, groups, tags, cleared
// holdings, trades, plans, the identity pool (every fund code the modules name; the fund list itself
// is not compared), and plan executions when `expected` has them. Both documents are brought into
// canonical form first, and modules compare as canonical JSON, so list and key order never matter
// but number kinds do (1 is not 1.0). A non-empty `invalidModules` (those of the pulled document)
// is reported first, as "云端返回的 <sorted names joined by 、> 模块损坏".
std::optional<std::string> businessPayloadFactsMismatch(const Json& expected, const Json& actual,
                                                        const OrderedStringSet& invalidModules);

// The holdings of both documents by platform: the key sets, then per holding (in `expected`'s
// order) share and total cost exactly, first purchase date and memo. None when `expected` carries
// no holdings module.
std::optional<std::string> platformHoldingFactsMismatch(const Json& expected, const Json& actual,
                                                        const OrderedStringSet& invalidModules);

// Whether the legacy per-fund "holdings" of a document agree with its "platformHoldings": every
// legacy entry must match the platform holding of its fund (its own platform when it names one,
// else Tiantian Fund's, else the fund's first).
std::optional<std::string> legacyHoldingProjectionMismatch(const Json& platformHoldings,
                                                           const Json& legacyHoldings);

// Share and total cost within 1e-8 of each other, the same first purchase date and memo.
bool sameNormalizedHoldingFacts(const Json& holding, const Json& other);

// Groups as the comparison sees them: {"id", "name", "sort" (0 when none), "codes" (distinct, in
// text order)}, sorted by id; records without id or name are left out.
Json canonicalGroupsForBusiness(const Json& groups);

// JSON text in which list elements are sorted by their own canonical text and map keys are sorted,
// both in text order. Two values are the same fact when their canonical texts are equal.
std::string canonicalJson(const Json& value);
// canonicalJson(a) == canonicalJson(b), without building the texts when the values agree element by
// element in their own order (a read-back normally does).
bool canonicalJsonEquals(const Json& a, const Json& b);

// Whether any of the document's `modules` is a non-empty list or map.
bool hasNonEmptyModule(const Json& document, std::span<const std::string_view> modules);
// Whether two values of a fund preference ("memo", "reminderChangeRange", "reminderNavTarget") say
// the same: when either is a number, both must read as numbers (a text after trimming and removing "%")
// and be equal; otherwise their trimmed texts must be equal, null counting as the empty text.
bool samePreferenceValue(const Json& a, const Json& b);

// What replacing the `cloud` document by `local` would lose that the local side never took in:
// the first part ("watchCodes", "groups", ..., "funds/<code>/<preference>", "notificationSettings")
// that `cloud` holds differently from `base`, the cloud document the local side last took in, and
// that `local` does not hold as `cloud` has it. None when the replace loses nothing unseen. Modules
// compare as canonical JSON, fund preferences by samePreferenceValue; an unknown base is {}.
std::optional<std::string> unmergedCloudChange(const Json& base, const Json& cloud, const Json& local);

// Whether a document carries any business data: a module that is a non-empty list or map.
bool hasMeaningfulBusinessPayloadForSync(const Json& document);
// Whether a document carries the mark of a confirmed clearing: "customSettings"."businessSyncState"
// with "status" "cleared" and a non-empty "changedAt".
bool isExplicitlyClearedBusinessPayloadForSync(const Json& document);

} // namespace varnelo
