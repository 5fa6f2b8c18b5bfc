#pragma once

// Turns a configuration record into a tree of Values and back, for handing a child process its
// configuration. No field names travel: a record is the list of its fields' values in declaration
// order, so parent and child must be built from the same record definitions and reordering a
// record's fields changes the format.
//
// Field kinds and their Value form (alternative numbers of tavix::ser::Value):
//   record                 encode 17, one element per field    decode 17 or 18, exact field count
//   vector of records      encode 17                           decode 17 or 18
//   vector of strings      encode 16                           decode 16 whole, or 17/18 of strings
//   string                 encode 8                            decode 8
//   bool                   encode 1                            decode 1
//   uint16 / uint32        encode 4 / 5, zero-extended         decode any of 2..7, static conversion
//   enum over int32/uint8  encode 4 / 2                        decode exactly 4 / 2
//   optional record        encode 0 when absent, else record   decode 0 as absent, else record
//
// Every step fails with an `error` naming its place in the tree ("$", "$[0][2]", ...); nothing
// throws for bad input and no partly built value is returned.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "serialization/value.hpp"

namespace server::pfr_codec {

struct error {
    std::string path;
    std::string message;

    friend bool operator==(const error&, const error&) = default;
};

template <class T>
using result = tl::expected<T, error>;

struct options {
    std::uint64_t max_depth = 64;
    // Encode only: strings and string lists refer to the record's own objects instead of copies, so
    // the record must outlive the tree and stay unchanged until the tree is gone.
    bool borrow_strings = false;
};

// The place of a step in the tree, as a chain of indexes on the stack; its text is made only for an
// error.
class tree_path {
  public:
    explicit tree_path(std::string_view root) : root_(root) {}
    tree_path(const tree_path& parent, std::size_t index) : parent_(&parent), index_(index) {}

    std::string str() const;

