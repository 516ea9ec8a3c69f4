#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace varnelo {

// Hash for look-ups of std::string keys by string_view without building a string.
struct TransparentStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// A map from text keys that keeps insertion order, like the system's JSON maps: assigning to an
// existing key keeps its place, a new key goes to the end. Look-up is by hash, not by scanning.
template <typename V>
class OrderedStringMap {
public:
    using Entry = std::pair<std::string, V>;
    using const_iterator = typename std::vector<Entry>::const_iterator;

    OrderedStringMap() = default;
    // In the order given; a repeated key keeps its first place and takes the later value.
    OrderedStringMap(std::initializer_list<Entry> entries) {
        for (const auto& [key, value] : entries) {
            insertOrAssign(key, value);
        }
    }

    // Stores `value` under `key`; an existing key keeps its place.
    void insertOrAssign(std::string key, V value) {
        if (auto found = index_.find(std::string_view(key)); found != index_.end()) {
            entries_[found->second].second = std::move(value);
            return;
        }
        index_.emplace(key, entries_.size());
        entries_.emplace_back(std::move(key), std::move(value));
    }

    const V* find(std::string_view key) const {
        const auto found = index_.find(key);
        return found == index_.end() ? nullptr : &entries_[found->second].second;
    }
    V* find(std::string_view key) {
        const auto found = index_.find(key);
        return found == index_.end() ? nullptr : &entries_[found->second].second;
    }
    bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }

    // Removes the key; the others keep their order. Linear in the size of the map.
    bool erase(std::string_view key) {
        const auto found = index_.find(key);
        if (found == index_.end()) {
            return false;
        }
        const std::size_t position = found->second;
        index_.erase(found);
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
        for (std::size_t i = position; i < entries_.size(); ++i) {
            index_[entries_[i].first] = i;
        }
        return true;
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void reserve(std::size_t count) {
        entries_.reserve(count);
        index_.reserve(count);
    }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    // Same keys in the same order with equal values.
    friend bool operator==(const OrderedStringMap& a, const OrderedStringMap& b) {
        return a.entries_ == b.entries_;
    }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t, TransparentStringHash, std::equal_to<>> index_;
};

} // namespace varnelo
