#pragma once

// Building blocks shared by the codecs: fixed-width numbers of either byte order appended to or read
// from a buffer, length-prefixed blocks, bounded reservation and owning Values built by index.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "serialization/byte_reader.hpp"
#include "serialization/error.hpp"
#include "serialization/value.hpp"

namespace tavix::ser::wire {

template <class T>
using bits_of = std::conditional_t<
    sizeof(T) == 1, uint8_t,
    std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;

template <class T>
inline void put_le(std::vector<uint8_t>& out, T value) {
    static_assert(std::is_arithmetic_v<T>);
    auto bits = std::bit_cast<bits_of<T>>(value);
    for (size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

template <class T>
inline void put_be(std::vector<uint8_t>& out, T value) {
    static_assert(std::is_arithmetic_v<T>);
    auto bits = std::bit_cast<bits_of<T>>(value);
    for (size_t i = sizeof(T); i-- > 0;)
        out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

template <class T>
inline T get_le(const uint8_t* p) {
    bits_of<T> bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        bits |= static_cast<bits_of<T>>(bits_of<T>(p[i]) << (8 * i));
    return std::bit_cast<T>(bits);
}

template <class T>
inline T get_be(const uint8_t* p) {
    bits_of<T> bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        bits = static_cast<bits_of<T>>((bits << 8) | p[i]);
    return std::bit_cast<T>(bits);
}

inline void put_bytes(std::vector<uint8_t>& out, const void* data, size_t size) {
    if (size == 0)
        return;
    auto* p = static_cast<const uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}

enum class Order { little, big };

template <class T, Order order>
inline Result<T> read_number(ByteReader& reader) {
    auto span = reader.read_span(sizeof(T));
    if (!span)
        return tl::unexpected(span.error());
    return order == Order::little ? get_le<T>(span->data()) : get_be<T>(span->data());
}

// A block of bytes behind its length field of type Size.
template <class Size, Order order>
inline Result<std::span<const unsigned char>> read_sized_block(ByteReader& reader) {
    auto size = read_number<Size, order>(reader);
    if (!size)
        return tl::unexpected(size.error());
    return reader.read_span(*size);
}

// Reserve room for an announced count only as far as the remaining input could hold the elements,
// so a forged count cannot make the decoder allocate more than the frame justifies.
template <class C>
inline void reserve_bounded(C& container, size_t count, const ByteReader& reader, size_t min_element_bytes) {
    container.reserve(std::min(count, reader.remaining() / min_element_bytes));
}

template <size_t I, class... Args>
inline Value make_value(Args&&... args) {
    Value v;
    v.template emplace<I>(std::forward<Args>(args)...);
    return v;
}

// Wraps a decoded alternative into an owning Value of index I, or passes its Error on.
template <size_t I, class T>
inline Result<Value> wrap(Result<T>&& decoded) {
    if (!decoded)
        return tl::unexpected(decoded.error());
    return make_value<I>(std::move(*decoded));
}

}  // namespace tavix::ser::wire
