#pragma once

#include <cstddef>
#include <cstdint>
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
        if (V* held = find(key)) {
            *held = std::move(value);
            return;
        }
        _grow(entries_.size() + 1);
        slots_[_slotOf(key)] = static_cast<std::uint32_t>(entries_.size() + 1);
        entries_.emplace_back(std::move(key), std::move(value));
    }

    const V* find(std::string_view key) const {
        const std::uint32_t held = slots_.empty() ? 0 : slots_[_slotOf(key)];
        return held == 0 ? nullptr : &entries_[held - 1].second;
    }
    V* find(std::string_view key) {
        const std::uint32_t held = slots_.empty() ? 0 : slots_[_slotOf(key)];
        return held == 0 ? nullptr : &entries_[held - 1].second;
    }
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Removes the key; the others keep their order. Linear in the size of the map.
    bool erase(std::string_view key) {
        const std::uint32_t held = slots_.empty() ? 0 : slots_[_slotOf(key)];
        if (held == 0) {
            return false;
        }
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(held - 1));
        _reindex(slots_.size());
        return true;
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void reserve(std::size_t count) {
        entries_.reserve(count);
        _grow(count);
    }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    // Same keys in the same order with equal values.
    friend bool operator==(const OrderedStringMap& a, const OrderedStringMap& b) {
        return a.entries_ == b.entries_;
    }

private:
    // The slot that holds `key`, or the empty slot where it would go (linear probing; the table is
    // at most half full).
    std::size_t _slotOf(std::string_view key) const {
        const std::size_t mask = slots_.size() - 1;
        std::size_t slot = TransparentStringHash{}(key)&mask;
        while (slots_[slot] != 0 && entries_[slots_[slot] - 1].first != key) {
            slot = (slot + 1) & mask;
        }
        return slot;
    }
    // Room for `count` keys.
    void _grow(std::size_t count) {
        if (count * 2 <= slots_.size()) {
            return;
        }
        std::size_t size = 16;
        while (size < count * 2) {
            size *= 2;
        }
        _reindex(size);
    }
    void _reindex(std::size_t size) {
        slots_.assign(size, 0);
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            slots_[_slotOf(entries_[i].first)] = static_cast<std::uint32_t>(i + 1);
        }
    }

    std::vector<Entry> entries_;
    // The index: an entry's position + 1 per used slot, 0 for an empty one. Copying the map copies
    // two arrays and allocates nothing per key: a refresh copies a map of every fund on each
    // publication.
    std::vector<std::uint32_t> slots_;
};

} // namespace varnelo
