/*
 * Walks a Value or a Hashtable recursively and adds an estimate of its bytes and complexity to one
 * running Footprint. Each public function builds a fresh Meter, starts it at value or table and
 * returns the totals, whatever the walk itself returned. For each held value, contents picks the
 * measure that fits its type, and the container helpers lead back to it through nested. A step
 * that passes a limit sets the flag and returns false; the && chains and early returns carry that
 * false to the top, so the totals stay as they were at that moment.
 */
#include "serialization/footprint.hpp"

#include <cstdint>
#include <functional>
#include <type_traits>

namespace tavix::ser {

namespace {

namespace cost = footprint_cost;

// This is also the default of both limits. The checks use a strict greater-than, so a total stuck
// at this ceiling never passes a default limit.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Each add checks its total at once; false means a limit was passed and the walk ends.
class Meter {
  public:
    // The totals start at zero and are never reset, so one Meter serves one measurement.
    explicit Meter(FootprintLimits limits) : limits_(limits) {}

    // The amount is added before the check, so a failing total includes the part that passed the
    // limit. A total equal to the limit is still accepted.
    bool add_bytes(uint64_t n) noexcept {
        result_.bytes = saturating_add(result_.bytes, n);
        return check(result_.bytes > limits_.bytes);
    }
    bool add_complexity(uint64_t n) noexcept {
        result_.complexity = saturating_add(result_.complexity, n);
        return check(result_.complexity > limits_.complexity);
    }
    // Before visiting the elements of a container: would the complexity they add at least already
    // pass the limit? Then that sum is the result and nothing is visited.
    bool precheck_complexity(uint64_t n) noexcept {
        // The sum is stored only when it passes the limit. Otherwise it is dropped, because the
        // visit adds the same amounts step by step and would count them twice.
        uint64_t sum = saturating_add(result_.complexity, n);
        if (sum > limits_.complexity) {
            result_.complexity = sum;
            return check(true);
        }
        return true;
    }

    // Charges the Value object itself, then what it holds. A plain int gives 96 bytes and
    // complexity 3; with a byte limit of 95 the result is 96 bytes, complexity 0 and the flag set,
    // because && stops before the complexity is added.
    bool value(const Value& v) noexcept {
        return add_bytes(cost::value_bytes) && add_complexity(cost::value_complexity) && nested(v);
    }

    // The contents of a Value counted as an element of something else (alternatives 0 to 7 have
    // none).
    bool nested(const Value& v) noexcept {
        if (v.index() < value_index::string) {
            return true;
        }
        // The Value's own fixed cost must already have been charged by the caller; only what it
        // holds is added from here on.
        return v.visit([this](const auto& x) { return contents(x); });
    }

    // Both totals are updated before a single check, so a table that passes one limit still
    // reports its own share of the other. The 208 bytes per entry cover key and value objects, so
    // the loop below adds no fixed bytes. Two plain entries in 8 buckets give 40 + 64 + 416 = 520
    // bytes and complexity 16 + 2 * 22 = 60.
    bool table(const Hashtable& t) noexcept {
        uint64_t bytes =
            saturating_add(saturating_add(cost::hashtable_bytes,
                                          saturating_mul(cost::hashtable_bucket_bytes, t.bucket_count())),
                           saturating_mul(cost::hashtable_entry_bytes, t.size()));
        result_.bytes = saturating_add(result_.bytes, bytes);
        result_.complexity = saturating_add(result_.complexity, cost::container_complexity);
        if (!check(result_.bytes > limits_.bytes || result_.complexity > limits_.complexity)) {
            return false;
        }
        if (t.empty()) {
            return true;
        }
        // Comes to 16 + 2 * 3 = 22 and must equal the fixed amounts the loop adds per entry. A
        // larger figure would reject tables that fit; a smaller one would start walks that are
        // bound to fail.
        const uint64_t per_entry = cost::hashtable_entry_complexity + 2 * cost::value_complexity;
        if (!precheck_complexity(saturating_mul(per_entry, t.size()))) {
            return false;
        }
        for (const auto& [key, mapped] : t) {
            if (!add_complexity(cost::hashtable_entry_complexity) ||
                !add_complexity(cost::value_complexity) || !nested(key) ||
                !add_complexity(cost::value_complexity) || !nested(mapped)) {
                return false;
            }
        }
        return true;
    }

    // The reference points into the Meter; measure_footprint returns it by value, which copies it
    // before the Meter is gone.
    const Footprint& result() const noexcept { return result_; }

