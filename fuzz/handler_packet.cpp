// Payloads a client sends to its connection's handler, one after another: whatever they hold
// (frames of any codec, HTTP-style inits, key exchanges, garbage), the handler must neither crash
// nor throw out of the command edge, and whatever it answers must decode with the codec it uses.
//
// Input: repeated [channel, 1 byte][length, 1 byte][that many payload bytes].
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "support/handler_connection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::HandlerConnection client;
    size_t pos = 0;
    while (pos + 2 <= size && client.connected()) {
        const uint8_t channel = data[pos] & 1;
        const size_t length = data[pos + 1];
        pos += 2;
        const size_t take = length < size - pos ? length : size - pos;
        client.deliver(channel, std::span<const uint8_t>(data + pos, take));
        pos += take;
        // Every whole message must decode with the codec the connection uses now.
        for (const auto& reply : client.replies()) {
            if (!client.connection->protocol->deserialize_message(reply)) {
                std::abort();
            }
        }
    }
    return 0;
}
