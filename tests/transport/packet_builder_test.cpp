/*
 * Checks how commands are packed into one datagram, through both the stateful PacketBuilder and
 * the stateless create_packet. The builder tests add commands, finalize, then join the gathered
 * pieces and compare them with fixed hex or decode them again. Between those steps they check the
 * size accounting, the reason given for a refused command, and which commands are tracked. A
 * builder takes commands only until it is finalized; reset makes it usable again. The stateless
 * test sizes its buffers with the two compute functions first, because create_packet throws when
 * either is too small.
 */
#include "transport/packet_builder.hpp"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex_bytes.hpp"

namespace tavix::rudp {
namespace {

using tavix::test::from_hex;
using tavix::test::to_hex;

// Leaves header.length and unreliable_seq at their defaults; a test that needs other values sets
// them on the returned command.
RudpCommand command(RudpCommandType type, uint8_t channel, uint8_t flags, uint32_t seq,
                    std::vector<uint8_t> payload = {}) {
    RudpCommandHeader h;
    h.type = type;
    h.channel_id = channel;
    h.flags = flags;
    h.reliable_seq = seq;
    return RudpCommand(h, payload);
}

// Joins the pieces in entry order, which is wire order, so that a test can compare or decode the
// datagram as one contiguous run of bytes.
std::vector<uint8_t> concat(const PacketBuilder::Packet& packet) {
    std::vector<uint8_t> out;
    for (auto piece : packet.entries) {
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

// The built datagram must be byte-exact: headers with recomputed lengths, payloads gathered in
// place, and the CRC over the pieces equal to the one of the contiguous datagram.
TEST(PacketBuilder, FinalizeWritesGoldenDatagram) {
    PacketBuilder builder(1200);
    ASSERT_EQ(builder.add(command(RudpCommandType::Reliable, 1, 1, 7, {0x41, 0x42, 0x43, 0x44}), true),
              PacketBuilder::AddResult::Added);
    auto unrel = command(RudpCommandType::Unreliable, 0, 0, 7, {0x5A});
    unrel.header.unreliable_seq = 9;
    unrel.header.length = 999;  // stale length: the builder writes its own
    ASSERT_EQ(builder.add(unrel, false), PacketBuilder::AddResult::Added);
    ASSERT_EQ(builder.add(command(RudpCommandType::Ping, 255, 1, 3), true), PacketBuilder::AddResult::Added);
    // In order: the datagram header, Reliable (12 + 4 payload), Unreliable (12 + 4 for its extra
    // sequence + 1 payload) and Ping (12), 57 in all.
    EXPECT_EQ(builder.bytes_used(), 12u + 16 + 17 + 12);
    // Counts command headers only: Reliable 12, Unreliable 16, Ping 12. The first 12 is not the
    // datagram header, and the 5 payload bytes are left out.
    EXPECT_EQ(builder.header_bytes(), 12u + 16 + 12);

    const auto packet = builder.finalize(0x0102, 0, 0x0A0B0C0D, 0xDEADBEEF);
    EXPECT_EQ(packet.entry_count, 6u);  // header, 3 command headers, 2 payloads
    EXPECT_EQ(packet.entries.size(), 6u);
    EXPECT_EQ(packet.total_bytes, 57u);
    // Fields are big-endian. Each command's length covers its header and payload: 0x10 = 16, 0x11
    // = 17 in place of the stale 999, and 0x0C = 12. The 03 in the first row is the command count.
    EXPECT_EQ(to_hex(concat(packet)), to_hex(from_hex("0102 00 03 0A0B0C0D DEADBEEF"
                                                      " 06 01 01 04 00000010 00000007 41424344"
                                                      " 07 00 00 04 00000011 00000007 00000009 5A"
                                                      " 05 FF 01 04 0000000C 00000003")));
    // Only commands added with true are tracked, in the order added, so the Unreliable one is
    // absent although it is in the datagram.
    const auto tracked = builder.tracked_commands();
    ASSERT_EQ(tracked.size(), 2u);
    EXPECT_EQ(tracked[0].header.type, RudpCommandType::Reliable);
    EXPECT_EQ(tracked[1].header.type, RudpCommandType::Ping);
}

TEST(PacketBuilder, CrcDatagramMatchesHandComputedCrc) {
    PacketBuilder builder(1200, true);
    EXPECT_EQ(builder.bytes_used(), 16u);
    ASSERT_EQ(builder.add(command(RudpCommandType::Ping, 255, 1, 1), false), PacketBuilder::AddResult::Added);
    const auto packet = builder.finalize(1, 0xCC, 100, 0x12345678);
    const auto bytes = concat(packet);
    // The CRC takes four bytes straight after the challenge 12345678, here 40ebf4d7, which is why
    // the empty builder above already reports 16 bytes instead of 12.
    EXPECT_EQ(to_hex(bytes), "0001cc01000000641234567840ebf4d705ff01040000000c00000001");
    EXPECT_EQ(decode_datagram(bytes).commands.size(), 1u);
}

// A builder kept for reuse must start each datagram as a new one would: nothing left of the
// last datagram's commands, tracking, size or CRC setting.
TEST(PacketBuilder, ResetBuilderMatchesANewOne) {
    // 50 commands of 14 bytes plus the 16-byte header make 716 bytes, so all of them fit and leave
    // plenty of state for reset to clear.
    PacketBuilder reused(1200, true);
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(
            reused.add(command(RudpCommandType::Reliable, 0, 1, static_cast<uint32_t>(i), {1, 2}), true),
            PacketBuilder::AddResult::Added);
    }
    (void)reused.finalize(9, 0xCC, 1, 2);
    // Both settings change here, so a capacity or CRC choice kept from the constructor would show
    // in the checks below.
    reused.reset(200, false);
    EXPECT_TRUE(reused.empty());
    EXPECT_FALSE(reused.finalized());
    EXPECT_EQ(reused.bytes_used(), 12u);
    EXPECT_EQ(reused.capacity(), 200u);
    EXPECT_TRUE(reused.tracked_commands().empty());

    PacketBuilder fresh(200, false);
    for (PacketBuilder* b : {&reused, &fresh}) {
        ASSERT_EQ(b->add(command(RudpCommandType::Unreliable, 0, 0, 7, {0x5A}), false),
                  PacketBuilder::AddResult::Added);
        ASSERT_EQ(b->add(command(RudpCommandType::Ping, 255, 1, 3), true), PacketBuilder::AddResult::Added);
        // Needs 12 + 12 + 200 = 224 bytes against a capacity of 200. The refusal must leave the
        // builder as it was, since both are finalized afterwards with the two commands already
        // added.
        ASSERT_EQ(b->add(command(RudpCommandType::Reliable, 1, 1, 8, std::vector<uint8_t>(200, 1)), true),
                  PacketBuilder::AddResult::NeverFits);
    }
    EXPECT_EQ(to_hex(concat(reused.finalize(1, 0, 5, 6))), to_hex(concat(fresh.finalize(1, 0, 5, 6))));
    // Only the Ping counts: the refused Reliable command was also passed with true, but a command
    // that was not added must not be tracked.
    EXPECT_EQ(reused.tracked_commands().size(), 1u);
}

TEST(PacketBuilder, AddResults) {
    {
        // 99 commands fit; the 100th is refused as "full" even with room left.
        PacketBuilder builder(100000);
        for (int i = 0; i < 99; ++i) {
            ASSERT_EQ(builder.add(command(RudpCommandType::Ping, 255, 1, i), false),
                      PacketBuilder::AddResult::Added);
        }
        // The 99 pings use just 12 + 99 * 12 = 1200 of the 100000 bytes, so this refusal can come
        // only from the command limit.
        EXPECT_EQ(builder.add(command(RudpCommandType::Ping, 255, 1, 99), false),
                  PacketBuilder::AddResult::Full);
        EXPECT_EQ(builder.command_count(), 99u);
        const auto packet = builder.finalize(0, 0, 0, 0);
        EXPECT_EQ(decode_datagram(concat(packet)).commands.size(), 99u);
    }
    {
        PacketBuilder builder(100);
        // 12 + 12 + 77 = 101 > 100: larger than any datagram of this capacity.
        EXPECT_EQ(builder.add(command(RudpCommandType::Reliable, 0, 1, 1, std::vector<uint8_t>(77)), false),
                  PacketBuilder::AddResult::NeverFits);
        // 12 + 12 + 76 = 100 fills the capacity exactly, which is allowed. It also shows that the
        // refused command before it used up no room.
        ASSERT_EQ(builder.add(command(RudpCommandType::Reliable, 0, 1, 1, std::vector<uint8_t>(76)), false),
                  PacketBuilder::AddResult::Added);
        EXPECT_EQ(builder.bytes_used(), 100u);
        // A ping would fit an empty datagram of this capacity (12 + 12 = 24), so the answer is
        // NoRoom, not NeverFits: the same command can go in the next datagram.
        EXPECT_EQ(builder.add(command(RudpCommandType::Ping, 255, 1, 2), false),
                  PacketBuilder::AddResult::NoRoom);
    }
    {
        // The CRC header takes room too.
        PacketBuilder builder(100, true);
        // 16 + 12 + 73 = 101 is one byte too many; with the 12-byte header the same command would
        // take 97 and fit.
        EXPECT_EQ(builder.add(command(RudpCommandType::Reliable, 0, 1, 1, std::vector<uint8_t>(73)), false),
                  PacketBuilder::AddResult::NeverFits);
    }
    {
        // A capacity below the datagram header can hold nothing, and must not wrap around.
        PacketBuilder builder(8);
        EXPECT_EQ(builder.add(command(RudpCommandType::Ping, 255, 1, 1), false),
                  PacketBuilder::AddResult::NeverFits);
    }
}

TEST(PacketBuilder, FinalizedBuilderRefusesMore) {
    // Finalizing without any command is accepted; it is the second finalize, or an add after the
    // first, that throws.
    PacketBuilder builder(1200);
    (void)builder.finalize(0, 0, 0, 0);
    // The inner catch checks the message and then rethrows, because EXPECT_THROW must still see
    // the exception to check its type.
    EXPECT_THROW(
        {
            try {
                builder.add(command(RudpCommandType::Ping, 255, 1, 1), false);
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "packet already finalized");
                throw;
            }
        },
        std::logic_error);
    EXPECT_THROW(builder.finalize(0, 0, 0, 0), std::logic_error);
}

TEST(PacketBuilder, TrackedCommandsAppend) {
    PacketBuilder builder(1200);
    builder.add(command(RudpCommandType::Reliable, 0, 1, 1, {1}), true);
    builder.add(command(RudpCommandType::Unreliable, 0, 0, 1, {2}), false);
    builder.add(command(RudpCommandType::Reliable, 0, 1, 2, {3}), true);
    // Starts with one element to show that tracked commands are appended after existing contents:
    // 1 + 2 tracked = 3, with the new ones at indexes 1 and 2.
    std::vector<RudpCommand> out(1);
    builder.tracked_commands(out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1].header.reliable_seq, 1u);
    EXPECT_EQ(out[2].header.reliable_seq, 2u);
    EXPECT_EQ(out[2].payload()[0], 3);
}

TEST(StatelessEncoder, CreatePacketChecksSpansAndMatchesBuilder) {
    std::vector<RudpCommand> commands = {command(RudpCommandType::Reliable, 1, 1, 7, {0x41, 0x42}),
                                         command(RudpCommandType::Disconnect, 255, 1, 8)};
    RudpDatagramHeader header;
    header.peer_id = 9;
    header.flags = 0xCC;
    header.sent_time = 1;
    header.challenge = 2;
    // One piece for the datagram header, two for Reliable (header and payload) and one for
    // Disconnect, whose empty payload gets no piece.
    EXPECT_EQ(compute_fragment_count(commands), 4u);
    // The flags value 0xCC selects the 16-byte CRC header, so the flags must be set before the
    // size is computed.
    EXPECT_EQ(compute_headers_size(header, commands), 16u + 12 + 12);

    std::vector<std::span<const uint8_t>> fragments(4);
    std::vector<uint8_t> headers(40);
    // The result is the number of header bytes written, not the datagram size, which is 42 with
    // the two payload bytes.
    EXPECT_EQ(create_packet(header, commands, fragments, headers), 40u);
    std::vector<uint8_t> bytes;
    for (auto f : fragments) {
        bytes.insert(bytes.end(), f.begin(), f.end());
    }
    const auto d = decode_datagram(bytes);  // CRC verified by the decoder
    EXPECT_EQ(d.header.peer_id, 9);
    ASSERT_EQ(d.commands.size(), 2u);
    EXPECT_EQ(d.commands[1].header.type, RudpCommandType::Disconnect);

    // One span short of the required 4, while the headers buffer is still large enough, so only
    // the fragments check can throw.
    std::vector<std::span<const uint8_t>> too_few(3);
    try {
        create_packet(header, commands, too_few, headers);
        // Reached only if nothing was thrown; without it a missing check would let the test pass.
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(),
                     "create_packet: API abuse: fragments span size must not be smaller than result of "
                     "compute_fragment_count(commands)");
    }
    // One byte short of the required 40, now with enough fragments, so the headers check is the
    // one that throws.
    std::vector<uint8_t> short_headers(39);
    try {
        create_packet(header, commands, fragments, short_headers);
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(),
                     "create_packet: API abuse: headers span size must not be smaller than result of "
                     "compute_headers_size(header, commands)");
    }
}

}  // namespace
}  // namespace tavix::rudp
