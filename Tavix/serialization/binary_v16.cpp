/*
 * Converts messages to binary frames and back. A frame is a magic byte, a byte holding the message
 * kind with the top bit marking encryption, and a payload that passes through encrypt_payload or
 * decrypt_payload. Writers append to a caller's buffer and readers advance one ByteReader, so
 * fields must be handled in the same order on both sides. Values nest through write_value and
 * write_generic_dictionary on the way out and through deserialize_value and read_data on the way
 * in, with a depth argument checked against kMaxDepth to bound the recursion. Errors travel back
 * as Result values.
 */
#include "serialization/binary_v16.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "serialization/wire_bytes.hpp"

namespace tavix::ser {

namespace {

using Bytes = std::vector<unsigned char>;

// Serves both as the type code of a null value and as the marker for an absent text field. Readers
// take 0x00 as an equivalent, but the writers here use '*' for nulls and absent text.
constexpr uint8_t kNull = '*';
constexpr uint8_t kString = 's';
// Seven fixed bytes followed by the 32-byte application id: 7 + 32 = 39. write_init_body and
// read_init_body both depend on this layout.
constexpr size_t kInitBodyBytes = 39;
constexpr size_t kAppIdBytes = 32;
constexpr const char* kDepthLimit = "value depth limit";

// Writer codes by alternative index 0..22; 23..30 have none.
constexpr char kTypeCodes[] = "*obkilfdsxyyyyyyaz\0DDhc";
// 23 codes plus the terminating zero of the literal. The embedded \0 at index 18 counts as one
// code, so adding or losing a character shifts every later alternative to a wrong code and is
// caught here.
static_assert(sizeof(kTypeCodes) == 24);

// A dynamic side of a dictionary, or a dynamic array element, has no type fixed in the header, so
// each item carries its own type code. Any other header byte fixes the type and the items omit it.
bool is_dynamic(uint8_t type) {
    return type == 0x00 || type == kNull;
}

// Must run before put_u16, which narrows its argument without looking: a count of 65536 would go
// out as 0 and the reader would take the items that follow for other fields. 65535 is the largest
// count accepted.
Result<void> check_u16(size_t count, const char* field) {
    if (count > std::numeric_limits<uint16_t>::max()) {
        return make_error(error_code::malformed, std::string(field) + " too large for u16");
    }
    return {};
}

void put_u16(Bytes& out, size_t v) {
    wire::put_be(out, static_cast<uint16_t>(v));
}

// The length prefix counts bytes, not characters, and the bytes are copied as they are. "ab"
// becomes 00 02 61 62, and an empty string is just 00 00.
Result<void> put_string(Bytes& out, const std::string& s) {
    if (auto r = check_u16(s.size(), "string length"); !r)
        return r;
    put_u16(out, s.size());
    wire::put_bytes(out, s.data(), s.size());
    return {};
}

// Keeps an absent text apart from an empty one: absent is the single byte '*', while an empty
// string is 's' 00 00.
Result<void> put_text_field(Bytes& out, const std::optional<std::string>& text) {
    if (!text) {
        out.push_back(kNull);
        return {};
    }
    out.push_back(kString);
    return put_string(out, *text);
}

// Writes bare elements only. The caller has to put the count and the element code in front,
// because nothing in these bytes tells where the array ends.
template <class T>
void put_elements(Bytes& out, const std::vector<T>& values) {
    for (T v : values)
        wire::put_be(out, v);
}

template <class T>
Result<T> read_number(ByteReader& reader) {
    return wire::read_number<T, wire::Order::big>(reader);
}

Result<std::string> read_string(ByteReader& reader) {
    auto block = wire::read_sized_block<uint16_t, wire::Order::big>(reader);
    if (!block)
        return tl::unexpected(block.error());
    return std::string(block->begin(), block->end());
}

// A typed array's elements, checked against the input as one block before anything is allocated.
template <class T>
Result<std::vector<T>> read_elements(ByteReader& reader, uint16_t count) {
    // The product cannot overflow: with 8-byte elements, the widest used here, the largest count
    // gives 65535 * 8 = 524280 bytes.
    auto span = reader.read_span(size_t(count) * sizeof(T));
    if (!span)
        return tl::unexpected(span.error());
    std::vector<T> values(count);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = wire::get_be<T>(span->data() + i * sizeof(T));
    return values;
}

using wire::make_value;
using wire::reserve_bounded;
using wire::wrap;

void write_init_body(Bytes& out, const InitMessage& m) {
    out.push_back(m.protocol_major);
    out.push_back(m.protocol_minor);
    // The value sits in the upper seven bits and the lowest bit stays 0, so the top bit of init_b2
    // is lost. read_init_body shifts right by one to get it back.
    out.push_back(static_cast<uint8_t>(m.init_b2 << 1));
    // Packs three fields into one byte: the flag in bit 7, the major version in bits 4 to 6 and
    // the minor version in bits 0 to 3. A set flag with version 4.1 gives 0x80 | 0x40 | 0x01 =
    // 0xC1. The masks keep an oversized version, such as major 8 or minor 16, from spilling into
    // the neighbouring field.
    out.push_back(static_cast<uint8_t>((m.init_flag ? 0x80 : 0) | ((m.client_version_major & 0x07) << 4) |
                                       (m.client_version_minor & 0x0F)));
    out.push_back(m.client_version_revision);
    out.push_back(m.client_version_build);
    // A filler byte that read_init_body skips. It keeps the application id at offset 7.
    out.push_back(0);
    // Longer ids are cut to 32 bytes and shorter ones are padded with zeros, so the body length
    // does not depend on the id.
    const size_t id_bytes = std::min(m.app_id.size(), kAppIdBytes);
    wire::put_bytes(out, m.app_id.data(), id_bytes);
    out.insert(out.end(), kAppIdBytes - id_bytes, 0);
}

// Indexes without checks, so the body must hold at least 39 bytes when this is called.
InitMessage read_init_body(std::span<const unsigned char> body) {
    InitMessage m;
    m.protocol_major = body[0];
    m.protocol_minor = body[1];
    m.init_b2 = static_cast<uint8_t>(body[2] >> 1);
    m.init_flag = (body[3] & 0x80) != 0;
    m.client_version_major = static_cast<uint8_t>((body[3] >> 4) & 0x07);
    m.client_version_minor = static_cast<uint8_t>(body[3] & 0x0F);
    m.client_version_revision = body[4];
    m.client_version_build = body[5];
    auto id = body.subspan(7, kAppIdBytes);
    // The id ends at its first zero byte. An id that fills all 32 bytes has no terminator; find
    // then returns the end of the block and the whole block is taken.
    auto end = std::find(id.begin(), id.end(), 0);
    m.app_id.assign(id.begin(), end);
    return m;
}

// Reads the optional text of responses and disconnects: 0x00 or '*' absent, 's' a string.
Result<std::optional<std::string>> read_text_field(ByteReader& reader, const char* invalid_marker) {
    auto marker = reader.read_u8();
    if (!marker)
        return tl::unexpected(marker.error());
    if (*marker == 0x00 || *marker == kNull)
        return std::optional<std::string>{};
    // Any other marker is an error instead of being treated as absent, since there would be no way
    // to know how many bytes belong to it. The caller supplies the message so that responses and
    // disconnects can be told apart.
    if (*marker != kString)
        return make_error(error_code::malformed, invalid_marker);
    auto text = read_string(reader);
    if (!text)
        return tl::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

}  // namespace

// Returns 0 for alternatives without a code. A typed dictionary side never has type 0, as that
// byte means dynamic, so write_generic_dictionary rejects such alternatives by simple comparison.
uint8_t BinaryV16::type_code(size_t alternative_index) {
    return alternative_index < 23 ? static_cast<uint8_t>(kTypeCodes[alternative_index]) : 0;
}

// Writes a u16 count, then a key byte and a coded value per entry. Entries sit one level below the
// dictionary. On an error the bytes appended so far stay in out, so the caller has to discard the
// buffer.
Result<void> BinaryV16::write_parameters(Bytes& out, const Dictionary& dict, int depth) const {
    if (depth > kMaxDepth)
        return make_error(error_code::depth_limit, "depth limit in parameters");
    if (auto r = check_u16(dict.size(), "parameter count"); !r)
        return r;
    put_u16(out, dict.size());
    for (const auto& [key, value] : dict) {
        out.push_back(key);
        if (auto r = serialize_value(out, value, depth + 1); !r)
            return r;
    }
    return {};
}

Result<Dictionary> BinaryV16::read_parameters(ByteReader& reader, int depth) const {
    if (depth > kMaxDepth)
        return make_error(error_code::depth_limit, "depth limit in parameters");
    auto count = read_number<uint16_t>(reader);
    if (!count)
        return tl::unexpected(count.error());
    Dictionary dict;
    // A Dictionary holds at most 256 keys, and every entry takes a key and a type code.
    reserve_bounded(dict, std::min<size_t>(*count, 256), reader, 2);
    for (uint16_t i = 0; i < *count; ++i) {
        auto key = reader.read_u8();
        if (!key)
            return tl::unexpected(key.error());
        // Checked before the type code is read, so an entry that is too deep reports the depth
        // limit even when the input ends right after its key. An empty dictionary at kMaxDepth
        // never gets here and is accepted.
        if (depth == kMaxDepth)
            return make_error(error_code::depth_limit, kDepthLimit);
        auto code = reader.read_u8();
        if (!code)
            return tl::unexpected(code.error());
        auto value = read_data(reader, *code, depth + 1);
        if (!value)
            return tl::unexpected(value.error());
        // Message parameters keep the first occurrence of a key.
        dict.emplace(*key, std::move(*value));
    }
    return dict;
}

Result<std::vector<unsigned char>> BinaryV16::serialize_message(const Message& message) const {
    // The alternative's position in Message is the kind sent on the wire, so reordering the
    // alternatives changes the format.
    const auto kind = static_cast<uint8_t>(message.index());
    Bytes body;
    // Starts out as success, which is why the kinds that cannot fail while filling the body leave
    // it alone.
    Result<void> written;
    // Generic because the ordinary and internal responses are different types with the same
    // layout: opcode, 16-bit return code, optional text, parameters.
    auto write_response = [&](Bytes& out, const auto& m) -> Result<void> {
        out.push_back(m.opcode);
        wire::put_be<int16_t>(out, m.return_code);
        if (auto r = put_text_field(out, m.debug_message); !r)
            return r;
        return write_parameters(out, m.parameters, 0);
    };
    switch (kind) {
        case 0:
            write_init_body(body, message.get<0>());
            break;
        case 1:
            break;
        case 2: {
            const auto& m = message.get<2>();
            body.push_back(m.opcode);
            written = write_parameters(body, m.parameters, 0);
            break;
        }
        case 3:
            written = write_response(body, message.get<3>());
            break;
        case 7:
            written = write_response(body, message.get<7>());
            break;
        case 4: {
            const auto& m = message.get<4>();
            body.push_back(m.code);
            written = write_parameters(body, m.parameters, 0);
            break;
        }
        case 5: {
            const auto& m = message.get<5>();
            wire::put_be<int16_t>(body, m.code);
            written = put_text_field(body, m.message);
            // Parameters are written only after the text succeeded; otherwise their result would
            // overwrite the text's error and a broken body would be sent.
            if (written)
                written = write_parameters(body, m.parameters, 0);
            break;
        }
        case 6: {
            const auto& m = message.get<6>();
            body.push_back(m.opcode);
            written = write_parameters(body, m.parameters, 0);
            break;
        }
        case 8:
            written = serialize_value(body, message.get<8>().value, 0);
            break;
        case 9:
            body = message.get<9>().data;
            break;
    }
    if (!written)
        return tl::unexpected(written.error());

    // Init, init response and disconnect frames always go out in clear.
    const bool encrypted = message.encrypted && kind != 0 && kind != 1 && kind != 5;
    auto payload = encrypt_payload(kind, encrypted, body);
    if (!payload)
        return tl::unexpected(payload.error());
    Bytes frame;
    // Room for the payload and the two header bytes. The payload is measured instead of the body
    // because encryption may change the length.
    frame.reserve(payload->size() + 2);
    frame.push_back(kMagic);
    // The kind uses the low seven bits. An encrypted operation request, kind 2, gives 0x02 | 0x80
    // = 0x82. The local flag is used, not message.encrypted, so the header agrees with what was
    // done to the payload.
    frame.push_back(static_cast<uint8_t>(kind | (encrypted ? 0x80 : 0)));
    frame.insert(frame.end(), payload->begin(), payload->end());
    return frame;
}

Result<Message> BinaryV16::deserialize_message(std::span<const unsigned char> bytes) const {
    // Two bytes are enough for a frame: the header alone, with an empty payload.
    if (bytes.size() < 2)
        return make_error(error_code::packet_too_short, "packet too short");
    if (bytes[0] != kMagic)
        return make_error(error_code::bad_magic, "bad magic");
    const uint8_t kind = bytes[1] & 0x7F;
    const bool encrypted = (bytes[1] & 0x80) != 0;
    // The payload goes to the cipher before the kind is checked.
    auto body = decrypt_payload(kind, encrypted, bytes.subspan(2));
    if (!body)
        return tl::unexpected(body.error());
    // As this comes after decryption, a frame of unknown kind whose payload fails to decrypt
    // reports the decryption error and not this one.
    if (kind > 9)
        return make_error(error_code::unsupported_kind, "unsupported message kind");

    // The reader only views the bytes owned by body, so body must stay in place while fields are
    // read. Kind 9 moves the bytes out, which works because it does not use the reader.
    ByteReader reader{std::span<const unsigned char>(*body)};
    auto fail = [](const Error& e) -> Result<Message> { return tl::unexpected(e); };
    // Leftover bytes make the message malformed, so a payload has to be used up exactly. Kinds 0,
    // 1 and 9 do not come through here: they take their content from the body directly.
    auto finish = [&](auto message, const char* extra_bytes) -> Result<Message> {
        if (reader.remaining() != 0)
            return make_error(error_code::malformed, extra_bytes);
        return Message(std::move(message));
    };
    // The passed message only selects the type. Its fields are filled after opcode and parameters
    // have both been read, and the ordinary and internal requests share this path.
    auto read_request = [&](auto message, const char* extra_bytes) -> Result<Message> {
        auto opcode = reader.read_u8();
        if (!opcode)
            return fail(opcode.error());
        auto params = read_parameters(reader, 0);
        if (!params)
            return fail(params.error());
        message.opcode = *opcode;
        message.parameters = std::move(*params);
        return finish(std::move(message), extra_bytes);
    };
    auto read_response = [&](auto message) -> Result<Message> {
        auto opcode = reader.read_u8();
        if (!opcode)
            return fail(opcode.error());
        auto rc = read_number<int16_t>(reader);
        if (!rc)
            return fail(rc.error());
        auto text = read_text_field(reader, "invalid debug type");
        if (!text)
            return fail(text.error());
        auto params = read_parameters(reader, 0);
        if (!params)
            return fail(params.error());
        message.opcode = *opcode;
        message.return_code = *rc;
        message.debug_message = std::move(*text);
        message.parameters = std::move(*params);
        return finish(std::move(message), "operation response extra bytes");
    };

    // A placeholder for the switch to replace. Kinds above 9 have already been turned away, and
    // each of 0 to 9 has a case that assigns result or returns.
    Result<Message> result = fail(Error{});
    switch (kind) {
        case 0:
            if (bytes.size() != kInitBodyBytes + 2)
                return make_error(error_code::malformed, "init payload must be 39 bytes");
            result = Message(read_init_body(*body));
            break;
        case 1:
            // An empty payload or a single zero byte is accepted. The writer produces the empty
            // form.
            if (body->size() > 1 || (body->size() == 1 && (*body)[0] != 0)) {
                return make_error(error_code::malformed, "initresponse must have no payload");
            }
            result = Message(InitResponseMessage{});
            break;
        case 2:
            result = read_request(OperationRequestMessage{}, "operation extra bytes");
            break;
        case 3:
            result = read_response(OperationResponseMessage{});
            break;
        case 4: {
            auto code = reader.read_u8();
            if (!code)
                return fail(code.error());
            auto params = read_parameters(reader, 0);
            if (!params)
                return fail(params.error());
            result = finish(EventMessage{*code, std::move(*params)}, "event extra bytes");
            break;
        }
        case 5: {
            auto code = read_number<int16_t>(reader);
            if (!code)
                return fail(code.error());
            auto text = read_text_field(reader, "disconnect invalid message type");
            if (!text)
                return fail(text.error());
            auto params = read_parameters(reader, 0);
            if (!params)
                return fail(params.error());
            result = finish(DisconnectMessage{*code, std::move(*text), std::move(*params)},
                            "disconnect extra bytes");
            // A disconnect is reported as clear even when it arrived encrypted.
            if (result)
                result->encrypted = false;
            // Returning here skips the shared assignment after the switch, which would set the
            // encrypted flag again from the frame header.
            return result;
        }
        case 6:
            result = read_request(InternalOperationRequestMessage{}, "operation extra bytes");
            break;
        case 7:
            result = read_response(InternalOperationResponseMessage{});
            break;
        case 8: {
            auto value = deserialize_value(reader, 0);
            if (!value)
                return fail(value.error());
            result = finish(GenericValueMessage{std::move(*value)}, "message extra bytes");
            break;
        }
        case 9:
            result = Message(RawMessage{std::move(*body)});
            break;
    }
    // Records how the frame arrived. This covers kinds 0 and 1 too, although serialize_message
    // sends those in clear whatever their flag says.
    if (result)
        result->encrypted = encrypted;
    return result;
}

Result<void> BinaryV16::serialize_value(Bytes& out, const Value& value, int depth) const {
    return write_value(out, value, depth, true);
}

// Appends one value, preceded by its type code when with_code is true. write_generic_dictionary
// passes false for a side whose type its header has already fixed. As elsewhere, a failure can
// leave partial output in out.
Result<void> BinaryV16::write_value(Bytes& out, const Value& value, int depth, bool with_code) const {
    if (depth > kMaxDepth)
        return make_error(error_code::depth_limit, kDepthLimit);
    const size_t index = value.index();
    // Rejected before anything is appended: these alternatives have no encoding in this format.
    if (index == 18 || (index >= 23 && index <= 29)) {
        return make_error(error_code::malformed, "unsupported variant member for BinaryV16");
    }
    if (index == 30) {
        // Already a complete encoding, type code included.
        const auto& data = value.get<30>().data;
        wire::put_bytes(out, data.data(), data.size());
        return {};
    }
    if (index == 0) {
        if (with_code)
            out.push_back(kNull);
        return {};
    }
    // Has to leave before the type code is pushed below. The called method checks the header first
    // and writes 'D' itself, so falling through would put the code out twice.
    if (index == 20)
        return write_generic_dictionary(out, value.get<20>(), depth, with_code);
    if (with_code)
        out.push_back(type_code(index));

    // Lays out an array as count, element code, elements. With 4-byte ints, {1, 2} becomes 00 02
    // 'i' 00 00 00 01 00 00 00 02, after the 'y' already written. The element code is what
    // separates the alternatives that share 'y'.
    auto typed_array = [&](const auto& values, uint8_t element_code) -> Result<void> {
        if (auto r = check_u16(values.size(), "generic array count"); !r)
            return r;
        put_u16(out, values.size());
        out.push_back(element_code);
        put_elements(out, values);
        return {};
    };

    switch (index) {
        case 1:
            out.push_back(value.get<1>() ? 1 : 0);
            return {};
        case 2:
            out.push_back(value.get<2>());
            return {};
        case 3:
            wire::put_be(out, value.get<3>());
            return {};
        case 4:
            wire::put_be(out, value.get<4>());
            return {};
        case 5:
            wire::put_be(out, value.get<5>());
            return {};
        case 6:
            wire::put_be(out, value.get<6>());
            return {};
        case 7:
            wire::put_be(out, value.get<7>());
            return {};
        case 8:
            return put_string(out, value.get<8>());
        // Byte arrays have a 32-bit length, unlike the 16-bit counts used by the other arrays, and
        // no element code.
        case 9: {
            const auto& bytes = value.get<9>();
            if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
                return make_error(error_code::malformed, "byte[] length too large for u32");
            }
            wire::put_be(out, static_cast<uint32_t>(bytes.size()));
            wire::put_bytes(out, bytes.data(), bytes.size());
            return {};
        }
        // std::vector<bool> packs its bits and hands out proxies, so the elements are written here
        // one byte each: {true, false} becomes 00 02 'o' 01 00.
        case 10: {
            const auto& bits = value.get<10>();
            if (auto r = check_u16(bits.size(), "generic array count"); !r)
                return r;
            put_u16(out, bits.size());
            out.push_back('o');
            for (bool bit : bits)
                out.push_back(bit ? 1 : 0);
            return {};
        }
        case 11:
            return typed_array(value.get<11>(), 'k');
        case 12:
            return typed_array(value.get<12>(), 'i');
        case 13:
            return typed_array(value.get<13>(), 'l');
        case 14:
            return typed_array(value.get<14>(), 'f');
        case 15:
            return typed_array(value.get<15>(), 'd');
        // Strings use their own code 'a', so no element code follows the count. Each string brings
        // its own length.
        case 16: {
            const auto& strings = value.get<16>();
            if (auto r = check_u16(strings.size(), "string[] count"); !r)
                return r;
            put_u16(out, strings.size());
            for (const auto& s : strings) {
                if (auto r = put_string(out, s); !r)
                    return r;
            }
            return {};
        }
        // Elements may differ in type, so each one carries its code and counts as one level
        // deeper.
        case 17: {
            const auto& values = value.get<17>();
            if (auto r = check_u16(values.size(), "object[] count"); !r)
                return r;
            put_u16(out, values.size());
            for (const auto& element : values) {
                if (auto r = write_value(out, element, depth + 1, true); !r)
                    return r;
            }
            return {};
        }
        case 19: {
            const auto& dict = value.get<19>();
            // The key and value types of the 'D' form: byte keys and dynamic values. They belong
            // to the value itself and are written even when with_code is false; read_data
            // recognises this pair and rebuilds a Dictionary instead of a GenericDictionary.
            out.push_back('b');
            out.push_back(0x00);
            if (auto r = check_u16(dict.size(), "dictionary count"); !r)
                return r;
            put_u16(out, dict.size());
            for (const auto& [key, entry] : dict) {
                out.push_back(key);
                if (auto r = write_value(out, entry, depth + 1, true); !r)
                    return r;
            }
            return {};
        }
        case 21: {
            const auto& table = value.get<21>();
            // A null table goes out as an empty one.
            const size_t count = table ? table->size() : 0;
            if (auto r = check_u16(count, "hashtable count"); !r)
                return r;
            put_u16(out, count);
            if (!table)
                return {};
            // The table is held by pointer, so a table that reaches itself through its entries
            // would recurse without end; the growing depth turns that into a depth error. Keys and
            // values both carry their codes.
            for (const auto& [k, v] : *table) {
                if (auto r = write_value(out, k, depth + 1, true); !r)
                    return r;
                if (auto r = write_value(out, v, depth + 1, true); !r)
                    return r;
            }
            return {};
        }
        // The payload is copied without being interpreted. Its length prefix lets a reader step
        // over it without knowing the custom code.
        case 22: {
            const auto& custom = value.get<22>();
            out.push_back(custom.code);
            if (auto r = check_u16(custom.payload.size(), "custom payload length"); !r)
                return r;
            put_u16(out, custom.payload.size());
            wire::put_bytes(out, custom.payload.data(), custom.payload.size());
            return {};
        }
    }
    // Not reached by the alternatives handled above. A new alternative needs a case or a
    // rejection: without one it would leave just a 0x00 type code here and report success, and the
    // reader would see a null.
    return {};
}

// Writes 'D', the two header types, the count and then the pairs in their stored order. With
// header {'s', 'i'}, the single pair "a" to 5 becomes 'D' 's' 'i' 00 01, then 00 01 61 for the key
// and 00 00 00 05 for the value. With a dynamic side, each item on that side would have its code
// in front.
Result<void> BinaryV16::write_generic_dictionary(Bytes& out, const GenericDictionary& dict, int depth,
                                                 bool with_code) const {
    if (auto r = check_u16(dict.pairs.size(), "dictionary count"); !r)
        return r;
    if (dict.header.size() != 2)
        return make_error(error_code::malformed, "v16 generic dictionary header must be 2 bytes");
    const uint8_t key_type = dict.header[0];
    const uint8_t value_type = dict.header[1];
    if (with_code)
        out.push_back('D');
    out.push_back(key_type);
    out.push_back(value_type);
    put_u16(out, dict.pairs.size());
    const bool fixed_key = !is_dynamic(key_type);
    const bool fixed_value = !is_dynamic(value_type);
    for (const auto& [k, v] : dict.pairs) {
        // A null would also fail the type comparison below, as its code '*' is not a fixed type.
        // Testing it first gives the caller a more precise message.
        if (fixed_key && k.index() == 0)
            return make_error(error_code::malformed, "Cannot serialize null key in typed dictionary");
        if (fixed_value && v.index() == 0) {
            return make_error(error_code::malformed, "Cannot serialize null value in typed dictionary");
        }
        // Only the leading code is compared. Arrays of int and of double both have 'y' and may
        // share a typed side, since each array states its element type in its own body.
        if (fixed_key && type_code(k.index()) != key_type) {
            return make_error(error_code::malformed, "Key type mismatch in typed dictionary");
        }
        if (fixed_value && type_code(v.index()) != value_type) {
            return make_error(error_code::malformed, "Value type mismatch in typed dictionary");
        }
        if (auto r = write_value(out, k, depth + 1, !fixed_key); !r)
            return r;
        if (auto r = write_value(out, v, depth + 1, !fixed_value); !r)
            return r;
    }
    return {};
}

Result<Value> BinaryV16::deserialize_value(ByteReader& reader, int depth) const {
    // Tested before the code is read, so too much nesting is reported as such even at the end of
    // the input.
    if (depth > kMaxDepth)
        return make_error(error_code::depth_limit, kDepthLimit);
    auto code = reader.read_u8();
    if (!code)
        return tl::unexpected(code.error());
    return read_data(reader, *code, depth);
}

// Reads the body of a value whose type code is already known, either from deserialize_value or
// from an array or dictionary header. It repeats the depth check because header-typed items arrive
// here directly. Several codes lead to the same alternative, so writing a value that was read need
// not give the same bytes.
Result<Value> BinaryV16::read_data(ByteReader& reader, uint8_t code, int depth) const {
    if (depth > kMaxDepth)
        return make_error(error_code::depth_limit, kDepthLimit);
    auto fail = [](const Error& e) -> Result<Value> { return tl::unexpected(e); };

    // Reads a u16 count and then that many elements through `read_one`.
    auto read_list = [&](auto read_one, size_t count, size_t min_element_bytes) {
        using List = std::vector<typename decltype(read_one())::value_type>;
        List list;
        // The count was read by the caller and comes in as an argument. min_element_bytes is the
        // least an element can occupy: 2 for a string, which has at least its length, and 1 for a
        // value.
        reserve_bounded(list, count, reader, min_element_bytes);
        for (size_t i = 0; i < count; ++i) {
            auto element = read_one();
            if (!element)
                return Result<List>(tl::unexpected(element.error()));
            list.push_back(std::move(*element));
        }
        return Result<List>(std::move(list));
    };
    auto with_code = [&] { return deserialize_value(reader, depth + 1); };

    switch (code) {
        case 0x00:
        case kNull:
            return Value();
        case 'o': {
            auto b = reader.read_u8();
            if (!b)
                return fail(b.error());
            // Only 0 and 1 are accepted, and the boolean array below applies the same rule, so no
            // other byte is silently turned into true.
            if (*b > 1)
                return make_error(error_code::malformed, "boolean not 0/1");
            return make_value<1>(*b == 1);
        }
        case 'b': {
            auto b = reader.read_u8();
            if (!b)
                return fail(b.error());
            return make_value<2>(*b);
        }
        case 'k':
            return wrap<3>(read_number<short>(reader));
        case 'i':
            return wrap<4>(read_number<int>(reader));
        case 'l':
            return wrap<5>(read_number<long long>(reader));
        case 'f':
            return wrap<6>(read_number<float>(reader));
        case 'd':
            return wrap<7>(read_number<double>(reader));
        case 's':
            return wrap<8>(read_string(reader));
        case 'x': {
            auto size = read_number<uint32_t>(reader);
            if (!size)
                return fail(size.error());
            // The claimed length is tested against the input before the copy is made, so a huge
            // length in a short packet fails without a matching allocation.
            auto span = reader.read_span(*size);
            if (!span)
                return fail(span.error());
            return make_value<9>(Bytes(span->begin(), span->end()));
        }
        case 'y': {
            auto count = read_number<uint16_t>(reader);
            if (!count)
                return fail(count.error());
            auto element_code = reader.read_u8();
            if (!element_code)
                return fail(element_code.error());
            // The common element code picks the alternative. Numeric arrays, booleans and strings
            // get typed vectors; the rest become an array of values.
            switch (*element_code) {
                case 'o': {
                    auto span = reader.read_span(*count);
                    if (!span)
                        return fail(span.error());
                    std::vector<bool> bits(*count);
                    for (size_t i = 0; i < bits.size(); ++i) {
                        if ((*span)[i] > 1)
                            return make_error(error_code::malformed, "boolean array element not 0/1");
                        bits[i] = (*span)[i] == 1;
                    }
                    return make_value<10>(std::move(bits));
                }
                case 'k':
                    return wrap<11>(read_elements<short>(reader, *count));
                case 'i':
                    return wrap<12>(read_elements<int>(reader, *count));
                case 'l':
                    return wrap<13>(read_elements<long long>(reader, *count));
                case 'f':
                    return wrap<14>(read_elements<float>(reader, *count));
                case 'd':
                    return wrap<15>(read_elements<double>(reader, *count));
                case 's':
                    return wrap<16>(read_list([&] { return read_string(reader); }, *count, 2));
                case 0x00:
                case kNull:
                    // Each element has its own type code, which gives the same result as code 'z'.
                    return wrap<17>(read_list(with_code, *count, 1));
                // The code appears once and the elements follow without it. For 00 02 'b' 05 06,
                // read_data runs twice with 'b' and yields two byte values, 5 and 6. The code is
                // examined only while reading an element, so a count of 0 gives an empty array
                // whatever the code is.
                default: {
                    const uint8_t c = *element_code;
                    return wrap<17>(read_list([&] { return read_data(reader, c, depth + 1); }, *count, 1));
                }
            }
        }
        // Yields the same alternative as 'y' with element code 's'. write_value sends both back as
        // 'a'.
        case 'a': {
            auto count = read_number<uint16_t>(reader);
            if (!count)
                return fail(count.error());
            return wrap<16>(read_list([&] { return read_string(reader); }, *count, 2));
        }
        case 'z': {
            auto count = read_number<uint16_t>(reader);
            if (!count)
                return fail(count.error());
            return wrap<17>(read_list(with_code, *count, 1));
        }
        case 'D': {
            auto key_type = reader.read_u8();
            if (!key_type)
                return fail(key_type.error());
            auto value_type = reader.read_u8();
            if (!value_type)
                return fail(value_type.error());
            auto count = read_number<uint16_t>(reader);
            if (!count)
                return fail(count.error());
            // Byte keys with dynamic values become a Dictionary. For 'b' 00 00 01 07 'o' 01 the
            // count is 1, the key 7 and the entry true. The count may exceed 256 when keys repeat;
            // the loop still reads every entry so that the reader ends up behind the dictionary.
            if (*key_type == 'b' && is_dynamic(*value_type)) {
                Dictionary dict;
                reserve_bounded(dict, std::min<size_t>(*count, 256), reader, 2);
                for (uint16_t i = 0; i < *count; ++i) {
                    // The key is the fixed 'b' side: a Value one level down like the entry's value.
                    if (depth + 1 > kMaxDepth)
                        return make_error(error_code::depth_limit, kDepthLimit);
                    auto key = reader.read_u8();
                    if (!key)
                        return fail(key.error());
                    auto entry = deserialize_value(reader, depth + 1);
                    if (!entry)
                        return fail(entry.error());
                    // A Dictionary inside a Value keeps the last occurrence of a key.
                    dict[*key] = std::move(*entry);
                }
                return make_value<19>(std::move(dict));
            }
            GenericDictionary dict;
            // The header is kept so that write_generic_dictionary can repeat the same types and
            // decide which items carry codes. The pairs are stored as a sequence, which preserves
            // their order and any duplicate keys.
            dict.header = {*key_type, *value_type};
            auto read_side = [&](uint8_t type) {
                return is_dynamic(type) ? deserialize_value(reader, depth + 1)
                                        : read_data(reader, type, depth + 1);
            };
            reserve_bounded(dict.pairs, *count, reader, 2);
            for (uint16_t i = 0; i < *count; ++i) {
                auto k = read_side(*key_type);
                if (!k)
                    return fail(k.error());
                auto v = read_side(*value_type);
                if (!v)
                    return fail(v.error());
                dict.pairs.emplace_back(std::move(*k), std::move(*v));
            }
            return make_value<20>(std::move(dict));
        }
        case 'h': {
            auto count = read_number<uint16_t>(reader);
            if (!count)
                return fail(count.error());
            auto table = std::make_shared<Hashtable>();
            // Each pair needs at least two type codes, so the remaining bytes limit how many can
            // follow. A count of 65535 with 10 bytes left reserves 5 places, not 65535.
            table->reserve(std::min<size_t>(*count, reader.remaining() / 2));
            for (uint16_t i = 0; i < *count; ++i) {
                auto k = deserialize_value(reader, depth + 1);
                if (!k)
                    return fail(k.error());
                auto v = deserialize_value(reader, depth + 1);
                if (!v)
                    return fail(v.error());
                // The first occurrence of a key wins.
                table->try_emplace(std::move(*k), std::move(*v));
            }
            return make_value<21>(std::move(table));
        }
        // The payload stays as raw bytes together with its code, so custom types need not be known
        // here.
        case 'c': {
            auto custom_code = reader.read_u8();
            if (!custom_code)
                return fail(custom_code.error());
            auto size = read_number<uint16_t>(reader);
            if (!size)
                return fail(size.error());
            auto span = reader.read_span(*size);
            if (!span)
                return fail(span.error());
            return make_value<22>(RawCustomValue{*custom_code, Bytes(span->begin(), span->end())});
        }
        // An int array without an element code. It is accepted on input only: the value becomes
        // the same alternative as 'y' with 'i' and is written in that form.
        case 'n': {
            auto count = read_number<uint16_t>(reader);
            if (!count)
                return fail(count.error());
            return wrap<12>(read_elements<int>(reader, *count));
        }
    }
    // The length of an unknown value cannot be determined, so it cannot be skipped and the whole
    // read fails.
    return make_error(error_code::unknown_type_code, "unknown type code");
}

}  // namespace tavix::ser
