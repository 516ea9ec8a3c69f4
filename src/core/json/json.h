#pragma once

// The JSON value type of the whole system: maps keep insertion order, integers stay distinct
// from floating numbers. Included through the core library's precompiled header.
#include <nlohmann/json.hpp>

namespace varnelo {

using Json = nlohmann::ordered_json;

} // namespace varnelo
