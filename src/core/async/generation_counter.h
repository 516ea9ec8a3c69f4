#pragma once

#include <cstdint>

namespace varnelo {

// Drops stale results: a step remembers the generation it started in and applies its result only
// while that generation is still current.
class GenerationCounter {
public:
    std::uint64_t current() const { return value_; }
    std::uint64_t bump() { return ++value_; }
    bool isCurrent(std::uint64_t generation) const { return generation == value_; }

private:
    std::uint64_t value_ = 0;
};

} // namespace varnelo
