#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ipc.hpp"
#include "serialization/message.hpp"
#include "support/config_sample.hpp"
#include "support/hex_bytes.hpp"
#include "support/ipc_peers.hpp"
#include "tavix/server/pfr_codec.hpp"

namespace {

using server::IPC;
using tavix::ser::EventMessage;
using tavix::ser::Message;
using tavix::ser::Value;
using tavix::test::from_hex;
using tavix::test::to_hex;
using Bytes = std::vector<unsigned char>;
using tavix::test::wait_readable;
using tavix::test::write_all;

template <class F>
std::string error_of(F&& step) {
    try {
        step();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no error";
}

Message event(std::uint8_t code, std::uint8_t key, Value value) {
    EventMessage e;
    e.code = code;
    e.parameters[key] = std::move(value);
    return Message(std::move(e));
}

struct RawMessagePeer : ::testing::Test, tavix::test::RawLinkPeer {};

// Guards against a wrong frame or body layout: both written out by hand, big-endian length then the
// little-endian IPCBinary body.
TEST_F(RawMessagePeer, EventMessageGoesOutAsLengthAndIpcBinaryBody) {
    link.send(event(0, 1, Value(5)));
    const Bytes want = from_hex("0000000e f50400 00 01000000 01 04 05000000");
    Bytes got(want.size() + 1);
    ASSERT_EQ(::read(raw, got.data(), got.size()), static_cast<ssize_t>(want.size()));
    got.resize(want.size());
    EXPECT_EQ(to_hex(got), to_hex(want));
}

// Guards against losing the second of two messages that arrive in one read.
TEST_F(RawMessagePeer, BackToBackMessagesAreYieldedOneByOne) {
    write_all(raw, from_hex("0000000e f50400 00 01000000 01 04 05000000"
                            "00000004 f5080000"));  // an event, then a GenericValueMessage of null
    const auto first = link.receive();
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->index(), 4u);
    EXPECT_EQ(first->get<4>().parameters.get_or_null(1), Value(5));
    const auto second = link.receive();
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->index(), 8u);
    EXPECT_EQ(second->get<8>().value.index(), 0u);
    EXPECT_EQ(link.receive(), std::nullopt);
}

// Guards against a body that does not decode killing the link or taking the next frame with it.
TEST_F(RawMessagePeer, UndecodableBodiesAreDroppedAndTheLinkGoesOn) {
    struct Case {
        const char* frame;
        const char* error;
    };
    const Case cases[] = {
        {"00000000", "Failed to deserialize IPC message: Invalid magic for IPCBinary"},
        {"00000002 f504", "Failed to deserialize IPC message: read_u8 truncated"},
        {"00000003 f50a00", "Failed to deserialize IPC message: Unknown message variant in IPCBinary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        write_all(raw, from_hex(std::string(c.frame) + "00000003 f50100"));
        EXPECT_EQ(error_of([&] { link.receive(); }), c.error);
        EXPECT_TRUE(link.connected());
        const auto next = link.receive();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->index(), 1u);
        EXPECT_TRUE(link.receive_buffer.empty());
    }
}

// Guards against a message the codec refuses being half-queued, which would corrupt the stream.
TEST_F(RawMessagePeer, UnserializableMessageRaisesAndQueuesNothing) {
    Value nested;
    for (int i = 0; i < 70; ++i) {
        nested = Value(std::vector<Value>{std::move(nested)});
    }
    Message deep;
    deep.emplace_generic_value(std::move(nested));
    EXPECT_EQ(error_of([&] { link.send(deep); }), "Failed to serialize IPC message: Nesting too deep");
    EXPECT_TRUE(link.send_buffer.empty());
    EXPECT_TRUE(link.connected());

    IPC unconnected(IPC::invalid_socket);
    EXPECT_EQ(error_of([&] { unconnected.send(deep); }), "Attempted to send message over unconnected IPC!");
    EXPECT_EQ(unconnected.receive(), std::nullopt);
}

// The configuration a parent hands a child: encoded with borrowed strings, sent as a
// GenericValueMessage, decoded by the child into the same record.
TEST(IpcMessages, ChildReceivesTheParentsConfiguration) {
    tavix::test::ParentChildLinks links;
    IPC& parent = links.parent;
    IPC& child = links.child;

    const auto config = tavix::test::full_config_sample();
    const server::pfr_codec::options opts{64, true};
    auto tree = server::pfr_codec::encode(config, opts);
    ASSERT_TRUE(tree.has_value());
    Message message;
    message.emplace_generic_value(std::move(*tree));
    parent.send(message);
    parent.send(event(2, 221, Value("token")));

    std::vector<Message> got;
    for (int round = 0; round < 1000 && got.size() < 2; ++round) {
        parent.flush();
        ASSERT_TRUE(wait_readable(child.socket));
        while (auto m = child.receive()) {
            got.push_back(std::move(*m));
        }
    }
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0].index(), 8u);
    const auto decoded = server::pfr_codec::decode<server::ServerManagerConfig>(got[0].get<8>().value, opts);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().path << ": " << decoded.error().message;
    EXPECT_TRUE(*decoded == config);
    ASSERT_EQ(got[1].index(), 4u);
    EXPECT_EQ(got[1].get<4>().code, 2);
    EXPECT_EQ(got[1].get<4>().parameters.get_or_null(221), Value("token"));
}

}  // namespace
