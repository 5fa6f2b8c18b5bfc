/*
 * Runs the key exchange and the payload cipher end to end between two codec objects acting as
 * client and server. The client makes a request frame, the server answers it with its own public
 * value and derives the key, and the client derives the same key from that answer; from then on
 * either side can decrypt what the other encrypted. The order matters, because a client that never
 * made a request cannot use a response. Key state belongs to each codec object, so the tests build
 * fresh ones wherever leftovers would blur a result. Refusals are checked by exact code and text.
 */
#include "serialization/protocol.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/hex_bytes.hpp"
#include "support/oakley_prime.hpp"

namespace {

using tavix::ser::ByteReader;
using tavix::ser::CryptoContext;
using tavix::ser::Dictionary;
using tavix::ser::Error;
using tavix::ser::InternalOperationRequestMessage;
using tavix::ser::InternalOperationResponseMessage;
using tavix::ser::IProtocol;
using tavix::ser::make_error;
using tavix::ser::make_protocol;
using tavix::ser::Message;
using tavix::ser::RawMessage;
using tavix::ser::Result;
using tavix::ser::Value;
using tavix::test::from_hex;
using tavix::test::minus_small;
using tavix::test::oakley1_prime;
using Bytes = std::vector<unsigned char>;

constexpr unsigned char magic = 0xF3;

// A minimal client-style codec for the tests: the real two-byte header and payload cipher, and just enough
// body format (internal operation requests with byte-array parameters, raw messages) to carry a key
// exchange and encrypted payloads end to end.
class FrameCodec : public IProtocol {
  public:
    uint16_t protocol_type() const override { return 0; }

    Result<Bytes> serialize_message(const Message& message) const override {
        Bytes body;
        // The alternative's index doubles as the kind on the wire, so an internal operation
        // request is kind 6 and a raw message kind 9.
        const auto kind = static_cast<uint8_t>(message.index());
        if (const auto* request = message.get_if<6>()) {
            body.push_back(request->opcode);
            // Parameters follow the opcode as key, length, bytes, with no count in front; the
            // reader stops at the end of the body. Key 1 holding {0x16} becomes 01 01 16.
            for (const auto& [key, value] : request->parameters) {
                body.push_back(key);
                if (auto written = serialize_value(body, value, 0); !written) {
                    return tl::unexpected(written.error());
                }
            }
        } else if (const auto* raw = message.get_if<9>()) {
            body = raw->data;
        } else {
            return make_error(3, "test codec kind");
        }
        // The kind goes along because the cipher refuses kinds 0 and 1 when the encrypted flag is
        // set. With the flag clear the body comes back unchanged.
        auto payload = encrypt_payload(kind, message.encrypted, body);
        if (!payload) {
            return tl::unexpected(payload.error());
        }
        // The high bit of the second byte carries the encrypted flag and the low seven bits the
        // kind: a raw message is 0x09 plain and 0x89 encrypted. The header itself stays outside
        // the cipher, since the reader needs it to know whether to decrypt.
        Bytes frame{magic, static_cast<unsigned char>(kind | (message.encrypted ? 0x80 : 0))};
        frame.insert(frame.end(), payload->begin(), payload->end());
        return frame;
    }

