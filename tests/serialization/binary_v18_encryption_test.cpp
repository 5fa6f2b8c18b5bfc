// Encrypted BinaryV18 frames: the header stays clear, the body goes through the connection's
// cipher, and the refusals of the cipher reach the caller unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binary_v18_test_util.hpp"
#include "serialization/message.hpp"

namespace tavix::test::v18 {
namespace {

using ser::Error;
using ser::Message;

// A client and a server codec that have agreed on a key over frames of this codec.
struct KeyedPair {
    BinaryV18 client;
    BinaryV18 server;

    KeyedPair() {
        auto request_frame = client.make_key_exchange_request();
        EXPECT_TRUE(request_frame);
        auto request = server.deserialize_message(*request_frame);
        EXPECT_TRUE(request) << request.error().message;
        auto response = server.handle_key_exchange_request(request->get<6>());
        EXPECT_TRUE(response);
        auto response_frame = server.serialize_message(Message(*response));
        EXPECT_TRUE(response_frame);
        auto back = client.deserialize_message(*response_frame);
        EXPECT_TRUE(back) << back.error().message;
        EXPECT_TRUE(client.handle_key_exchange_response(back->get<7>()));
    }
};

Message encrypted(Message m) {
    m.encrypted = true;
    return m;
}

TEST(V18Encryption, EncryptedFrameRoundTrip) {
    KeyedPair keyed;
    ASSERT_TRUE(keyed.client.has_shared_key());
    ASSERT_TRUE(keyed.server.has_shared_key());
    const Message event = encrypted(Message(ser::EventMessage{7, dict({{1, str_v("secret")}})}));
    auto frame = keyed.client.serialize_message(event);
    ASSERT_TRUE(frame) << frame.error().message;
    ASSERT_GE(frame->size(), 2u);
    EXPECT_EQ((*frame)[0], 0xF3);
    EXPECT_EQ((*frame)[1], 0x84);
    // The clear body is 11 bytes (07 01 01 07 06 and the text): one cipher block follows the header.
    EXPECT_EQ(frame->size(), 2u + 16u);
    auto decoded = keyed.server.deserialize_message(*frame);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_TRUE(decoded->encrypted);
    ASSERT_EQ(decoded->index(), 4u);
    EXPECT_EQ(decoded->get<4>().code, 7);
    EXPECT_TRUE(Value(decoded->get<4>().parameters) == Value(dict({{1, str_v("secret")}})));
}

// Without a key nothing is sent or read encrypted; an encrypted operation request goes to the
// cipher before any body is read, so even an empty payload reports the cipher's state.
TEST(V18Encryption, RefusalsWithoutKey) {
    BinaryV18 codec;
    auto sent = codec.serialize_message(encrypted(Message(ser::OperationRequestMessage{1, {}})));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), (Error{8, "Encryption disabled: Shared key not derived"}));

    for (const char* hex : {"F3 82", "F3 82 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF"}) {
        auto read = codec.deserialize_message(from_hex(hex));
        ASSERT_FALSE(read) << hex;
        EXPECT_EQ(read.error(), (Error{8, "Decryption disabled: Shared key not derived"}));
    }

    auto init = codec.serialize_message(encrypted(Message(ser::InitMessage{})));
    ASSERT_FALSE(init);
    EXPECT_EQ(init.error(), (Error{6, "init/initresponse cannot be encrypted"}));
    auto init_response = codec.serialize_message(encrypted(Message(ser::InitResponseMessage{})));
    ASSERT_FALSE(init_response);
    EXPECT_EQ(init_response.error(), (Error{6, "init/initresponse cannot be encrypted"}));
}

// A payload that does not decrypt fails with the cipher's error and leaves the key in place.
TEST(V18Encryption, CorruptCiphertext) {
    KeyedPair keyed;
    auto frame = keyed.client.serialize_message(encrypted(Message(ser::RawMessage{{1, 2, 3}})));
    ASSERT_TRUE(frame);
    Bytes truncated(frame->begin(), frame->end() - 1);
    auto refused = keyed.server.deserialize_message(truncated);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 9);
    EXPECT_TRUE(keyed.server.has_shared_key());
    auto fine = keyed.server.deserialize_message(*frame);
    ASSERT_TRUE(fine) << fine.error().message;
    EXPECT_EQ(fine->get<9>().data, (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace tavix::test::v18