  private:
    const tree_path* parent_ = nullptr;
    std::string_view root_;
    std::size_t index_ = 0;
};

// "null", "bool", "byte", ... "pre_serialized": the name of a Value alternative in error texts.
std::string_view alternative_name(std::size_t index);

namespace detail {

using tavix::ser::Value;

error depth_exceeded(const tree_path& at);
error type_mismatch(const tree_path& at, std::string_view expected, const Value& got);
error field_count_mismatch(const tree_path& at, std::size_t expected, std::size_t got);

// A floating value truncated toward zero and taken modulo 2^64; infinities, NaN and values beyond
// 64 bits give 0 instead of an undefined conversion.
std::uint64_t truncate_floating(double value);

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept record = std::is_class_v<T> && std::is_aggregate_v<T> && !is_vector<T>::value;

template <class T>
concept unsigned_field = std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t>;

template <class T>
concept enum_field = std::is_enum_v<T> &&(std::is_same_v<std::underlying_type_t<T>, std::int32_t> ||
                                          std::is_same_v<std::underlying_type_t<T>, std::uint8_t>);

// Counts an aggregate's fields: the largest number of initializers it accepts. The stand-in converts
// to a reference of any type, so every field kind takes it without ambiguity.
struct any_field {
    std::size_t unused;
    template <class T>
    operator T&() const&&;
};

template <class T, std::size_t... I>
constexpr bool accepts_initializers(std::index_sequence<I...>) {
    return requires {
        T{any_field{I}...};
    };
}

template <class T, std::size_t N = 0>
constexpr std::size_t count_fields() {
    if constexpr (accepts_initializers<T>(std::make_index_sequence<N + 1>{})) {
        return count_fields<T, N + 1>();
    } else {
        return N;
    }
}

template <class T>
inline constexpr std::size_t field_count = count_fields<std::remove_const_t<T>>();

// References to a record's fields in declaration order (const when the record is).
template <class T>
auto tie_fields(T& r) {
    constexpr std::size_t n = field_count<T>;
    static_assert(n >= 1 && n <= 12, "records of 1 to 12 fields are supported");
    if constexpr (n == 1) {
        auto& [a] = r;
        return std::tie(a);
    } else if constexpr (n == 2) {
        auto& [a, b] = r;
        return std::tie(a, b);
    } else if constexpr (n == 3) {
        auto& [a, b, c] = r;
        return std::tie(a, b, c);
    } else if constexpr (n == 4) {
        auto& [a, b, c, d] = r;
        return std::tie(a, b, c, d);
    } else if constexpr (n == 5) {
        auto& [a, b, c, d, e] = r;
        return std::tie(a, b, c, d, e);
    } else if constexpr (n == 6) {
        auto& [a, b, c, d, e, f] = r;
        return std::tie(a, b, c, d, e, f);
    } else if constexpr (n == 7) {
        auto& [a, b, c, d, e, f, g] = r;
        return std::tie(a, b, c, d, e, f, g);
    } else if constexpr (n == 8) {
        auto& [a, b, c, d, e, f, g, h] = r;
        return std::tie(a, b, c, d, e, f, g, h);
    } else if constexpr (n == 9) {
        auto& [a, b, c, d, e, f, g, h, i] = r;
        return std::tie(a, b, c, d, e, f, g, h, i);
    } else if constexpr (n == 10) {
        auto& [a, b, c, d, e, f, g, h, i, j] = r;
        return std::tie(a, b, c, d, e, f, g, h, i, j);
    } else if constexpr (n == 11) {
        auto& [a, b, c, d, e, f, g, h, i, j, k] = r;
        return std::tie(a, b, c, d, e, f, g, h, i, j, k);
    } else {
        auto& [a, b, c, d, e, f, g, h, i, j, k, l] = r;
        return std::tie(a, b, c, d, e, f, g, h, i, j, k, l);
    }
}

// The list of a record or vector, from alternative 17 or 18; null for any other alternative.
inline const std::vector<Value>* value_list(const Value& v) {
    if (const auto* list = v.get_if<17>()) {
        return list;
    }
    if (const auto* jagged = v.get_if<18>()) {
        return &jagged->elements;
    }
    return nullptr;
}

template <class T>
result<Value> encode_at(const T& v, const options& opts, const tree_path& at, std::uint64_t depth);
template <class T>
result<T> decode_at(const Value& v, const options& opts, const tree_path& at, std::uint64_t depth);

template <class T>
result<Value> encode_at(const T& v, const options& opts, const tree_path& at, std::uint64_t depth) {
    if (depth > opts.max_depth) {
        return tl::unexpected(depth_exceeded(at));
    }
    if constexpr (std::is_same_v<T, bool>) {
        return Value(v);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return Value(static_cast<int>(v));
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return Value(static_cast<long long>(v));
    } else if constexpr (enum_field<T>) {
        if constexpr (std::is_same_v<std::underlying_type_t<T>, std::int32_t>) {
            return Value(static_cast<int>(v));
        } else {
            return Value(static_cast<unsigned char>(v));
        }
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>) {
        return opts.borrow_strings ? Value::ref(v) : Value(v);
    } else if constexpr (is_optional<T>::value) {
        static_assert(record<typename T::value_type>, "only optional records are supported");
        if (!v) {
            return Value();
        }
        return encode_at(*v, opts, at, depth + 1);
    } else if constexpr (is_vector<T>::value) {
        static_assert(record<typename T::value_type>, "only vectors of records or strings are supported");
        std::vector<Value> list;
        list.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            auto element = encode_at(v[i], opts, tree_path(at, i), depth + 1);
            if (!element) {
                return tl::unexpected(std::move(element.error()));
            }
            list.push_back(std::move(*element));
        }
        return Value(std::move(list));
    } else {
        static_assert(record<T>, "unsupported field kind");
        std::vector<Value> list;
        list.reserve(field_count<T>);
        std::optional<error> failure;
        const auto fields = tie_fields(v);
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            // && stops at the first failing field: later fields are not encoded.
            (([&] {
                 auto field = encode_at(std::get<I>(fields), opts, tree_path(at, I), depth + 1);
                 if (!field) {
                     failure = std::move(field.error());
                     return false;
                 }
                 list.push_back(std::move(*field));
                 return true;
             }()) &&
             ...);
        }
        (std::make_index_sequence<field_count<T>>{});
        if (failure) {
            return tl::unexpected(std::move(*failure));
        }
        return Value(std::move(list));
    }
}

