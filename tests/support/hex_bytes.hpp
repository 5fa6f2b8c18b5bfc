#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavix::test {

// Bytes from a hex literal. Spaces, new lines, '|' and '_' are ignored so vectors can be written in
// groups as published, with field borders marked; any other non-hex character or an odd digit count
// throws, so a typo in a vector fails loudly instead of shifting every byte after it.
std::vector<unsigned char> from_hex(std::string_view hex);

// Lower-case hex of bytes, for readable failure output.
std::string to_hex(std::span<const unsigned char> bytes);

}  // namespace tavix::test
