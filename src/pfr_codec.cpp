/*
 * Builds the readable side of codec failures and turns floating values into integer bits. A
 * tree_path node links to its parent, and the error helpers render that chain with str() and pair
 * it with a message; a type mismatch also names the value it met through alternative_name.
 */
#include "tavix/server/pfr_codec.hpp"

#include <array>
#include <cmath>

namespace server::pfr_codec {

std::string tree_path::str() const {
    if (parent_ == nullptr) {
        return std::string(root_);
    }
    // The recursion writes the ancestors first, so a root "x", its child 2 and that child's child
    // 0 give "x[2][0]". Every ancestor must still be alive here.
    return parent_->str() + "[" + std::to_string(index_) + "]";
}

// The table order must follow the alternatives of Value, since type_mismatch passes got.index(): 3
// gives "int16", and 31 or more gives "unknown".
std::string_view alternative_name(std::size_t index) {
    static constexpr std::array<std::string_view, 31> names = {
        "null",
        "bool",
        "byte",
        "int16",
        "int32",
        "int64",
        "float",
        "double",
        "string",
        "bytes",
        "bool[]",
        "int16[]",
        "int32[]",
        "int64[]",
        "float[]",
        "double[]",
        "string[]",
        "object[]",
        "jagged[]",
        "dictionary",
        "generic_dictionary",
        "hashtable",
        "custom",
        "event",
        "operation_request",
        "operation_response",
        "dictionary[]",
        "generic_dictionary[]",
        "hashtable[]",
        "custom[]",
        "pre_serialized",
    };
    return index < names.size() ? names[index] : std::string_view("unknown");
}

namespace detail {

error depth_exceeded(const tree_path& at) {
    return error{at.str(), "maximum nesting depth exceeded"};
}

error type_mismatch(const tree_path& at, std::string_view expected, const Value& got) {
    std::string message = "expected ";
    message += expected;
    message += ", got ";
    message += alternative_name(got.index());
    return error{at.str(), std::move(message)};
}

error field_count_mismatch(const tree_path& at, std::size_t expected, std::size_t got) {
    return error{at.str(),
                 "expected struct field-count " + std::to_string(expected) + ", got " + std::to_string(got)};
}

std::uint64_t truncate_floating(double value) {
    // Converting a floating value outside the target's range is undefined; such a value cannot have
    // come from the encoder, so it gives 0.
    if (!std::isfinite(value)) {
        return 0;
    }
    const double whole = std::trunc(value);
    // The upper bound is excluded because 2^63 does not fit a signed 64-bit integer, while -2^63
    // does.
    if (whole < -9223372036854775808.0 || whole >= 9223372036854775808.0) {
        return 0;
    }
    // The signed step keeps negatives defined: -1.9 becomes -1, then 0xFFFFFFFFFFFFFFFF.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(whole));
}

}  // namespace detail

}  // namespace server::pfr_codec
