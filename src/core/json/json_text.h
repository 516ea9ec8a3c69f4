#pragma once

#include "core/json/json_fwd.h"

#include <optional>
#include <string>
#include <string_view>

namespace varnelo {

// Deepest nesting parseJson accepts; deeper input is refused instead of risking the stack.
inline constexpr int kMaxJsonDepth = 256;

// The system's text form of a floating number: the shortest decimal that reads back to the same
// value, always in plain notation (never an exponent), integral values ending in ".0".
// Non-finite values give "NaN", "Infinity" and "-Infinity".
std::string formatDouble(double value);

// Writes JSON text in the map's key order. Numbers use formatDouble; a non-finite number is
// written as null (it cannot be JSON); invalid UTF-8 in texts is replaced by U+FFFD. Never throws.
std::string dumpJson(const Json& value);
// The same text appended to `out`; a text value written as a JSON string.
void appendJsonText(std::string& out, const Json& value);
void appendJsonString(std::string& out, std::string_view text);

// Parses a whole JSON document. Invalid UTF-8 is repaired first; a syntax error or nesting deeper
// than kMaxJsonDepth gives nullopt. Never throws.
std::optional<Json> parseJson(std::string_view text);

// Deep equality that ignores the key order of maps; an integer equals a floating number of the same value.
bool jsonDeepEquals(const Json& a, const Json& b);

// A JSON null, for look-ups that find nothing.
const Json& jsonNull();

// The value under `key` when `map` is a JSON map that has it; a null otherwise.
const Json& jsonField(const Json& map, std::string_view key);
// The value under `key`, or under `fallbackKey` when that one is null or missing.
const Json& jsonFieldOr(const Json& map, std::string_view key, std::string_view fallbackKey);

} // namespace varnelo
