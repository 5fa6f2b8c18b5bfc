// Encrypted frames on a client connection. The harness plays the client: it makes the key
// exchange with the handler, so it knows the key, and sends each fuzzed body encrypted under it
// (or in the clear, or with its ciphertext damaged). What must hold: the handler reads an
// encrypted frame exactly as it reads the same body sent in the clear, so its answers are those
// that body calls for: one response per operation request on channel 0, with the request's opcode,
// encrypted only for an encrypted Authenticate; the time ping's answer echoing its parameter;
// nothing for other kinds or for frames that do not decode. Every answer must decode (decrypted
// with the same key) by the client's codec.
//
// Input: [codec, 1 byte: bit 0 BinaryV16], then repeated [mode, 1 byte][kind, 1 byte]
// [length, 1 byte][that many body bytes]. Mode: bit 0 in the clear, bit 1 damaged ciphertext,
// bit 2 channel 1.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "serialization/binary_v16.hpp"
#include "serialization/binary_v18.hpp"
#include "support/canonical.hpp"
#include "support/handler_connection.hpp"

namespace {

using namespace tavix::ser;
using fuzz_support::require;

constexpr uint8_t frame_magic = 0xF3;

// The client's codec: one per protocol, kept across inputs, since its key pair is costly to make;
// every exchange derives a new key.
IProtocol& client_codec(bool v16) {
    static BinaryV18 v18_codec;
    static BinaryV16 v16_codec;
    return v16 ? static_cast<IProtocol&>(v16_codec) : static_cast<IProtocol&>(v18_codec);
}

std::vector<unsigned char> frame(uint8_t kind, bool encrypted, std::span<const unsigned char> payload) {
    std::vector<unsigned char> out{frame_magic, static_cast<unsigned char>(kind | (encrypted ? 0x80 : 0))};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// What the handler must answer to a request read from the clear body: the kind and opcode of the
// one reply, or no reply.
struct Expected {
    bool reply = false;
    size_t kind = 0;
    uint8_t opcode = 0;
    bool encrypted = false;
    const Value* echo = nullptr;  // the time ping's parameter 1
};

Expected expected_answer(const Message& request, bool encrypted, uint8_t channel) {
    Expected e;
    if (channel != 0) {
        return e;
    }
    if (const auto* operation = request.get_if<message_kind::operation_request>()) {
        e.reply = true;
        e.kind = message_kind::operation_response;
        e.opcode = operation->opcode;
        e.encrypted = encrypted && (operation->opcode == 230 || operation->opcode == 231);
    } else if (const auto* internal = request.get_if<message_kind::internal_operation_request>()) {
        if (internal->opcode == 255) {
            return e;
        }
        e.reply = true;
        e.opcode = internal->opcode;
        e.kind = internal->opcode == 1 ? message_kind::internal_operation_response
                                       : message_kind::operation_response;
        e.echo = internal->opcode == 1 ? &internal->parameters.get_or_null(1) : nullptr;
    }
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool v16 = (data[0] & 1) != 0;
    // BinaryV18 writes an empty debug text as none.
    const fuzz_support::CanonicalForm canonical(!v16);
    IProtocol& client = client_codec(v16);
    fuzz_support::HandlerConnection connection;

    if (v16) {
        // The protocol init that selects BinaryV16: 1.6, as a client sends it.
        BinaryV18 init_codec;
        InitMessage init;
        init.protocol_minor = 6;
        auto init_frame = init_codec.serialize_message(Message(init));
        require(init_frame.has_value(), "init frame");
        connection.deliver(0, *init_frame);
        connection.replies();
    }
    auto request = client.make_key_exchange_request();
    require(request.has_value(), "key exchange request");
    connection.deliver(0, *request);
    const auto answer = connection.replies();
    require(answer.size() == 1, "one answer to the key exchange");
    auto response = client.deserialize_message(answer[0]);
    require(response && response->index() == message_kind::internal_operation_response,
            "key exchange answer");
    require(client.handle_key_exchange_response(response->get<message_kind::internal_operation_response>())
                .has_value(),
            "key exchange failed");

    size_t pos = 1;
    while (pos + 3 <= size && connection.connected()) {
        const uint8_t mode = data[pos];
        const uint8_t kind = data[pos + 1] & 0x7F;
        const size_t length = data[pos + 2];
        pos += 3;
        const std::span<const unsigned char> body(data + pos, std::min(length, size - pos));
        pos += body.size();
        const uint8_t channel = (mode & 4) != 0 ? 1 : 0;
        const bool clear = (mode & 1) != 0;

        auto plain = client.deserialize_message(frame(kind, false, body));
        // An init would put a fresh codec in place and a key exchange a new key: the harness
        // would no longer know the key, so neither is sent.
        if (plain && (plain->index() == message_kind::init ||
                      (plain->index() == message_kind::internal_operation_request &&
                       plain->get<message_kind::internal_operation_request>().opcode == 0))) {
            continue;
        }
        std::vector<unsigned char> payload(body.begin(), body.end());
        bool damaged = false;
        if (!clear) {
            auto sealed = client.encrypt_payload(kind, true, body);
            if (!sealed) {
                continue;  // an init kind cannot be encrypted
            }
            payload = std::move(*sealed);
            if ((mode & 2) != 0 && !payload.empty()) {
                payload[(mode >> 3) % payload.size()] ^= static_cast<unsigned char>(mode | 1);
                damaged = true;
            }
        }
        connection.deliver(channel, frame(kind, !clear, payload));

        const auto replies = connection.replies();
        std::vector<Message> decoded;
        for (const auto& reply : replies) {
            auto message = client.deserialize_message(reply);
            require(message.has_value(), "answer does not decode with the client's key");
            decoded.push_back(std::move(*message));
        }
        if (damaged) {
            require(decoded.size() <= 1, "more than one answer");
            continue;  // it may decrypt to anything
        }
        Expected expected = plain ? expected_answer(*plain, !clear, channel) : Expected{};
        if (expected.echo != nullptr) {
            // A value that reads but cannot be written again is not echoed: the answer fails to
            // serialize, which is logged, and nothing is sent.
            std::vector<unsigned char> scratch;
            expected.reply = client.serialize_value(scratch, *expected.echo, 1).has_value();
        }
        require(decoded.size() == (expected.reply ? 1u : 0u), "number of answers");
        if (!expected.reply) {
            continue;
        }
        const Message& reply = decoded[0];
        require(reply.index() == expected.kind && reply.encrypted == expected.encrypted,
                "answer kind or encryption");
        if (const auto* r = reply.get_if<message_kind::operation_response>()) {
            require(r->opcode == expected.opcode, "answer opcode");
        } else if (const auto* r = reply.get_if<message_kind::internal_operation_response>()) {
            require(r->opcode == expected.opcode && r->return_code == 0, "time ping answer");
            require(canonical(r->parameters.get_or_null(1)) == canonical(*expected.echo), "time ping echo");
        }
    }
    return 0;
}
