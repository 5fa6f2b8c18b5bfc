#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace tavix::ser {

// The failure value of the serialization layer: nothing below the server throws for bad input.
struct Error {
    uint8_t code = 0;
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

// Failure classes of Error::code; 10 and 11 are not used.
namespace error_code {
inline constexpr uint8_t packet_too_short = 1;      // frame shorter than its header
inline constexpr uint8_t bad_magic = 2;             // wrong magic byte
inline constexpr uint8_t unsupported_kind = 3;      // kind out of range, or an operation refused
inline constexpr uint8_t unknown_type_code = 4;     // value type code naming no known form
inline constexpr uint8_t truncated = 5;             // input ends inside a field
inline constexpr uint8_t malformed = 6;             // malformed frame, or a format limit passed
inline constexpr uint8_t depth_limit = 7;           // nesting deeper than the codec allows
inline constexpr uint8_t crypto_not_ready = 8;      // crypto state not ready
inline constexpr uint8_t crypto_failed = 9;         // RNG, key derivation or cipher step failed
inline constexpr uint8_t key_exchange_failed = 12;  // Diffie-Hellman step failed
inline constexpr uint8_t bad_key_response = 13;     // unusable key-exchange response (client side)
}  // namespace error_code

template <class T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> make_error(uint8_t code, std::string message) {
    return tl::unexpected<Error>(Error{code, std::move(message)});
}

}  // namespace tavix::ser