  private:
    // Turns "limit passed" into the "keep going" answer that the callers chain. The flag is only
    // ever set here, so a later check cannot clear it.
    bool check(bool passed) noexcept {
        if (passed) {
            result_.measurement_limit_exceeded = true;
        }
        return !passed;
    }

    // The elements of a Value array, Dictionary or GenericDictionary: nothing when empty; else
    // the pre-check of the container and all its elements, the container, then each element.
    template <class Range, class F>
    bool elements(const Range& range, uint64_t per_element, F&& element) noexcept {
        if (range.empty()) {
            return true;
        }
        // The container's own 16 are part of the pre-check. Ten plain array elements ask for 16 +
        // 30 = 46, so from a total of 0 a limit of 45 ends here with 46 and no element visited.
        if (!precheck_complexity(
                saturating_add(cost::container_complexity, saturating_mul(per_element, range.size()))) ||
            !add_complexity(cost::container_complexity)) {
            return false;
        }
        for (const auto& item : range) {
            if (!element(item)) {
                return false;
            }
        }
        return true;
    }

    bool value_array(const std::vector<Value>& values) noexcept {
        // Reserved but unused slots are charged too. The slots cover the fixed bytes of the
        // elements, which is why the lambda adds complexity alone: three ints in a capacity of 4
        // give 384 bytes and complexity 16 + 9 = 25.
        return add_bytes(saturating_mul(cost::value_bytes, values.capacity())) &&
               elements(values, cost::value_complexity, [this](const Value& v) {
                   return add_complexity(cost::value_complexity) && nested(v);
               });
    }

    bool dictionary(const Dictionary& dict) noexcept {
        // Charged by entry count, not capacity. The per-entry figure covers the key as well, so
        // only the mapped value is looked into.
        return add_bytes(saturating_mul(cost::dictionary_entry_bytes, dict.size())) &&
               elements(dict, cost::value_complexity, [this](const Dictionary::value_type& entry) {
                   return add_complexity(cost::value_complexity) && nested(entry.second);
               });
    }

    bool generic_dictionary(const GenericDictionary& dict) noexcept {
        // The header bytes and the pair slots go in as one sum, so a single check covers both.
        // Each pair then adds complexity 3 for its key and 3 for its value.
        uint64_t bytes = saturating_add(dict.header.capacity(),
                                        saturating_mul(cost::generic_pair_bytes, dict.pairs.capacity()));
        return add_bytes(bytes) && elements(dict.pairs, 2 * cost::value_complexity, [this](const auto& pair) {
                   return add_complexity(cost::value_complexity) && nested(pair.first) &&
                          add_complexity(cost::value_complexity) && nested(pair.second);
               });
    }

    // Arrays of strings, Dictionaries, GenericDictionaries, Hashtables and custom values: bytes
    // per capacity slot, then one container and one element complexity each, then the elements.
    template <class T, class F>
    bool object_array(const std::vector<T>& items, uint64_t slot_bytes, F&& element) noexcept {
        // Slot bytes are charged even for an empty array that has reserved space; complexity is
        // not.
        if (!add_bytes(saturating_mul(slot_bytes, items.capacity()))) {
            return false;
        }
        if (items.empty()) {
            return true;
        }
        // Unlike elements, this adds the complexity of all items at once, so the callback must add
        // only what lies inside an item. Three strings cost 16 + 3 = 19.
        if (!add_complexity(saturating_add(cost::container_complexity,
                                           saturating_mul(cost::element_complexity, items.size())))) {
            return false;
        }
        for (const auto& item : items) {
            if (!element(item)) {
                return false;
            }
        }
        return true;
    }

    bool string(const std::string& text) noexcept { return add_bytes(string_heap_bytes(text)); }

