// Feeds arbitrary bytes to the BinaryV16 decoder, as a client connection would. A frame that
// decodes and encodes again must decode back to the same kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "serialization/binary_v16.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavix::ser::BinaryV16 codec;
    auto decoded = codec.deserialize_message(std::span<const unsigned char>(data, size));
    if (!decoded)
        return 0;
    // Re-encoding may be refused (a fixed 'n' side reads back as a typed array of code 'y').
    auto encoded = codec.serialize_message(*decoded);
    if (!encoded)
        return 0;
    auto again = codec.deserialize_message(*encoded);
    if (!again || again->index() != decoded->index())
        std::abort();
    return 0;
}
