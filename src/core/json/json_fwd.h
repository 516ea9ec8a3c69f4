#pragma once

// The JSON value type declared without its definition, for headers that only name it (parameters,
// return types, references). Sources that build or read values include core/json/json.h.
#include <nlohmann/json_fwd.hpp>

namespace varnelo {

using Json = nlohmann::ordered_json;

} // namespace varnelo