    Result<Message> deserialize_message(std::span<const unsigned char> frame) const override {
        // The size test has to come first: both header bytes are indexed and subspan(2) requires
        // at least two bytes. A frame of exactly two bytes passes with an empty payload.
        if (frame.size() < 2 || frame[0] != magic) {
            return make_error(1, "test codec header");
        }
        const uint8_t kind = frame[1] & 0x7F;
        const bool encrypted = (frame[1] & 0x80) != 0;
        // Decryption runs before the kind is examined, so an encrypted frame of an unsupported
        // kind reports a cipher error if there is one, and error 3 otherwise.
        auto body = decrypt_payload(kind, encrypted, frame.subspan(2));
        if (!body) {
            return tl::unexpected(body.error());
        }
        Message message;
        if (kind == 6) {
            // The reader looks into the decrypted buffer without owning it, so body has to stay
            // alive until the loop is done.
            ByteReader reader{std::span<const unsigned char>(*body)};
            InternalOperationRequestMessage request;
            auto opcode = reader.read_u8();
            if (!opcode) {
                return tl::unexpected(opcode.error());
            }
            request.opcode = *opcode;
            while (!reader.at_end()) {
                auto key = reader.read_u8();
                auto value = deserialize_value(reader, 0);
                if (!value) {
                    return tl::unexpected(value.error());
                }
                // Assignment through the index operator lets a repeated key overwrite the earlier
                // value, so the last one wins.
                request.parameters[*key] = std::move(*value);
            }
            message = Message(std::move(request));
        } else if (kind == 9) {
            message = Message(RawMessage{*body});
        } else {
            return make_error(3, "test codec kind");
        }
        // Set last, because the assignments above replace the whole Message, including its flag.
        message.encrypted = encrypted;
        return message;
    }

    // Byte arrays only: a length byte and the bytes.
    Result<void> serialize_value(Bytes& out, const Value& value, int) const override {
        // The length has to fit in one byte, which caps an array at 255; a 96-byte public value is
        // written as 0x60 and its bytes. An empty array is valid and takes a single zero byte.
        const Bytes* bytes = value.get_if<9>();
        if (bytes == nullptr || bytes->size() > 255) {
            return make_error(4, "test codec value");
        }
        out.push_back(static_cast<unsigned char>(bytes->size()));
        out.insert(out.end(), bytes->begin(), bytes->end());
        return {};
    }

    Result<Value> deserialize_value(ByteReader& reader, int) const override {
        auto size = reader.read_u8();
        if (!size) {
            return tl::unexpected(size.error());
        }
        // The span points into the reader's buffer, so the bytes are copied into the returned
        // Value, which can then outlive the frame.
        auto bytes = reader.read_span(*size);
        if (!bytes) {
            return tl::unexpected(bytes.error());
        }
        return Value(Bytes(bytes->begin(), bytes->end()));
    }

    // Gives the tests a read-only look at the inherited crypto state, to see how far an exchange
    // got before it was refused.
    const CryptoContext& crypto() const { return crypto_; }