// A vector from alternative 17 or 18, element i at path[i] and one level deeper; the first failing
// element ends the decode.
template <class Vector>
result<Vector> decode_elements(const Value& v, const options& opts, const tree_path& at,
                               std::uint64_t depth) {
    const auto* list = value_list(v);
    if (list == nullptr) {
        return tl::unexpected(type_mismatch(at, "vector/list", v));
    }
    Vector out;
    out.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto element = decode_at<typename Vector::value_type>((*list)[i], opts, tree_path(at, i), depth + 1);
        if (!element) {
            return tl::unexpected(std::move(element.error()));
        }
        out.push_back(std::move(*element));
    }
    return out;
}

template <class T>
result<T> decode_at(const Value& v, const options& opts, const tree_path& at, std::uint64_t depth) {
    if (depth > opts.max_depth) {
        return tl::unexpected(depth_exceeded(at));
    }
    if constexpr (std::is_same_v<T, bool>) {
        if (const auto* b = v.get_if<1>()) {
            return *b;
        }
        return tl::unexpected(type_mismatch(at, "bool", v));
    } else if constexpr (unsigned_field<T>) {
        switch (v.index()) {
            case 2:
                return static_cast<T>(v.get<2>());
            case 3:
                return static_cast<T>(v.get<3>());
            case 4:
                return static_cast<T>(v.get<4>());
            case 5:
                return static_cast<T>(v.get<5>());
            case 6:
                return static_cast<T>(truncate_floating(v.get<6>()));
            case 7:
                return static_cast<T>(truncate_floating(v.get<7>()));
            default:
                return tl::unexpected(type_mismatch(at, "numeric type", v));
        }
    } else if constexpr (enum_field<T>) {
        constexpr std::size_t exact = std::is_same_v<std::underlying_type_t<T>, std::int32_t> ? 4 : 2;
        if (const auto* underlying = v.get_if<exact>()) {
            return static_cast<T>(*underlying);
        }
        return tl::unexpected(type_mismatch(at, "exact underlying enum type", v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (const auto* s = v.get_if<8>()) {
            return *s;
        }
        return tl::unexpected(type_mismatch(at, "string", v));
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        if (const auto* strings = v.get_if<16>()) {
            return *strings;
        }
        return decode_elements<T>(v, opts, at, depth);
    } else if constexpr (is_optional<T>::value) {
        static_assert(record<typename T::value_type>, "only optional records are supported");
        if (v.index() == 0) {
            return T{};
        }
        auto inner = decode_at<typename T::value_type>(v, opts, at, depth + 1);
        if (!inner) {
            return tl::unexpected(std::move(inner.error()));
        }
        return T(std::move(*inner));
    } else if constexpr (is_vector<T>::value) {
        static_assert(record<typename T::value_type>, "only vectors of records or strings are supported");
        return decode_elements<T>(v, opts, at, depth);
    } else {
        static_assert(record<T>, "unsupported field kind");
        const auto* list = value_list(v);
        if (list == nullptr) {
            return tl::unexpected(type_mismatch(at, "struct/list", v));
        }
        if (list->size() != field_count<T>) {
            return tl::unexpected(field_count_mismatch(at, field_count<T>, list->size()));
        }
        T out{};
        std::optional<error> failure;
        auto fields = tie_fields(out);
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            // && stops at the first failing field: only the first wrong value in tree order is reported.
            (([&] {
                 using Field = std::remove_reference_t<std::tuple_element_t<I, decltype(fields)>>;
                 auto field = decode_at<Field>((*list)[I], opts, tree_path(at, I), depth + 1);
                 if (!field) {
                     failure = std::move(field.error());
                     return false;
                 }
                 std::get<I>(fields) = std::move(*field);
                 return true;
             }()) &&
             ...);
        }
        (std::make_index_sequence<field_count<T>>{});
        if (failure) {
            return tl::unexpected(std::move(*failure));
        }
        return out;
    }
}

}  // namespace detail

// Encodes a record (or any supported field kind) as the top-level value at `root`.
template <class T>
result<tavix::ser::Value> encode(const T& value, const options& opts, std::string_view root = "$") {
    return detail::encode_at(value, opts, tree_path(root), 0);
}

// Decodes a tree into a T that owns all of its data, independent of the tree afterwards.
template <class T>
result<T> decode(const tavix::ser::Value& value, const options& opts, std::string_view root = "$") {
    return detail::decode_at<T>(value, opts, tree_path(root), 0);
}

}  // namespace server::pfr_codec
