// Any frame a client can send: decoding must fail cleanly or give a message whose encoding is
// stable (encode, decode and encode again gives the same bytes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "serialization/binary_v18.hpp"
#include "serialization/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tavix::ser::BinaryV18 codec;
    auto message = codec.deserialize_message(std::span<const unsigned char>(data, size));
    if (!message)
        return 0;
    // Some decoded values cannot be written back (an empty dictionary array read under a generic
    // header, for one); those end here.
    auto first = codec.serialize_message(*message);
    if (!first)
        return 0;
    auto again = codec.deserialize_message(*first);
    if (!again)
        std::abort();
    auto second = codec.serialize_message(*again);
    if (!second || *second != *first)
        std::abort();
    return 0;
}