    // Stands in for a codec whose crypto state could not be had.
    void lose_crypto_state() { CryptoContext discarded(std::move(crypto_)); }
};

// Passing nullopt leaves parameter 1 out altogether, which differs from passing an empty byte
// array: the server answers the first with return code 2 and the second with 3.
InternalOperationRequestMessage key_request(std::optional<Value> parameter_1, uint8_t opcode = 0) {
    InternalOperationRequestMessage request;
    request.opcode = opcode;
    if (parameter_1) {
        request.parameters[1] = std::move(*parameter_1);
    }
    return request;
}

// The result refers into the response, which must outlive it. Parameter 1 has to be present as a
// byte array, so this suits successful responses and not refusals, whose parameters are empty.
const Bytes& public_value_of(const InternalOperationResponseMessage& response) {
    return response.parameters.find(1)->second.get<9>();
}

// The client's request frame, decoded as the server would.
InternalOperationRequestMessage request_from(FrameCodec& client) {
    auto frame = client.make_key_exchange_request();
    EXPECT_TRUE(frame) << (frame ? "" : frame.error().message);
    // A throwaway codec without a key can decode this frame because the request travels
    // unencrypted. The client keeps its key pair, ready for the response.
    auto decoded = FrameCodec().deserialize_message(*frame);
    EXPECT_TRUE(decoded);
    return decoded->get<6>();
}

// Leaves both codecs holding the shared key and returns the server's response for inspection. The
// checks are EXPECT because gtest's ASSERT macros need a function returning void.
InternalOperationResponseMessage exchange(FrameCodec& server, FrameCodec& client) {
    auto response = server.handle_key_exchange_request(request_from(client));
    EXPECT_TRUE(response);
    EXPECT_EQ(response->return_code, 0) << response->debug_message.value_or("");
    EXPECT_TRUE(client.handle_key_exchange_response(*response));
    return *response;
}

// Sends bytes encrypted from one codec and decodes them on the other.
Result<Bytes> carry(const FrameCodec& from, const FrameCodec& to, const Bytes& data) {
    // A raw message is used because its kind may be encrypted and its body is exactly the given
    // bytes. Errors from either side are returned instead of asserted, so callers can test for a
    // missing or wrong key.
    Message message(RawMessage{data});
    message.encrypted = true;
    auto frame = from.serialize_message(message);
    if (!frame) {
        return tl::unexpected(frame.error());
    }
    auto decoded = to.deserialize_message(*frame);
    if (!decoded) {
        return tl::unexpected(decoded.error());
    }
    EXPECT_TRUE(decoded->encrypted);
    return decoded->get<9>().data;
}

// (1, 8) gives a BinaryV18 of protocol type 0 and (1, 6) a BinaryV16 of protocol type 1, each with
// fresh key-exchange state; every other version stays without a codec.
TEST(MakeProtocol, OnlyVersionsOneEightAndOneSixHaveCodecs) {
    auto v18 = make_protocol(1, 8);
    ASSERT_NE(v18, nullptr);
    EXPECT_EQ(v18->protocol_type(), 0);
    EXPECT_FALSE(v18->has_shared_key());
    auto v16 = make_protocol(1, 6);
    ASSERT_NE(v16, nullptr);
    EXPECT_EQ(v16->protocol_type(), 1);
    EXPECT_FALSE(v16->has_shared_key());
    // The rows cover an unsupported minor, supported minors under the wrong major, and 8.1, which
    // would catch swapped arguments.
    const std::pair<uint8_t, uint8_t> versions[] = {{1, 7}, {2, 8}, {0, 6}, {8, 1}};
    for (auto [major, minor] : versions) {
        EXPECT_EQ(make_protocol(major, minor), nullptr) << int(major) << "." << int(minor);
    }
}

// The request frame must be an unencrypted internal operation 0 whose parameter 1 is the public value.
TEST(KeyExchange, RequestFrameIsPlainInternalOperation) {
    FrameCodec client;
    auto frame = client.make_key_exchange_request();
    ASSERT_TRUE(frame);
    ASSERT_GE(frame->size(), 2u);
    EXPECT_EQ((*frame)[0], 0xF3);
    // Kind 6 with the high bit clear, so the frame is not marked encrypted.
    EXPECT_EQ((*frame)[1], 0x06);
    // After the request the client holds a key pair but no shared key; that needs the server's
    // value.
    EXPECT_TRUE(client.crypto().dh_ready());
    EXPECT_FALSE(client.has_shared_key());

    auto decoded = FrameCodec().deserialize_message(*frame);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->encrypted);
    const InternalOperationRequestMessage& request = decoded->get<6>();
    EXPECT_EQ(request.opcode, 0);
    ASSERT_EQ(request.parameters.size(), 1u);
    const Bytes* client_public = request.parameters.find(1)->second.get_if<9>();
    ASSERT_NE(client_public, nullptr);
    // The public value is written without leading zero bytes, so 96 is an upper limit and not a
    // fixed size.
    EXPECT_LE(client_public->size(), 96u);
    EXPECT_NE(client_public->front(), 0);
}

TEST(KeyExchange, FullExchangeEnablesEncryptedFrames) {
    FrameCodec server;
    FrameCodec client;
    const InternalOperationResponseMessage response = exchange(server, client);
    EXPECT_EQ(response.opcode, 0);
    EXPECT_FALSE(response.debug_message.has_value());
    ASSERT_EQ(response.parameters.size(), 1u);
    EXPECT_LE(public_value_of(response).size(), 96u);
    EXPECT_NE(public_value_of(response).front(), 0);
    EXPECT_TRUE(server.has_shared_key());
    EXPECT_TRUE(client.has_shared_key());

    // Seventeen bytes spill into a second 16-byte cipher block. The empty payload further down
    // covers the other edge, where the ciphertext is padding alone.
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
    EXPECT_EQ(carry(client, server, data), data);
    EXPECT_EQ(carry(server, client, data), data);
    EXPECT_EQ(carry(client, server, Bytes{}), Bytes{});
}

