// Feeds arbitrary bytes to the BinaryV16 decoder, as a client connection would. A frame that
// decodes must encode again and decode back to the same content (compared through the canonical
// form: hashtables are written in iteration order, so the bytes themselves may differ), or be
// refused by the encoder with one of the texts listed here.
#include <cstddef>
#include <cstdint>
#include <span>

#include "serialization/binary_v16.hpp"
#include "support/canonical.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using fuzz_support::require;
    static fuzz_support::RefusalTally refusals("BinaryV16");
    static const fuzz_support::CanonicalForm canonical;
    tavix::ser::BinaryV16 codec;
    auto decoded = codec.deserialize_message(std::span<const unsigned char>(data, size));
    if (!decoded)
        return 0;
    auto encoded = codec.serialize_message(*decoded);
    if (!encoded) {
        // A fixed dictionary side reads some codes into Values whose own code differs: 'n' gives
        // an int array (written 'y'), 'y' with a string or generic element code gives a string
        // array or an array of Values (written 'a' and 'z').
        refusals.count(encoded.error().message,
                       {"Key type mismatch in typed dictionary", "Value type mismatch in typed dictionary"});
        return 0;
    }
    auto again = codec.deserialize_message(*encoded);
    require(again.has_value(), "own encoding does not decode");
    require(canonical(*again) == canonical(*decoded), "decoded again to different content");
    auto twice = codec.serialize_message(*again);
    require(twice && twice->size() == encoded->size(), "second encoding refused or of another size");
    return 0;
}
