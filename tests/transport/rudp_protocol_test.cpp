/*
 * Tests the byte format of RUDP datagrams and commands by decoding hex literals laid out by hand
 * and comparing the result with expected headers, payloads and error texts. Single commands go
 * through decode_command and back through create_command_header, so both directions are held to
 * the same bytes. Whole datagrams go through decode_datagram, which throws on bad input, and
 * through decode_datagram_into, which returns an error text and refills a caller's record. The
 * remaining tests pin the CRC variant, the payload and ACK builders, and the writers that refuse
 * to run past their buffer.
 */
#include "transport/rudp_protocol.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex_bytes.hpp"

namespace tavix::rudp {
namespace {

using tavix::test::from_hex;
using tavix::test::to_hex;

// Leaves header_byte3 and the type-specific fields at their defaults, so a case that needs other
// values sets them on the returned header. The golden bytes rely on the default header_byte3 of 4,
// which is the fourth byte of most rows.
RudpCommandHeader hdr(RudpCommandType type, uint8_t channel, uint8_t flags, uint32_t length,
                      uint32_t reliable_seq) {
    RudpCommandHeader h;
    h.type = type;
    h.channel_id = channel;
    h.flags = flags;
    h.length = length;
    h.reliable_seq = reliable_seq;
    return h;
}

// The payload is compared as text with to_hex output, so it has to be lowercase and without
// separators, unlike the wire string. The wire string must hold exactly as many bytes as its
// length field states, because its size is the expected offset after decoding.
struct CommandCase {
    const char* name;
    const char* wire;  // one command, written from the layout tables
    RudpCommandHeader expected;
    const char* payload;
};

// The local header h is changed and pushed several times. Each push stores a copy, so later edits
// do not reach earlier rows, but the order of the statements decides which field values a row
// carries.
std::vector<CommandCase> command_cases() {
    std::vector<CommandCase> cases;
    auto h = hdr(RudpCommandType::Ack, 2, 0, 20, 0);
    h.acked_seq = 5;
    h.acked_sent_time = 0x1234;
    cases.push_back({"Ack", "01 02 00 04 | 00000014 | 00000000 | 00000005 | 00001234", h, ""});
    // Only the type changes here; the acknowledged sequence and time stay from the Ack row, since
    // both types share the 20-byte layout.
    h.type = RudpCommandType::AckUnsequenced;
    cases.push_back({"AckUnsequenced", "10 02 00 04 | 00000014 | 00000000 | 00000005 | 00001234", h, ""});
    // Length 0x2C is 44: a 12-byte header plus 32 bytes of parameters. Those parameters are plain
    // payload to the command decoder and are not split into header fields.
    cases.push_back({"Connect",
                     "02 FF 01 04 | 0000002C | 00000001 |"
                     " 000004B0 00008000 00000002 00000000 00000000 00001388 00000002 00000002",
                     hdr(RudpCommandType::Connect, 255, 1, 44, 1),
                     "000004b000008000000000020000000000000000000013880000000200000002"});
    cases.push_back({"VerifyConnect",
                     "03 FF 01 04 | 0000002C | 00000001 | 0007 000000000000000000000000000000"
                     "000000000000000000000000000000",
                     hdr(RudpCommandType::VerifyConnect, 255, 1, 44, 1),
                     "0007000000000000000000000000000000000000000000000000000000000000"});
    cases.push_back({"Disconnect", "04 FF 01 04 | 0000000C | 00000002",
                     hdr(RudpCommandType::Disconnect, 255, 1, 12, 2), ""});
    cases.push_back(
        {"Ping", "05 FF 01 04 | 0000000C | 00000003", hdr(RudpCommandType::Ping, 255, 1, 12, 3), ""});
    cases.push_back({"Reliable", "06 01 01 04 | 00000010 | 00000007 | 41424344",
                     hdr(RudpCommandType::Reliable, 1, 1, 16, 7), "41424344"});
    // Building a new header drops the ACK fields left in h, which would otherwise end up in the
    // expected value. Length 17 is the 16-byte header plus one payload byte.
    h = hdr(RudpCommandType::Unreliable, 0, 0, 17, 7);
    h.unreliable_seq = 9;
    cases.push_back({"Unreliable", "07 00 00 04 | 00000011 | 00000007 | 00000009 | 5A", h, "5a"});
    // Length 34 is the 32-byte fragment header plus two payload bytes. Total length 0x0104 and
    // offset 0x0102 differ in their low byte, so swapping the two fields would be noticed.
    h = hdr(RudpCommandType::Fragment, 3, 1, 34, 8);
    h.fragment_start_seq = 8;
    h.fragment_count = 2;
    h.fragment_number = 1;
    h.fragment_total_length = 0x0104;
    h.fragment_offset = 0x0102;
    cases.push_back(
        {"Fragment",
         "08 03 01 04 | 00000022 | 00000008 | 00000008 00000002 00000001 00000104 00000102 | 6869", h,
         "6869"});
    // Keeps the five fragment fields from the row above. Length 32 equals the header size, which
    // covers a fragment header with an empty payload.
    h.type = RudpCommandType::ReliableUnsequencedFragment;
    h.flags = 3;
    h.length = 32;
    cases.push_back({"ReliableUnsequencedFragment",
                     "0F 03 03 04 | 00000020 | 00000008 | 00000008 00000002 00000001 00000104 00000102", h,
                     ""});
    h = hdr(RudpCommandType::Unsequenced, 0, 2, 16, 0);
    h.unsequenced_group = 3;
    cases.push_back({"Unsequenced", "0B 00 02 04 | 00000010 | 00000000 | 00000003", h, ""});
    cases.push_back({"ReliableUnsequenced", "0E 00 03 04 | 0000000D | 00000004 | 01",
                     hdr(RudpCommandType::ReliableUnsequenced, 0, 3, 13, 4), "01"});
    // Types without a name keep a 12-byte header; everything after it is payload.
    auto unknown = hdr(static_cast<RudpCommandType>(9), 0, 0, 14, 0);
    // A value other than the default 4 shows that this byte is taken from the wire and written
    // back, not assumed.
    unknown.header_byte3 = 0x77;
    cases.push_back({"Type9", "09 00 00 77 | 0000000E | 00000000 | AABB", unknown, "aabb"});
    cases.push_back({"Type0", "00 00 00 04 | 0000000C | 00000000",
                     hdr(static_cast<RudpCommandType>(0), 0, 0, 12, 0), ""});
    cases.push_back({"Type200", "C8 00 00 04 | 0000000D | 00000000 | 55",
                     hdr(static_cast<RudpCommandType>(200), 0, 0, 13, 0), "55"});
    return cases;
}

// Each command type decodes field by field from bytes laid out by hand, consumes exactly its
// length, and the encoder writes the same header bytes back.
TEST(RudpWire, EveryCommandTypeDecodesAndEncodesGoldenBytes) {
    for (const auto& c : command_cases()) {
        SCOPED_TRACE(c.name);
        const auto wire = from_hex(c.wire);
        // Trailing bytes belong to the next command and must not be swallowed.
        auto padded = wire;
        padded.insert(padded.end(), {0xEE, 0xEE, 0xEE});
        size_t offset = 0;
        // The offset is passed by reference and moves past the decoded command. It must stop at
        // the command's own length, three bytes before the end of the padded buffer.
        const RudpCommand cmd = decode_command(padded, offset);
        EXPECT_EQ(offset, wire.size());
        EXPECT_EQ(cmd.header, c.expected);
        EXPECT_EQ(to_hex(cmd.payload()), c.payload);
        EXPECT_EQ(cmd.wire_size(), wire.size());
        EXPECT_EQ(command_wire_size(cmd), wire.size());

        const auto header_bytes = create_command_header(cmd);
        // Has to hold before the next line, which takes that many bytes from the front of the wire
        // data. A mismatch ends the whole test, so later rows are not run.
        ASSERT_EQ(header_bytes.size(), command_header_size(c.expected.type));
        EXPECT_EQ(to_hex(header_bytes), to_hex(std::span<const uint8_t>(wire).first(header_bytes.size())));
    }
}

TEST(RudpWire, HeaderSizesPerType) {
    // The base header is 12 bytes, and each extra 32-bit field adds four. Types 7 and 11 carry one
    // (16), types 1 and 16 carry two (20), types 8 and 15 carry five (32), and the other listed
    // values stay at 12.
    const std::pair<int, size_t> sizes[] = {
        {0, 12},  {1, 20},  {2, 12},  {3, 12},  {4, 12},  {5, 12},  {6, 12},  {7, 16},  {8, 32},  {9, 12},
        {10, 12}, {11, 16}, {12, 12}, {13, 12}, {14, 12}, {15, 32}, {16, 20}, {17, 12}, {255, 12}};
    for (auto [type, size] : sizes) {
        EXPECT_EQ(command_header_size(static_cast<RudpCommandType>(type)), size) << type;
    }
    EXPECT_EQ(RudpCommandHeader{}.header_byte3, 4);
}

TEST(RudpWire, DatagramWithoutCrc) {
    // The header takes 12 bytes: peer id 2, flags 1, count 1, sent time 4, challenge 4. Commands
    // of 16 and 12 bytes follow, so decoding stops at byte 40 of 42 because the count of 2 is used
    // up.
    const auto wire = from_hex(
        "0102 00 02 | 0A0B0C0D | DEADBEEF |"
        " 06 01 01 04 00000010 00000007 41424344 |"
        " 05 FF 01 04 0000000C 00000008 |"
        " 99 99");  // trailing bytes after the last command are ignored
    const auto d = decode_datagram(wire);
    EXPECT_EQ(d.header.peer_id, 0x0102);
    EXPECT_EQ(d.header.flags, 0);
    EXPECT_EQ(d.header.command_count, 2);
    EXPECT_EQ(d.header.sent_time, 0x0A0B0C0Du);
    EXPECT_EQ(d.header.challenge, 0xDEADBEEFu);
    EXPECT_FALSE(d.header.has_crc);
    ASSERT_EQ(d.commands.size(), 2u);
    EXPECT_EQ(d.commands[0].header.type, RudpCommandType::Reliable);
    EXPECT_EQ(to_hex(d.commands[0].payload()), "41424344");
    EXPECT_EQ(d.commands[1].header.type, RudpCommandType::Ping);
    EXPECT_EQ(d.commands[1].header.reliable_seq, 8u);
}

// The CRC is the complement of the usual CRC-32; a decoder or encoder using the usual one would
// reject every CRC-flagged datagram from real peers.
TEST(RudpWire, CrcVectorsAndCrcDatagram) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    EXPECT_EQ(crc32(abc), 0xCADBBE3Du);
    EXPECT_EQ(~crc32(abc), 0x352441C2u);  // the usual CRC-32 of "abc"

