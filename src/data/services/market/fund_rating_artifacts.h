#pragma once

#include "core/json/json_fwd.h"

#include <chrono>
#include <optional>
#include <string_view>

namespace varnelo {

// A JSON map inside a script-like text, read as data: `var name = {...};` (the braces decoded),
// else the text from the first "{" to the last "}" (a JSONP call such as cb({...})). The empty map
// when nothing decodes to a map.
Json parseJsonLikePayload(std::string_view text);

// The rating data of a rating reply: the "Data" map of a reply that arrived decoded (`decoded`);
// for a text reply, the "Data" map of parseJsonLikePayload(text), else that map itself. The empty
// map otherwise.
Json ratingDataFromReply(const std::optional<Json>& decoded, std::string_view text);

// The per-fund artifacts the detail screen caches: "periodReturns" when `periodReturns` is not
// empty, then, when `script` is not empty, "pingzhongdata" and the ten series extracts of it (see
// fund_detail_series.h; an extract that finds nothing is present as the empty map). The empty map
// when both are empty.
Json buildPingzhongArtifacts(const Json& script, const Json& periodReturns, std::chrono::sys_days today);

} // namespace varnelo
