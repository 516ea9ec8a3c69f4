#pragma once

#include "core/json/json_text.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace varnelo::testing {

// A JSON value from a literal in a test; a typo in the literal fails loudly instead of giving null.
inline Json json(std::string_view text) {
    auto parsed = parseJson(text);
    if (!parsed) {
        throw std::invalid_argument("bad JSON literal in test: " + std::string(text));
    }
    return std::move(*parsed);
}

} // namespace varnelo::testing
