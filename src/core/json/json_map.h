#pragma once

#include "core/containers/ordered_map.h"
#include "core/json/json.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace varnelo {

// An empty JSON map with room for `count` entries. A JSON map copies (not moves) its entries each
// time it grows, because its keys are const: give maps built entry by entry their size up front.
inline Json jsonMapWithCapacity(std::size_t count) {
    Json map = Json::object();
    static_cast<Json::object_t::Container&>(map.get_ref<Json::object_t&>()).reserve(count);
    return map;
}

// Appends an entry to a JSON map that does not hold `key` yet. ordered_json searches its keys
// before every insertion, which makes a map of thousands of entries quadratic to build.
inline void appendNewJsonEntry(Json& map, std::string key, Json value) {
    auto& entries = static_cast<Json::object_t::Container&>(map.get_ref<Json::object_t&>());
    entries.emplace_back(std::move(key), std::move(value));
}

// Builds a JSON map with hashed key look-up. Setting a key again replaces its value in the place
// where the key was first set, as assigning into a JSON map does.
class JsonMapBuilder {
public:
    JsonMapBuilder() = default;
    explicit JsonMapBuilder(std::size_t capacity)
        : map_(jsonMapWithCapacity(capacity)) {
        index_.reserve(capacity);
    }

    void set(std::string key, Json value) {
        if (Json* existing = find(key)) {
            *existing = std::move(value);
            return;
        }
        index_.emplace(key, map_.size());
        appendNewJsonEntry(map_, std::move(key), std::move(value));
    }

    Json* find(std::string_view key) {
        const auto found = index_.find(key);
        if (found == index_.end()) {
            return nullptr;
        }
        auto& entries = static_cast<Json::object_t::Container&>(map_.get_ref<Json::object_t&>());
        return &entries[found->second].second;
    }
    bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }
    std::size_t size() const { return map_.size(); }

    // The map built so far; the builder is empty afterwards.
    Json take() {
        index_.clear();
        return std::exchange(map_, Json::object());
    }

private:
    Json map_ = Json::object();
    std::unordered_map<std::string, std::size_t, TransparentStringHash, std::equal_to<>> index_;
};

} // namespace varnelo