// Every answer of the server side, one row per return code; each copies the opcode, and only success
// carries parameters.
TEST(KeyExchange, ServerAnswersByReturnCode) {
    // Three rows share this tail but fail at different steps: the 97-byte value while it is read,
    // the values 1 and P - 1 when the secret is calculated.
    const std::string bad_input = ": DHM - Bad input parameters (ret=-12416)";
    struct Case {
        const char* name;
        InternalOperationRequestMessage request;
        bool lose_crypto_state;
        int16_t return_code;
        std::optional<std::string> debug_message;
    };
    FrameCodec client;
    // The values 1 and P - 1 are refused because their powers are predictable: 1 stays 1, and P -
    // 1 gives either 1 or P - 1, whatever the private key. The 97-byte row is one byte over the
    // 96-byte limit.
    const Case cases[] = {
        {"success", request_from(client), false, 0, std::nullopt},
        {"other opcode", key_request(Value(Bytes{0x16}), 7), false, 1, "unsupported internal opcode"},
        {"no parameter 1", key_request(std::nullopt), false, 2, "missing client public key param 1"},
        {"parameter 1 is a string", key_request(Value("16")), false, 2, "missing client public key param 1"},
        {"empty public value", key_request(Value(Bytes{})), false, 3, "Peer public key is empty"},
        {"97 bytes", key_request(Value(Bytes(97, 0x01))), false, 3,
         "Failed to read peer public key" + bad_input},
        {"value 1", key_request(Value(Bytes{0x01})), false, 3,
         "Failed to calculate shared secret" + bad_input},
        {"value P - 1", key_request(Value(minus_small(oakley1_prime, 1))), false, 3,
         "Failed to calculate shared secret" + bad_input},
        {"no crypto state", key_request(Value(Bytes{0x16})), true, 4, "Crypto context uninitialized"},
    };
    for (const Case& c : cases) {
        // A new server for each row, since a generator seeded or a key derived by an earlier row
        // would spoil the state checks below.
        FrameCodec server;
        if (c.lose_crypto_state) {
            server.lose_crypto_state();
        }
        auto response = server.handle_key_exchange_request(c.request);
        // A refusal is still a successful Result: the reason travels in the response's return code
        // and debug message, so that it can be sent to the client.
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->opcode, c.request.opcode) << c.name;
        EXPECT_EQ(response->return_code, c.return_code) << c.name;
        EXPECT_EQ(response->debug_message, c.debug_message) << c.name;
        EXPECT_EQ(response->parameters.size(), c.return_code == 0 ? 1u : 0u) << c.name;
        EXPECT_EQ(server.has_shared_key(), c.return_code == 0) << c.name;
        // Refusals before the key step must not even seed the generator.
        if (c.return_code == 1 || c.return_code == 2) {
            EXPECT_FALSE(server.crypto().rng_seeded()) << c.name;
        }
        // With code 3 the server's own key pair already exists when the client's value is turned
        // down, and the refusal leaves it in place.
        if (c.return_code == 3) {
            EXPECT_TRUE(server.crypto().dh_ready()) << c.name;
        }
    }
}

