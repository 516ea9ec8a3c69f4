#pragma once

#include "core/containers/ordered_set.h"
#include "core/json/json_fwd.h"

#include <optional>
#include <string>
#include <vector>

namespace varnelo {

// The canonical cloud form of a user's business document: what is uploaded, and what two documents
// are compared on. It keeps of every business module only the facts the cloud holds, in a fixed
// shape, and drops incomplete or malformed records; every fund code a module names gets an entry in
// "funds". Input may be a local payload of any generation or a document already in cloud form.
// All functions are pure: they never change their input, never throw, and leave out what does not fit.
// Lists sorted "in text order" are sorted by UTF-16 code units (utf16Less).

// The whole document in canonical form. Keys the input already has keep their place, missing module
// keys are appended, other keys ("customSettings", "dataVersion", "updatedAt", "_syncMeta", ...) pass
// through unchanged; "favorites", "pendingTrades", "groupHoldings" and the refresh ledgers are removed.
// With `includeLegacyHoldingProjection` "holdings" holds the per-fund legacy projection of
// "platformHoldings"; without it "holdings" is removed (the upload form).
Json sanitizeUserConfigPayloadForRemote(const Json& payload, bool includeLegacyHoldingProjection = true);

// A fund record reduced to {"code", "name", "memo", "reminderChangeRange", "reminderNavTarget"}, each
// key only under its condition: a present null memo or reminder means "cleared" and stays null.
Json sanitizeFundBusinessFact(const Json& fund);

// Holdings in any accepted shape (plain fund-code keys, platform keys, snake_case fields) as the
// platform bucket: holding key -> {"code", "platform", "share", "costAmount"[, "firstPurchaseDate"]
// [, "memo", "remark"]}. Entries without a usable share or cost are dropped; entries that end under
// one holding key replace each other, the last winning at the place of the first.
Json normalizePlatformHoldingBucket(const Json& bucket);

// A batch of fund preference patches merged per fund code: {"code"[, "name"][, "memo"]
// [, "reminderChangeRange"][, "reminderNavTarget"]}, later patches overwriting the fields they carry.
// Patches that carry nothing beyond code and name are dropped; the list is sorted by code.
Json sanitizeFundPreferencePatches(const Json& patches);

// The fund code of a record: the text of the first non-null of "code", "CODE", "fundCode", "fund_code".
std::string fundCodeFromMap(const Json& map);

// ---- The per-module building blocks of the canonical form, shared with the cloud normalisation,
// the comparison and the remote merge. Each takes the raw module value and returns the canonical one.

// The map elements of a fund list as fund facts; anything but a list gives [].
Json sanitizeFundFactsForRemote(const Json& funds);
// Group maps {"id", "name", "sort", "codes"} in input order; records without id or name are dropped,
// codes are distinct and in text order, a missing sort is the group's place among the kept groups.
Json sanitizeGroupsForRemote(const std::vector<Json>& groupRecords);
// The payload's watch-list codes (any generation) in text order.
Json sanitizeWatchCodesForRemote(const Json& payload);
// The per-fund legacy projection of a platform bucket: code -> {"code", "share", "costAmount", "cost"
// [, "firstPurchaseDate"][, "remark"]}; a fund's "tiantian" holding wins over its "alipay" one.
Json buildLegacyHoldingBucket(const Json& platformBucket);
// The fund fact maps (indexed by code, a later duplicate winning) plus {"code": c, "name": c} for
// every code of `codes` without a fund, sorted by code.
Json ensureFundsCoverCodes(const Json& funds, const OrderedStringSet& codes);
// "fundTags" when the payload has that key (whatever its value), else "tags".
const Json& resolveTagSourceForSync(const Json& payload);
// {"id", "name", "theme", "codes"} with the codes limited to `codes`; none without id, name or codes.
std::optional<Json> sanitizeTagForRemote(const Json& tag, const OrderedStringSet& codes);
// The tags of a list that sanitise; anything but a list gives [].
Json sanitizeTagListForRemote(const Json& tags, const OrderedStringSet& codes);
// fund code -> list of closed positions; incomplete records and empty lists are dropped.
Json sanitizeClearedHoldingsForRemote(const Json& clearedHoldings);
// fund code -> list of trades in their record form. Keeps codes of `codes` only, and trades with an
// id, a date, a share, an amount and one of the types "buy", "sell", "dividend", "convert". A trade
// whose groupId names none of `groupIds` is kept with the groupId cleared: the group was deleted,
// the trade was not. Without `groupIds` (a document that carries no groups) group ids stay as they are.
Json sanitizeTransactionsForRemote(const Json& tradesByCode, const OrderedStringSet& codes,
                                   const OrderedStringSet* groupIds);
// The fund codes a canonical document may name: those of the sanitised funds, groups and platform
// bucket, and every code `payload` refers to (watch list, groups, holdings, trades, tags, plans,
// executions, cleared holdings). Tags and trades of other codes are dropped.
OrderedStringSet businessFactCodeSet(const Json& funds, const Json& groups, const Json& bucket,
                                     const Json& payload);
// The ids of sanitised groups.
OrderedStringSet groupIdsOf(const Json& groups);
// The complete plans, in a fixed shape; a value that is not a list gives an empty list.
Json sanitizeDcaPlansForRemote(const Json& plans);
// The complete plan executions, in a fixed shape; a value that is not a list gives an empty list.
Json sanitizeDcaExecutionsForRemote(const Json& executions);

} // namespace varnelo