    template <class T>
    bool contents(const T& x) noexcept {
        // nested has already returned for these types, but visit instantiates contents for every
        // alternative, so the branch must exist for the code to compile.
        if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::monostate>) {
            return true;
        } else if constexpr (std::is_same_v<T, std::string>) {
            return string(x);
        } else if constexpr (std::is_same_v<T, std::vector<unsigned char>>) {
            return add_bytes(x.capacity());
        } else if constexpr (std::is_same_v<T, PreSerializedValue>) {
            return add_bytes(x.data.capacity());
        } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
            // Flags are counted as packed into 64-bit words, rounded up: a capacity of 65 gives 2
            // words, so 16 bytes.
            return add_bytes((x.capacity() + 63) / 64 * 8);
        } else if constexpr (std::is_same_v<T, std::vector<short>> || std::is_same_v<T, std::vector<int>> ||
                             std::is_same_v<T, std::vector<long long>> ||
                             std::is_same_v<T, std::vector<float>> ||
                             std::is_same_v<T, std::vector<double>>) {
            return add_bytes(saturating_mul(sizeof(typename T::value_type), x.capacity()));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            return object_array(x, cost::string_element_bytes,
                                [this](const std::string& s) { return string(s); });
        } else if constexpr (std::is_same_v<T, std::vector<Value>>) {
            return value_array(x);
        } else if constexpr (std::is_same_v<T, JaggedArray>) {
            return value_array(x.elements);
        } else if constexpr (std::is_same_v<T, Dictionary>) {
            return dictionary(x);
        } else if constexpr (std::is_same_v<T, EventMessage> || std::is_same_v<T, OperationRequestMessage>) {
            return dictionary(x.parameters);
        } else if constexpr (std::is_same_v<T, OperationResponseMessage>) {
            // An absent message adds nothing, and a present one adds only its heap block. It is
            // measured before the parameters, which decides the partial totals when a limit is
            // passed.
            return (!x.debug_message || string(*x.debug_message)) && dictionary(x.parameters);
        } else if constexpr (std::is_same_v<T, GenericDictionary>) {
            return generic_dictionary(x);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<Hashtable>>) {
            // A null pointer adds nothing, not even the fixed table cost. Tables are not
            // remembered, so one reached through two pointers is counted twice.
            return !x || table(*x);
        } else if constexpr (std::is_same_v<T, RawCustomValue>) {
            return add_bytes(x.payload.capacity());
        } else if constexpr (std::is_same_v<T, std::vector<Dictionary>>) {
            return object_array(x, cost::dictionary_element_bytes,
                                [this](const Dictionary& d) { return dictionary(d); });
        } else if constexpr (std::is_same_v<T, std::vector<GenericDictionary>>) {
            return object_array(x, cost::generic_dictionary_element_bytes,
                                [this](const GenericDictionary& d) { return generic_dictionary(d); });
        } else if constexpr (std::is_same_v<T, std::vector<std::shared_ptr<Hashtable>>>) {
            return object_array(x, cost::hashtable_element_bytes,
                                [this](const std::shared_ptr<Hashtable>& t) { return !t || table(*t); });
        } else {
            // A type added to Value without a branch above ends up here and stops the build
            // instead of being measured wrongly.
            static_assert(std::is_same_v<T, std::vector<RawCustomValue>>, "every alternative is measured");
            return object_array(x, cost::custom_element_bytes,
                                [this](const RawCustomValue& c) { return add_bytes(c.payload.capacity()); });
        }
    }

    FootprintLimits limits_;
    Footprint result_;
};

}  // namespace

// Compares against kMax - b, which cannot wrap, before the sum is formed.
uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
    return a > kMax - b ? kMax : a + b;
}

// The test for zero guards the division. With a and b both 2^32, kMax / b is 2^32 - 1, a is
// larger, and the result is kMax instead of a wrapped 0.
uint64_t saturating_mul(uint64_t a, uint64_t b) noexcept {
    return b != 0 && a > kMax / b ? kMax : a * b;
}

uint64_t string_heap_bytes(const std::string& text) noexcept {
    // The short form keeps the characters inside the object itself (15 of them with this library).
    auto data = reinterpret_cast<std::uintptr_t>(text.data());
    // The addresses are compared as integers because ordering pointers into unrelated objects has
    // no specified result.
    auto object = reinterpret_cast<std::uintptr_t>(&text);
    bool inside = data >= object && data < object + sizeof(std::string);
    // The extra byte is the terminating zero: a capacity of 31 held outside the object counts as
    // 32.
    return inside ? 0 : saturating_add(text.capacity(), 1);
}

Footprint measure_footprint(const Value& value, FootprintLimits limits) {
    Meter meter(limits);
    meter.value(value);
    return meter.result();
}

Footprint measure_footprint(const Hashtable& table, FootprintLimits limits) {
    Meter meter(limits);
    // Starting at table leaves out the 96 bytes and complexity 3 that a Value around it would add.
    meter.table(table);
    return meter.result();
}

}  // namespace tavix::ser
