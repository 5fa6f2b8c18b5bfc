// Feeds arbitrary bytes to the IPCBinary decoder. Whatever decodes must encode again and decode
// back to the same content, compared through the canonical form (tables are written in iteration
// order, so bytes may differ): both ends of a link are this program, so a body we accept is a
// body we can relay unchanged.
#include <cstddef>
#include <cstdint>
#include <span>

#include "serialization/ipc_binary.hpp"
#include "support/canonical.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using fuzz_support::require;
    static const fuzz_support::CanonicalForm canonical;
    tavix::ser::IPCBinaryProtocol codec;
    auto decoded = codec.deserialize_message(std::span<const unsigned char>(data, size));
    if (!decoded)
        return 0;
    auto encoded = codec.serialize_message(*decoded);
    require(encoded.has_value(), "decoded body not encodable");
    auto again = codec.deserialize_message(*encoded);
    require(again.has_value(), "own encoding does not decode");
    require(canonical(*again) == canonical(*decoded), "decoded again to different content");
    auto twice = codec.serialize_message(*again);
    require(twice && twice->size() == encoded->size(), "second encoding refused or of another size");
    return 0;
}
