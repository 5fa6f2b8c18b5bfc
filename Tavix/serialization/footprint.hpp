#pragma once

// An estimate of the memory (bytes) and the number of objects (complexity) that a Value or a
// property table holds, to bound what a room may store. The walk stops at the first total that
// passes its limit, so an oversized client value costs little to reject.

#include <cstdint>
#include <limits>

#include "serialization/value.hpp"

namespace tavix::ser {

// The largest totals still accepted.
struct FootprintLimits {
    uint64_t bytes = std::numeric_limits<uint64_t>::max();
    uint64_t complexity = std::numeric_limits<uint64_t>::max();
};

// The field names are also the keys of the footprint object of the HTTP API.
struct Footprint {
    uint64_t bytes = 0;
    uint64_t complexity = 0;
    bool measurement_limit_exceeded = false;

    friend bool operator==(const Footprint&, const Footprint&) = default;
};

// The measure's fixed figures: units of the room limits in the configuration, not this build's
// object sizes. Only string storage, container capacities and bucket counts come from the objects.
namespace footprint_cost {
inline constexpr uint64_t value_bytes = 96;
inline constexpr uint64_t value_complexity = 3;
inline constexpr uint64_t container_complexity = 16;
inline constexpr uint64_t element_complexity = 1;
inline constexpr uint64_t dictionary_entry_bytes = 104;
inline constexpr uint64_t generic_pair_bytes = 192;
inline constexpr uint64_t hashtable_bytes = 40;
inline constexpr uint64_t hashtable_bucket_bytes = 8;
inline constexpr uint64_t hashtable_entry_bytes = 208;
inline constexpr uint64_t hashtable_entry_complexity = 16;
inline constexpr uint64_t string_element_bytes = 24;
inline constexpr uint64_t dictionary_element_bytes = 32;
inline constexpr uint64_t generic_dictionary_element_bytes = 48;
inline constexpr uint64_t hashtable_element_bytes = 16;
inline constexpr uint64_t custom_element_bytes = 32;
}  // namespace footprint_cost

// Never fails and never allocates; passing a limit is a result (the partial totals with
// measurement_limit_exceeded set), not an error.
Footprint measure_footprint(const Value& value, FootprintLimits limits);

// A property table by itself (no Value around it); the room code measures each of its tables with
// the limits that remain after what it has counted so far.
Footprint measure_footprint(const Hashtable& table, FootprintLimits limits);

// Sums of the measure stop at 2^64 - 1 instead of wrapping.
uint64_t saturating_add(uint64_t a, uint64_t b) noexcept;
uint64_t saturating_mul(uint64_t a, uint64_t b) noexcept;

// The heap block a string holds: capacity + 1 when its characters live outside the string object,
// 0 for the short form held inside it.
uint64_t string_heap_bytes(const std::string& text) noexcept;

}  // namespace tavix::ser
