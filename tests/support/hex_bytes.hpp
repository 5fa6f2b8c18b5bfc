#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavix::test {

// Bytes from a hex literal; spaces are ignored so vectors can be written in groups as published.
std::vector<unsigned char> from_hex(std::string_view hex);

// Lower-case hex of bytes, for readable failure output.
std::string to_hex(const std::vector<unsigned char>& bytes);

}  // namespace tavix::test
