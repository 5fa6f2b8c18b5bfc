// Any frame a client can send: decoding must fail cleanly or give a message that encodes again,
// decodes back to the same content (compared through the canonical form, never with Value ==)
// and whose encoding is stable (encode, decode and encode again gives the same bytes). A decoded
// message the encoder refuses must be refused with one of the texts listed here.
#include <cstddef>
#include <cstdint>
#include <span>

#include "serialization/binary_v18.hpp"
#include "serialization/message.hpp"
#include "support/canonical.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using fuzz_support::require;
    static fuzz_support::RefusalTally refusals("BinaryV18");
    // An empty debug text of a response is written as none.
    static const fuzz_support::CanonicalForm canonical(true);
    tavix::ser::BinaryV18 codec;
    auto message = codec.deserialize_message(std::span<const unsigned char>(data, size));
    if (!message)
        return 0;
    auto first = codec.serialize_message(*message);
    if (!first) {
        // Readable without a writable form: the custom code or the header of an empty array lives
        // only on the wire, the decoded Value has nowhere to keep it.
        refusals.count(first.error().message, {"cannot encode empty custom type array without custom code",
                                               "cannot encode empty exact dictionary array without header"});
        return 0;
    }
    auto again = codec.deserialize_message(*first);
    require(again.has_value(), "own encoding does not decode");
    require(canonical(*again) == canonical(*message), "decoded again to different content");
    auto second = codec.serialize_message(*again);
    require(second && *second == *first, "encoding not stable");
    return 0;
}