    const auto wire = from_hex("0001 CC 01 | 00000064 | 12345678 | 40EBF4D7 | 05 FF 01 04 0000000C 00000001");
    // The stored CRC is part of the input here, yet the result equals it, because the four CRC
    // bytes count as zero during the calculation. The sender can therefore compute the value
    // before filling in the field.
    EXPECT_EQ(crc32_datagram(wire), 0x40EBF4D7u);
    const auto d = decode_datagram(wire);
    EXPECT_TRUE(d.header.has_crc);
    EXPECT_EQ(d.header.crc, 0x40EBF4D7u);
    ASSERT_EQ(d.commands.size(), 1u);
    EXPECT_EQ(d.commands[0].header.type, RudpCommandType::Ping);

    // Gathered form and zeroed-window form agree with the contiguous one.
    const std::span<const uint8_t> all(wire);
    // The cuts are placed awkwardly on purpose: the CRC field covers bytes 12 to 15, and the cut
    // at 13 leaves one of its bytes in the second piece and three in the third. Zeroing must
    // follow the position in the whole datagram, not in a piece.
    const std::span<const uint8_t> pieces[] = {all.first(5), all.subspan(5, 8), all.subspan(13)};
    EXPECT_EQ(crc32_datagram(std::span<const std::span<const uint8_t>>(pieces)), 0x40EBF4D7u);
    EXPECT_EQ(crc32_zeroed_window(wire, 12, 4), 0x40EBF4D7u);

