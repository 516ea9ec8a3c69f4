#pragma once

#include "core/containers/ordered_map.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace varnelo {

// A set of texts that keeps the order in which they were first added and holds no duplicates.
class OrderedStringSet {
public:
    using const_iterator = std::vector<std::string>::const_iterator;

    OrderedStringSet() = default;
    OrderedStringSet(std::initializer_list<std::string> values) {
        for (const auto& value : values) {
            insert(value);
        }
    }

    // Adds the text at the end unless it is already there; true when it was added.
    bool insert(std::string value) {
        if (members_.contains(std::string_view(value))) {
            return false;
        }
        members_.insert(value);
        order_.push_back(std::move(value));
        return true;
    }
    bool contains(std::string_view value) const { return members_.contains(value); }
    // Linear in the size of the set.
    bool erase(std::string_view value) {
        const auto found = members_.find(value);
        if (found == members_.end()) {
            return false;
        }
        members_.erase(found);
        std::erase(order_, value);
        return true;
    }

    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    const std::vector<std::string>& values() const { return order_; }
    const_iterator begin() const { return order_.begin(); }
    const_iterator end() const { return order_.end(); }

    // Same members in the same order.
    friend bool operator==(const OrderedStringSet& a, const OrderedStringSet& b) {
        return a.order_ == b.order_;
    }

private:
    std::vector<std::string> order_;
    std::unordered_set<std::string, TransparentStringHash, std::equal_to<>> members_;
};

} // namespace varnelo