TEST(KeyExchange, ClientRefusesUnusableResponses) {
    FrameCodec server;
    FrameCodec client;
    auto good = server.handle_key_exchange_request(request_from(client));
    ASSERT_TRUE(good);
    // Each row copies the good response and alters one thing, so the expected error can come from
    // that change alone. The return code row, for example, keeps a valid public value and must be
    // refused all the same.
    auto with = [&](auto change) {
        InternalOperationResponseMessage response = *good;
        change(response);
        return response;
    };
    struct Case {
        const char* name;
        InternalOperationResponseMessage response;
        Error error;
    };
    // Code 13 marks a response unusable by its form or return code, while 12 comes from the key
    // step rejecting the value itself.
    const Case cases[] = {
        {"wrong opcode", with([](auto& r) { r.opcode = 3; }), {13, "wrong opcode in encryption response"}},
        {"return code 5 with a key",
         with([](auto& r) { r.return_code = 5; }),
         {13, "encryption response return_code != 0"}},
        {"no parameter 1",
         with([](auto& r) { r.parameters = Dictionary{}; }),
         {13, "missing server public key param 1"}},
        {"parameter 1 is a string",
         with([](auto& r) { r.parameters[1] = Value("x"); }),
         {13, "missing server public key param 1"}},
        {"empty server value",
         with([](auto& r) { r.parameters[1] = Value(Bytes{}); }),
         {12, "Peer public key is empty"}},
    };
    // All rows share one client on purpose: a refused response must not use up its key pair, which
    // the successful call at the end of the test confirms.
    for (const Case& c : cases) {
        auto result = client.handle_key_exchange_response(c.response);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_FALSE(client.has_shared_key()) << c.name;
    }
    // A codec that never made a request has no generator to derive with.
    FrameCodec never_asked;
    EXPECT_EQ(never_asked.handle_key_exchange_response(*good).error(), (Error{8, "RNG not ready"}));
    EXPECT_TRUE(client.handle_key_exchange_response(*good));
}

// A key pair serves one exchange (its state is dropped once the key is derived): a later exchange
// draws a new one; a failed later exchange leaves the key in force.
TEST(KeyExchange, SecondRequestOnSameCodec) {
    FrameCodec server;
    FrameCodec first_client;
    // Copied into a local, because the response it is read from is a temporary that ends with this
    // statement.
    const Bytes first_server_public = public_value_of(exchange(server, first_client));

    auto refused = server.handle_key_exchange_request(key_request(Value(Bytes{0x01})));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->return_code, 3);
    // The first client's key still decrypts on the server, so the refused request did not disturb
    // it.
    EXPECT_EQ(carry(first_client, server, Bytes{42}), Bytes{42});

    FrameCodec second_client;
    // A different public value shows that the server drew another key pair for the second exchange
    // instead of reusing the first.
    EXPECT_NE(public_value_of(exchange(server, second_client)), first_server_public);
    EXPECT_FALSE(server.has_crypto_state());
    EXPECT_EQ(carry(second_client, server, Bytes{43}), Bytes{43});
    // A wrong key normally fails on the padding, but can by chance yield other bytes. Comparing
    // the whole Result accepts both outcomes and rejects only the original data.
    EXPECT_FALSE(carry(first_client, server, Bytes(16, 44)) == Bytes(16, 44));
}

// A codec replacing another after a new init starts empty, draws a new key pair and knows no old key.
TEST(KeyExchange, ReplacementCodecSharesNothing) {
    auto old_server = std::make_unique<FrameCodec>();
    FrameCodec client;
    // The request is kept so that the same client value can be given to both servers; any
    // difference between their answers then comes from the servers.
    const InternalOperationRequestMessage request = request_from(client);
    auto first = old_server->handle_key_exchange_request(request);
    ASSERT_TRUE(first);
    ASSERT_TRUE(client.handle_key_exchange_response(*first));
    ASSERT_TRUE(old_server->has_shared_key());

    auto new_server = std::make_unique<FrameCodec>();
    EXPECT_FALSE(new_server->has_shared_key());
    EXPECT_EQ(carry(client, *new_server, Bytes{1}).error(),
              (Error{8, "Decryption disabled: Shared key not derived"}));
    // The old codec is destroyed before the new one does its exchange, so the new one cannot be
    // leaning on its state.
    old_server.reset();

    auto second = new_server->handle_key_exchange_request(request);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->return_code, 0);
    // The client's value was identical both times, so differing server values mean a new key pair.
    EXPECT_NE(public_value_of(*second), public_value_of(*first));
}