    // Flags 0xCD is not the CRC flag: 12 bytes suffice and nothing is checked.
    const auto no_crc = decode_datagram(from_hex("0001 CD 00 00000064 12345678"));
    EXPECT_FALSE(no_crc.header.has_crc);
    EXPECT_TRUE(no_crc.commands.empty());
}

// Callers catch ProtocolError for every decode failure, CRC mismatches included.
static_assert(std::is_base_of_v<std::runtime_error, ProtocolError>);
// Since CRCError is also a ProtocolError, a handler for it must stand before the ProtocolError
// handler or it is not reached.
static_assert(std::is_base_of_v<ProtocolError, CRCError>);

// A malformed datagram must end in ProtocolError (CRCError for a bad CRC) with the exact text,
// never in a read past the end or a partially decoded result.
TEST(RudpWire, DecodeErrors) {
    struct Case {
        std::string wire;
        const char* text;
        bool crc_error;
    };
    // Many rows sit one byte short of a limit: 11 bytes for a 12-byte header, 15 for 16 with CRC,
    // an ACK of 0x13 (19) for 20, a fragment of 0x1F (31) for 32. The row with count 0x64 supplies
    // 1200 bytes, enough for 100 minimal commands, so only the count limit can reject it. Length
    // FFFFFFFF catches a bounds check that adds offset and length in 32 bits: 12 + 0xFFFFFFFF
    // wraps to 11 and would appear to fit.
    const Case cases[] = {
        {"", "RUDP: datagram too small", false},
        {"0001 00 00 00000000 000000", "RUDP: datagram too small", false},
        {"0001 CC 00 00000000 00000000", "RUDP: CRC flag but no CRC field", false},
        {"0001 CC 00 00000000 00000000 000000", "RUDP: CRC flag but no CRC field", false},
        {"0001 CC 01 00000064 12345678 40EBF4D6 05 FF 01 04 0000000C 00000001", "RUDP: CRC mismatch", true},
        {"0001 CC 01 00000064 12345678 40EBF4D7 05 FF 01 04 0000000C 00000002", "RUDP: CRC mismatch", true},
        {std::string("0001 00 64 00000000 00000000") + std::string(100 * 24, '0'), "RUDP: Too many commands",
         false},
        {"0001 00 FF 00000000 00000000", "RUDP: Too many commands", false},
        {"0001 00 01 00000000 00000000 05 FF 01 04 0000000C 0000", "RUDP: not enough for command header",
         false},
        // Second command missing: the first, valid one must not be returned either.
        {"0001 00 02 00000000 00000000 05 FF 01 04 0000000C 00000001", "RUDP: not enough for command header",
         false},
        {"0001 00 01 00000000 00000000 05 FF 01 04 0000000B 00000001", "RUDP: invalid command length (<12)",
         false},
        {"0001 00 01 00000000 00000000 05 FF 01 04 00000000 00000001", "RUDP: invalid command length (<12)",
         false},
        {"0001 00 01 00000000 00000000 06 00 01 04 0000000D 00000001",
         "RUDP: command length exceeds datagram size", false},
        {"0001 00 01 00000000 00000000 06 00 01 04 FFFFFFFF 00000001",
         "RUDP: command length exceeds datagram size", false},
        {"0001 00 01 00000000 00000000 01 00 00 04 00000013 00000000 00000000 000000",
         "RUDP: ack missing fields", false},
        {"0001 00 01 00000000 00000000 10 00 00 04 0000000C 00000000", "RUDP: ack missing fields", false},
        {std::string("0001 00 01 00000000 00000000 08 00 01 04 0000001F 00000000") + std::string(19 * 2, '0'),
         "RUDP: fragment missing fields", false},
        {"0001 00 01 00000000 00000000 0F 00 03 04 00000010 00000000 00000000",
         "RUDP: fragment missing fields", false},
        {"0001 00 01 00000000 00000000 07 00 00 04 0000000F 00000000 000000", "RUDP: unreliable missing seq",
         false},
        {"0001 00 01 00000000 00000000 07 00 00 04 0000000C 00000000", "RUDP: unreliable missing seq", false},
        {"0001 00 01 00000000 00000000 0B 00 02 04 0000000C 00000000", "RUDP: unsequenced missing group",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire);
        const auto wire = from_hex(c.wire);
        try {
            (void)decode_datagram(wire);
            // Records a failure without leaving the test, so the non-throwing form below is still
            // checked for this row.
            ADD_FAILURE() << "no error";
        } catch (const CRCError& e) {
            EXPECT_TRUE(c.crc_error);
            EXPECT_STREQ(e.what(), c.text);
        } catch (const ProtocolError& e) {
            EXPECT_FALSE(c.crc_error);
            EXPECT_STREQ(e.what(), c.text);
        }
        // The receive path's form: the same text without an exception, and no command left over
        // from the datagram decoded into the same storage before.
        RudpDatagram reused =
            decode_datagram(from_hex("0001 00 01 00000000 00000000 05 FF 01 04 0000000C 00000001"));
        // Starts as the opposite of the expected value, so the check passes only if the decoder
        // writes the flag in both outcomes, false as well as true.
        bool crc_mismatch = !c.crc_error;
        const char* text = decode_datagram_into(wire, reused, &crc_mismatch);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(crc_mismatch, c.crc_error);
        EXPECT_TRUE(reused.commands.empty());
    }
}

// Decoding one datagram after another into the same record must keep its storage (the receive
// path allocates nothing per datagram) and yield exactly what a fresh decode yields.
TEST(RudpWire, DecodeIntoReusesStorage) {
    const auto three = from_hex(
        "0001 00 03 00000064 12345678 05 FF 01 04 0000000C 00000001 06 00 01 04 00000010 00000002 0A0B0C0D "
        "01 00 00 04 00000014 00000000 00000007 00000033");
    const auto two =
        from_hex("0002 00 02 00000065 87654321 05 FF 01 04 0000000C 00000009 05 FF 01 04 0000000C 0000000A");
    RudpDatagram d;
    // The larger datagram goes first so that the command vector already has room for three
    // entries. Starting with two could force a reallocation later and break the pointer
    // comparison.
    ASSERT_EQ(decode_datagram_into(three, d), nullptr);
    const RudpCommand* storage = d.commands.data();
    // Shrinks, grows and shrinks again. In the two-command datagram a Ping lands in the slot that
    // held a Reliable command with four payload bytes, so a payload left behind would show up
    // against the fresh decode.
    for (const auto& bytes : {two, three, two}) {
        ASSERT_EQ(decode_datagram_into(bytes, d), nullptr);
        EXPECT_EQ(d.commands.data(), storage);
        const RudpDatagram fresh = decode_datagram(bytes);
        EXPECT_EQ(d.header, fresh.header);
        ASSERT_EQ(d.commands.size(), fresh.commands.size());
        for (size_t i = 0; i < fresh.commands.size(); ++i) {
            EXPECT_EQ(d.commands[i].header, fresh.commands[i].header);
            EXPECT_TRUE(std::ranges::equal(d.commands[i].payload(), fresh.commands[i].payload()));
        }
    }
}

TEST(RudpWire, EdgeDatagramsThatDecode) {
    // Count 0 with trailing bytes: no commands.
    EXPECT_TRUE(decode_datagram(from_hex("0001 00 00 00000000 00000000 0102030405")).commands.empty());
    // 99 commands (the maximum) of 12 bytes each.
    std::string many = "FFFF 00 63 00000000 00000000";
    // Count 0x63 is 99, and the datagram is 12 + 99 * 12 = 1200 bytes long. One more command is
    // the rejected case in DecodeErrors.
    for (int i = 0; i < 99; ++i) {
        many += "05FF01040000000C00000000";
    }
    EXPECT_EQ(decode_datagram(from_hex(many)).commands.size(), 99u);
    // A Reliable command of length 12 has no payload at all.
    const auto d = decode_datagram(from_hex("0001 00 01 00000000 00000000 06 00 01 04 0000000C 00000001"));
    ASSERT_EQ(d.commands.size(), 1u);
    EXPECT_TRUE(d.commands[0].payload().empty());
    EXPECT_FALSE(d.commands[0].has_pooled_payload());
}

TEST(RudpWire, ConnectVerifyConnectAndAckHelpers) {
    EXPECT_EQ(to_hex(make_connect_payload(1200, 2)),
              "000004b000008000000000020000000000000000000013880000000200000002");
    EXPECT_EQ(to_hex(make_verify_connect_payload(0x1234)),
              "1234000000000000000000000000000000000000000000000000000000000000");

    // Twelve bytes are enough: the MTU comes from the first word (0x01F4 is 500) and the channel
    // count from the third. With 11 bytes the third word is incomplete, and the result is an empty
    // optional instead of an exception.
    const auto params = read_connect_payload(from_hex("0000 01F4 00008000 00000005"));
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(params->mtu, 500);
    EXPECT_EQ(params->channel_count, 5);
    EXPECT_FALSE(read_connect_payload(from_hex("0000 01F4 00008000 000000")).has_value());

    // An ACK copies channel and header_byte3, acknowledges the sequence and the datagram's time,
    // and is type 16 exactly when the acknowledged command was unsequenced.
    auto acked = hdr(RudpCommandType::ReliableUnsequenced, 3, 3, 13, 41);
    acked.header_byte3 = 9;
    const auto ack_u = make_ack(acked, 0xA1B2C3D4);
    // Flags 3 of the acknowledged command are not copied; the ACK has flags 0, length 0x14 (20)
    // and reliable sequence 0. Sequence 41 appears as 0x29 in the acknowledged field, followed by
    // the time.
    EXPECT_EQ(to_hex(create_command_header(ack_u)), "10030009000000140000000000000029a1b2c3d4");
    const auto ack = make_ack(hdr(RudpCommandType::Reliable, 0, 1, 16, 7), 100);
    EXPECT_EQ(to_hex(create_command_header(ack)), "0100000400000014000000000000000700000064");
    EXPECT_TRUE(ack.payload().empty());
}

TEST(RudpWire, BoundsCheckedWriters) {
    // Five bytes fit the 4-byte and the 1-byte write exactly, so the next single byte is the first
    // one out of range.
    std::vector<uint8_t> out(5);
    size_t pos = 0;
    write_u32_be(out, pos, 0x01020304);
    write_u8(out, pos, 5);
    EXPECT_EQ(to_hex(out), "0102030405");
    EXPECT_EQ(pos, 5u);
    try {
        write_u8(out, pos, 1);
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "write_u8: Data write out of range");
    }
    // Three bytes remain from position 2, one fewer than needed. The writer must check the full
    // width before storing anything, or part of the value would overwrite the buffer.
    pos = 2;
    try {
        write_u32_be(out, pos, 1);
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "write_u32_be: Data write out of range");
    }
    EXPECT_EQ(pos, 2u);  // nothing half-written
    EXPECT_EQ(to_hex(out), "0102030405");
}

}  // namespace
}  // namespace tavix::rudp
