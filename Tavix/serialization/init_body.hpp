#pragma once

// The fixed-size body of an init message, written the same way by both client codecs.

#include <cstddef>
#include <span>
#include <vector>

#include "serialization/message.hpp"

namespace tavix::ser {

inline constexpr size_t init_body_bytes = 39;

// Appends exactly init_body_bytes; an app id longer than its field is cut short.
void write_init_body(std::vector<unsigned char>& out, const InitMessage& init);

// body must hold exactly init_body_bytes: the caller checks the length and reports its own error.
InitMessage read_init_body(std::span<const unsigned char> body);

}  // namespace tavix::ser
