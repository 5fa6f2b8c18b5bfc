#pragma once

// The outcome of a model parse in a form that table-driven tests compare: every field of the
// view as "Name=value", or the error response.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tavix/server/data_model.hpp"

namespace support {

struct ModelOutcome {
    std::vector<std::string> fields;  // empty when the parse failed
    std::optional<tavix::ser::OperationResponseMessage> error;
};

namespace model_outcome_detail {

inline std::string field_text(bool value) {
    return value ? "true" : "false";
}
inline std::string field_text(int value) {
    return std::to_string(value);
}
inline std::string field_text(unsigned char value) {
    return std::to_string(unsigned{value});
}
template <class E>
requires std::is_enum_v<E> std::string field_text(E value) {
    return std::to_string(unsigned{static_cast<unsigned char>(value)});
}
inline std::string field_text(const std::string& value) {
    return fmt::format("\"{}\"", value);
}
inline std::string field_text(const std::vector<unsigned char>& value) {
    return fmt::format("[{}]", fmt::join(value, ","));
}
inline std::string field_text(const std::vector<int>& value) {
    return fmt::format("[{}]", fmt::join(value, ","));
}
inline std::string field_text(const std::vector<std::string>& value) {
    std::vector<std::string> quoted;
    for (const auto& text : value) {
        quoted.push_back(field_text(text));
    }
    return fmt::format("[{}]", fmt::join(quoted, ","));
}
inline std::string field_text(const std::shared_ptr<tavix::ser::Hashtable>& value) {
    return value ? fmt::format("table({})", value->size()) : "no-table";
}
template <class T>
std::string field_text(const std::optional<T>& value) {
    return value ? field_text(*value) : "absent";
}
template <class T>
std::string field_text(const T* value) {
    return value ? field_text(*value) : "absent";
}

template <class View, std::size_t... I>
std::vector<std::string> fields_of(const View& view, std::index_sequence<I...>) {
    return {fmt::format("{}={}", View::template parameter<I>::name, field_text(view.template at<I>()))...};
}

}  // namespace model_outcome_detail

template <class Model>
ModelOutcome parse_outcome(const tavix::ser::OperationRequestMessage& request) {
    auto parsed = Model::parse(request);
    if (!parsed) {
        return {{}, std::move(parsed.error())};
    }
    return {model_outcome_detail::fields_of(*parsed, std::make_index_sequence<Model::size>{}), std::nullopt};
}

// Values of exactly one wire type each, for parameter tables.
namespace wire {
using tavix::ser::Value;
inline Value null() {
    return Value();
}
inline Value byte(unsigned char v) {
    return Value(v);
}
inline Value int16(short v) {
    return Value(v);
}
inline Value int64(long long v) {
    return Value(v);
}
inline Value bytes(std::vector<unsigned char> v) {
    return Value(std::move(v));
}
inline Value ints(std::vector<int> v) {
    return Value(std::move(v));
}
inline Value strings(std::vector<std::string> v) {
    return Value(std::move(v));
}
inline Value objects() {
    return Value(std::vector<Value>{Value(1)});
}
inline Value dictionary() {
    return Value(tavix::ser::Dictionary{});
}
// A table of n entries (keys 0..n-1 as bytes).
inline Value table(int n) {
    auto held = std::make_shared<tavix::ser::Hashtable>();
    for (int i = 0; i < n; ++i) {
        held->emplace(Value(static_cast<unsigned char>(i)), Value(i));
    }
    return Value(std::move(held));
}
// A hashtable Value whose shared reference holds no table.
inline Value no_table() {
    return Value(std::shared_ptr<tavix::ser::Hashtable>());
}
}  // namespace wire

// The four parameter-error texts, written out here from the protocol's wording (not taken from
// the code under test).
namespace texts {
inline std::string mismatch(std::string_view name, int key, std::string_view expected, std::string_view got) {
    return fmt::format("Type mismatch for parameter '{}' (wire_key={}): expected {}, got {}.", name, key,
                       expected, got);
}
inline std::string bad_enum(std::string_view name, int key, int value) {
    return fmt::format("Invalid enum value for parameter '{}' (wire_key={}): value {} is not valid in Enum.",
                       name, key, value);
}
inline std::string null(std::string_view name, int key, std::string_view expected) {
    return fmt::format("Invalid null for required parameter '{}' (wire_key={}), expected type {}.", name, key,
                       expected);
}
inline std::string missing(std::string_view name, int key, std::string_view expected) {
    return fmt::format("Missing required parameter '{}' (wire_key={}), expected type {}.", name, key,
                       expected);
}
}  // namespace texts

// One row of a model table: a request and what its parse must give.
struct ModelRow {
    const char* what;
    ModelOutcome (*parse)(const tavix::ser::OperationRequestMessage&);
    std::uint8_t opcode;
    tavix::ser::Dictionary parameters;
    std::vector<std::string> fields = {};  // each must be among the view's fields ("Name=value")
    std::string error = {};                // the expected text; empty for a successful parse
};

// A successful row must parse and show its fields; a failing one must give exactly the -2
// answer: the request's opcode, the text, no parameters.
void expect_row(const ModelRow& row);

}  // namespace support
