// Feeds arbitrary bytes to the IPCBinary decoder. Whatever decodes must encode again and decode
// back: both ends of a link are this program, so a body we accept is a body we can relay.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "serialization/ipc_binary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavix::ser::IPCBinaryProtocol codec;
    auto decoded = codec.deserialize_message(std::span<const unsigned char>(data, size));
    if (!decoded)
        return 0;
    auto encoded = codec.serialize_message(*decoded);
    if (!encoded)
        std::abort();
    auto again = codec.deserialize_message(*encoded);
    if (!again || again->index() != decoded->index() || again->encrypted != decoded->encrypted)
        std::abort();
    return 0;
}
