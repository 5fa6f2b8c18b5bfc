#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::test {

// Bytes from hex text; spaces, '|' and '_' separate groups for readability.
std::vector<uint8_t> bytes_from_hex(std::string_view hex);
std::string bytes_to_hex(std::span<const uint8_t> bytes);

}  // namespace tavix::test
