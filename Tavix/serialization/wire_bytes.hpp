#pragma once

// Fixed-width number helpers shared by the codecs: one place that knows how a number of a given
// width and byte order is appended to, or read from, a byte buffer.

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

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

}  // namespace tavix::ser::wire