TEST(PayloadCipher, RulesByKindFlagAndKey) {
    FrameCodec keyless;
    FrameCodec server;
    FrameCodec client;
    exchange(server, client);
    const Bytes body = {9, 8, 7};
    const Error cannot_encrypt{6, "init/initresponse cannot be encrypted"};
    const Error marked_encrypted{6, "init/initresponse marked encrypted"};

    struct Case {
        const char* name;
        const FrameCodec* codec;
        bool decrypt;
        uint8_t kind;
        bool encrypted;
        std::optional<Error> error;  // none: the body comes back unchanged
    };
    // The rows also fix the order of checks. An encrypted init response without a key gives error
    // 6, so the kind is judged before the key, while kind 120 passes that test and fails with 8
    // for want of a key.
    const Case cases[] = {
        {"plain init", &keyless, false, 0, false, std::nullopt},
        {"plain init response read", &keyless, true, 1, false, std::nullopt},
        {"plain kind 4 with key", &server, false, 4, false, std::nullopt},
        {"encrypted kind 2 without key", &keyless, false, 2, true,
         Error{8, "Encryption disabled: Shared key not derived"}},
        {"encrypted init", &server, false, 0, true, cannot_encrypt},
        {"encrypted init response", &keyless, false, 1, true, cannot_encrypt},
        {"read encrypted init response, no key", &keyless, true, 1, true, marked_encrypted},
        {"read encrypted init response, key", &server, true, 1, true, marked_encrypted},
        {"read encrypted init, key", &server, true, 0, true, marked_encrypted},
        {"read encrypted unknown kind, no key", &keyless, true, 120, true,
         Error{8, "Decryption disabled: Shared key not derived"}},
    };
    for (const Case& c : cases) {
        // The body is no real ciphertext, which does no harm: the decrypt rows either have the
        // flag clear or are refused before the cipher runs.
        auto result = c.decrypt ? c.codec->decrypt_payload(c.kind, c.encrypted, body)
                                : c.codec->encrypt_payload(c.kind, c.encrypted, body);
        if (c.error) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(result) << c.name;
            EXPECT_EQ(*result, body) << c.name;
        }
    }

    for (size_t length : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        const Bytes plain(length, 0x3C);
        auto encrypted = client.encrypt_payload(2, true, plain);
        ASSERT_TRUE(encrypted) << length;
        // Padding adds at least one byte, so a full block grows by another: 15 bytes give 16, 16
        // give 32, and 1000 give 16 * 63 = 1008.
        EXPECT_EQ(encrypted->size(), 16 * (length / 16 + 1)) << length;
        EXPECT_EQ(server.decrypt_payload(2, true, *encrypted), plain) << length;
    }
}

// A frame that does not decrypt is an Error of the cipher and leaves the key usable.
TEST(PayloadCipher, CorruptFrameKeepsKey) {
    FrameCodec server;
    FrameCodec client;
    exchange(server, client);
    Message message(RawMessage{Bytes(16, 0x77)});
    message.encrypted = true;
    auto frame = client.serialize_message(message);
    ASSERT_TRUE(frame);
    // Two header bytes, then 16 bytes of data padded to two cipher blocks.
    ASSERT_EQ(frame->size(), 2u + 32u);

    // Dropping the last byte leaves a payload of 31 bytes, which is not a whole number of 16-byte
    // blocks, so the failure does not depend on the key or the padding.
    Bytes truncated(frame->begin(), frame->end() - 1);
    auto result = server.deserialize_message(truncated);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (Error{9,
                                     "Decrypt finish failed (possible bad key or corrupt data): "
                                     "CIPHER - Decryption of block requires a full block (ret=-25216)"}));
    EXPECT_TRUE(server.has_shared_key());
    // The untouched frame must still decode on the same server after the failure, which shows more
    // than that a key is present: it still works.
    auto intact = server.deserialize_message(*frame);
    ASSERT_TRUE(intact);
    EXPECT_EQ(intact->get<9>().data, Bytes(16, 0x77));
}

}  // namespace
