/*
 * Encodes a message as a magic byte, a kind byte, an encrypted flag and a body, and decodes the
 * same form. The message functions choose the body by kind and use the dictionary, request and
 * response helpers, which call serialize_value or deserialize_value; these recurse into containers
 * and pass a growing depth along. Writers append to one buffer and readers advance one ByteReader,
 * so every field must be read in exactly the order it was written. The first error ends the walk
 * and is returned as a Result. The flag is merely carried along, and the key-exchange methods
 * refuse.
 */
#include "serialization/ipc_binary.hpp"

#include <algorithm>
#include <bit>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "serialization/wire_bytes.hpp"

namespace tavix::ser {

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char* kTooDeep = "Nesting too deep";
constexpr const char* kNoEncryption = "IPCBinary does not support encryption.";

void put_u8(Bytes& out, uint8_t v) {
    out.push_back(v);
}
// Sizes and counts are narrowed to 32 bits here, so callers must pass values below 2^32.
void put_u32(Bytes& out, size_t v) {
    wire::put_le(out, static_cast<uint32_t>(v));
}

// The length comes first so that the reader knows where the run ends: "abc" becomes 03 00 00 00 61
// 62 63.
void put_run(Bytes& out, const void* data, size_t size) {
    put_u32(out, size);
    wire::put_bytes(out, data, size);
}

// The leading byte keeps an absent text apart from an empty one: absent is a single 00, empty is
// 01 followed by a zero length.
void put_optional_text(Bytes& out, const std::optional<std::string>& text) {
    put_u8(out, text ? 1 : 0);
    if (text)
        put_run(out, text->data(), text->size());
}

// Numeric arrays go out as one block of fixed-width little-endian elements.
template <class T>
void put_numbers(Bytes& out, const std::vector<T>& values) {
    put_u32(out, values.size());
    // On a little-endian host the array already has the wire layout in memory, so one copy does.
    // The other branch writes element by element and gives the same bytes.
    if constexpr (std::endian::native == std::endian::little) {
        wire::put_bytes(out, values.data(), values.size() * sizeof(T));
    } else {
        for (T v : values)
            wire::put_le(out, v);
    }
}

template <class T>
Result<T> read_number(ByteReader& reader) {
    return wire::read_number<T, wire::Order::little>(reader);
}

Result<uint32_t> read_u32(ByteReader& reader) {
    return read_number<uint32_t>(reader);
}

Result<std::string> read_string(ByteReader& reader) {
    auto block = wire::read_sized_block<uint32_t, wire::Order::little>(reader);
    if (!block)
        return tl::unexpected(block.error());
    // The characters are copied out, so the string does not depend on the input buffer staying
    // alive.
    return std::string(block->begin(), block->end());
}

Result<Bytes> read_run(ByteReader& reader) {
    auto block = wire::read_sized_block<uint32_t, wire::Order::little>(reader);
    if (!block)
        return tl::unexpected(block.error());
    return Bytes(block->begin(), block->end());
}

Result<std::optional<std::string>> read_optional_text(ByteReader& reader) {
    auto present = reader.read_u8();
    if (!present)
        return tl::unexpected(present.error());
    // Any nonzero byte means a text follows, though the writer only produces 1.
    if (*present == 0)
        return std::optional<std::string>{};
    auto text = read_string(reader);
    if (!text)
        return tl::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

template <class T>
Result<std::vector<T>> read_numbers(ByteReader& reader) {
    auto count = read_u32(reader);
    if (!count)
        return tl::unexpected(count.error());
    // The block size is checked against the input before anything is allocated.
    auto span = reader.read_span(static_cast<size_t>(*count) * sizeof(T));
    if (!span)
        return tl::unexpected(span.error());
    std::vector<T> values(*count);
    if constexpr (std::endian::native == std::endian::little) {
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!values.empty())
            std::memcpy(values.data(), span->data(), span->size());
    } else {
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = wire::get_le<T>(span->data() + i * sizeof(T));
    }
    return values;
}

// The payload stays opaque: the code is kept beside it and nothing here interprets either. The
// smallest form is 5 bytes, one for the code and four for a zero length.
Result<RawCustomValue> read_custom(ByteReader& reader) {
    auto code = reader.read_u8();
    if (!code)
        return tl::unexpected(code.error());
    auto payload = read_run(reader);
    if (!payload)
        return tl::unexpected(payload.error());
    return RawCustomValue{*code, std::move(*payload)};
}

using wire::make_value;
using wire::reserve_bounded;
using wire::wrap;

// Lets the read helpers return their concrete message type; the error, if there is one, passes
// through unchanged.
template <class Kind>
Result<Message> as_message(Result<Kind>&& decoded) {
    if (!decoded)
        return tl::unexpected(decoded.error());
    return Message(std::move(*decoded));
}

}  // namespace

// Serves response messages and the response held inside a Value. The explicit int16_t fixes the
// return code at two bytes whatever type the field has, and read_response must follow the same
// field order.
template <class Response>
Result<void> IPCBinaryProtocol::write_response(Bytes& out, const Response& m, int depth) const {
    put_u8(out, m.opcode);
    wire::put_le<int16_t>(out, m.return_code);
    put_optional_text(out, m.debug_message);
    return write_dictionary(out, m.parameters, depth);
}

// Builds the result by position, so the type's first two fields must be its one-byte code and its
// parameters. That is how EventMessage can be read here although its field is called code, not
// opcode.
template <class Request>
Result<Request> IPCBinaryProtocol::read_request(ByteReader& reader, int depth) const {
    auto opcode = reader.read_u8();
    if (!opcode)
        return tl::unexpected(opcode.error());
    auto params = read_dictionary(reader, depth);
    if (!params)
        return tl::unexpected(params.error());
    return Request{*opcode, std::move(*params)};
}

// Mirror of write_response. The four parts are placed by position, so reordering the fields of a
// response type would break this.
template <class Response>
Result<Response> IPCBinaryProtocol::read_response(ByteReader& reader, int depth) const {
    auto opcode = reader.read_u8();
    if (!opcode)
        return tl::unexpected(opcode.error());
    auto rc = read_number<int16_t>(reader);
    if (!rc)
        return tl::unexpected(rc.error());
    auto text = read_optional_text(reader);
    if (!text)
        return tl::unexpected(text.error());
    auto params = read_dictionary(reader, depth);
    if (!params)
        return tl::unexpected(params.error());
    return Response{*opcode, *rc, std::move(*text), std::move(*params)};
}

// Values are written one level below the given depth, and the limit itself is checked in
// serialize_value. A dictionary holding true under key 1 becomes 01 00 00 00, then key 01, then
// the value as 01 01.
Result<void> IPCBinaryProtocol::write_dictionary(Bytes& out, const Dictionary& dict, int depth) const {
    put_u32(out, dict.size());
    for (const auto& [key, value] : dict) {
        put_u8(out, key);
        if (auto r = serialize_value(out, value, depth + 1); !r)
            return r;
    }
    return {};
}

Result<Dictionary> IPCBinaryProtocol::read_dictionary(ByteReader& reader, int depth) const {
    auto count = read_u32(reader);
    if (!count)
        return tl::unexpected(count.error());
    Dictionary dict;
    // The count is not trusted for an allocation. If it promises more entries than the input
    // holds, the loop ends with the error of the first read that fails.
    for (uint32_t i = 0; i < *count; ++i) {
        auto key = reader.read_u8();
        if (!key)
            return tl::unexpected(key.error());
        auto value = deserialize_value(reader, depth + 1);
        if (!value)
            return tl::unexpected(value.error());
        // The last occurrence of a key wins.
        dict[*key] = std::move(*value);
    }
    return dict;
}

Result<std::vector<unsigned char>> IPCBinaryProtocol::serialize_message(const Message& message) const {
    Bytes out;
    put_u8(out, kMagic);
    // The kind is the position of the message type within Message, so reordering those
    // alternatives changes the format.
    put_u8(out, static_cast<uint8_t>(message.index()));
    put_u8(out, message.encrypted ? 1 : 0);

    auto write_request = [&](const auto& m) {
        put_u8(out, m.opcode);
        return write_dictionary(out, m.parameters, 0);
    };
    // Starts out as success, so the cases whose writes cannot fail leave it untouched.
    Result<void> body;
    switch (message.index()) {
        case 0: {
            const auto& m = message.get<0>();
            // The order must match the fields array in deserialize_message. Each value gets a
            // whole byte and the app id has a length prefix, so nothing is packed or cut to a
            // fixed width here.
            for (uint8_t b : {m.protocol_major, m.protocol_minor, m.init_b2, uint8_t(m.init_flag ? 1 : 0),
                              m.client_version_major, m.client_version_minor, m.client_version_revision,
                              m.client_version_build}) {
                put_u8(out, b);
            }
            put_run(out, m.app_id.data(), m.app_id.size());
            break;
        }
        // This kind has no body: the three header bytes are the whole message.
        case 1:
            break;
        case 2:
            body = write_request(message.get<2>());
            break;
        case 3:
            body = write_response(out, message.get<3>(), 0);
            break;
        case 4: {
            const auto& m = message.get<4>();
            // Spelled out because the lambda above expects a field named opcode. The bytes have
            // the same layout, so read_request can decode them.
            put_u8(out, m.code);
            body = write_dictionary(out, m.parameters, 0);
            break;
        }
        case 5: {
            const auto& m = message.get<5>();
            // The layout of a response without the leading opcode byte.
            wire::put_le<int16_t>(out, m.code);
            put_optional_text(out, m.message);
            body = write_dictionary(out, m.parameters, 0);
            break;
        }
        case 6:
            body = write_request(message.get<6>());
            break;
        case 7:
            body = write_response(out, message.get<7>(), 0);
            break;
        case 8:
            body = serialize_value(out, message.get<8>().value, 0);
            break;
        case 9: {
            const auto& data = message.get<9>().data;
            put_run(out, data.data(), data.size());
            break;
        }
    }
    if (!body)
        return tl::unexpected(body.error());
    return out;
}

Result<Message> IPCBinaryProtocol::deserialize_message(std::span<const unsigned char> bytes) const {
    // The magic is tested before the length, so empty input reports bad_magic, while one or two
    // bytes that start correctly report truncated.
    if (bytes.empty() || bytes[0] != kMagic)
        return make_error(error_code::bad_magic, "Invalid magic for IPCBinary");
    if (bytes.size() < 3)
        return make_error(error_code::truncated, "read_u8 truncated");
    const uint8_t kind = bytes[1];
    // Kinds past 9 are turned away here, so the switch below has a case for every value that
    // remains.
    if (kind > 9)
        return make_error(error_code::unsupported_kind, "Unknown message variant in IPCBinary");
    const bool encrypted = bytes[2] != 0;

    ByteReader reader(bytes.subspan(3));
    auto fail = [](const Error& e) -> Result<Message> { return tl::unexpected(e); };

    // A placeholder that gives result a value to start from; each case either overwrites it or
    // returns early.
    Result<Message> result = fail(Error{});
    switch (kind) {
        case 0: {
            InitMessage m;
            // All eight bytes and the app id are read before any member is set. The positions
            // follow the order in which serialize_message writes them.
            uint8_t fields[8];
            for (uint8_t& field : fields) {
                auto b = reader.read_u8();
                if (!b)
                    return fail(b.error());
                field = *b;
            }
            auto app_id = read_string(reader);
            if (!app_id)
                return fail(app_id.error());
            m.protocol_major = fields[0];
            m.protocol_minor = fields[1];
            m.init_b2 = fields[2];
            m.init_flag = fields[3] != 0;
            m.client_version_major = fields[4];
            m.client_version_minor = fields[5];
            m.client_version_revision = fields[6];
            m.client_version_build = fields[7];
            m.app_id = std::move(*app_id);
            result = Message(std::move(m));
            break;
        }
        case 1:
            result = Message(InitResponseMessage{});
            break;
        case 2:
            result = as_message(read_request<OperationRequestMessage>(reader, 0));
            break;
        case 3:
            result = as_message(read_response<OperationResponseMessage>(reader, 0));
            break;
        case 4:
            // An event has the same shape as a request, one byte and a dictionary, so it shares
            // that reader.
            result = as_message(read_request<EventMessage>(reader, 0));
            break;
        case 5: {
            auto code = read_number<int16_t>(reader);
            if (!code)
                return fail(code.error());
            auto text = read_optional_text(reader);
            if (!text)
                return fail(text.error());
            auto params = read_dictionary(reader, 0);
            if (!params)
                return fail(params.error());
            result = Message(DisconnectMessage{*code, std::move(*text), std::move(*params)});
            break;
        }
        case 6:
            result = as_message(read_request<InternalOperationRequestMessage>(reader, 0));
            break;
        case 7:
            result = as_message(read_response<InternalOperationResponseMessage>(reader, 0));
            break;
        case 8: {
            auto value = deserialize_value(reader, 0);
            if (!value)
                return fail(value.error());
            result = Message(GenericValueMessage{std::move(*value)});
            break;
        }
        case 9: {
            auto data = read_run(reader);
            if (!data)
                return fail(data.error());
            result = Message(RawMessage{std::move(*data)});
            break;
        }
    }
    // Bytes after a complete body are ignored.
    if (result)
        result->encrypted = encrypted;
    return result;
}

// A depth equal to kMaxDepth is still written; one more is an error. By then the enclosing levels
// have already appended bytes, so after a failure out holds a partial encoding that must be
// dropped, as serialize_message does by returning only the error.
Result<void> IPCBinaryProtocol::serialize_value(Bytes& out, const Value& value, int depth) const {
    if (depth > kMaxDepth)
        return make_error(error_code::depth_limit, kTooDeep);
    const size_t index = value.index();
    // The type byte is the position of the alternative within Value. deserialize_value uses the
    // same numbers, so the order of the alternatives is part of the format.
    put_u8(out, static_cast<uint8_t>(index));

    // A u32 count, then every element through `write_one`; the first failure ends the list.
    auto write_list = [&](const auto& list, auto write_one) -> Result<void> {
        put_u32(out, list.size());
        for (const auto& element : list) {
            if (auto r = write_one(element); !r)
                return r;
        }
        return {};
    };
    auto write_values = [&](const std::vector<Value>& values) {
        return write_list(values, [&](const Value& v) { return serialize_value(out, v, depth + 1); });
    };
    // Key, then value, for every pair of a typed dictionary or a table, in the container's order.
    auto write_pairs = [&](const auto& pairs) -> Result<void> {
        for (const auto& [k, v] : pairs) {
            if (auto r = serialize_value(out, k, depth + 1); !r)
                return r;
            if (auto r = serialize_value(out, v, depth + 1); !r)
                return r;
        }
        return {};
    };
    // The header bytes are written as they are, without checking them against the types of the
    // pairs.
    auto write_generic = [&](const GenericDictionary& dict) -> Result<void> {
        put_run(out, dict.header.data(), dict.header.size());
        put_u32(out, dict.pairs.size());
        return write_pairs(dict.pairs);
    };
    auto write_table = [&](const std::shared_ptr<Hashtable>& table) -> Result<void> {
        // A null table writes a reserved count and no pairs, which keeps it apart from an empty
        // table with count 0.
        if (!table) {
            put_u32(out, kNullHashtable);
            return {};
        }
        put_u32(out, table->size());
        return write_pairs(*table);
    };
    auto write_custom = [&](const RawCustomValue& custom) {
        put_u8(out, custom.code);
        put_run(out, custom.payload.data(), custom.payload.size());
    };

    switch (index) {
        case 0:
            return {};
        case 1:
            put_u8(out, value.get<1>() ? 1 : 0);
            return {};
        case 2:
            put_u8(out, value.get<2>());
            return {};
        case 3:
            // In this and the next cases put_le takes the width from the type of the alternative,
            // so they must stay in step with the read_number calls of the reader. With a 4-byte
            // int, the value 5 becomes 04 05 00 00 00, type byte included.
            wire::put_le(out, value.get<3>());
            return {};
        case 4:
            wire::put_le(out, value.get<4>());
            return {};
        case 5:
            wire::put_le(out, value.get<5>());
            return {};
        case 6:
            wire::put_le(out, value.get<6>());
            return {};
        case 7:
            wire::put_le(out, value.get<7>());
            return {};
        case 8: {
            const auto& s = value.get<8>();
            put_run(out, s.data(), s.size());
            return {};
        }
        case 9: {
            const auto& b = value.get<9>();
            put_run(out, b.data(), b.size());
            return {};
        }
        case 10: {
            // Each flag takes a whole byte, so ten flags need 4 + 10 bytes after the type byte.
            // The reader can therefore use the count directly as a byte size.
            const auto& bits = value.get<10>();
            put_u32(out, bits.size());
            for (bool bit : bits)
                put_u8(out, bit ? 1 : 0);
            return {};
        }
        case 11:
            put_numbers(out, value.get<11>());
            return {};
        case 12:
            put_numbers(out, value.get<12>());
            return {};
        case 13:
            put_numbers(out, value.get<13>());
            return {};
        case 14:
            put_numbers(out, value.get<14>());
            return {};
        case 15:
            put_numbers(out, value.get<15>());
            return {};
        case 16: {
            const auto& strings = value.get<16>();
            put_u32(out, strings.size());
            for (const auto& s : strings)
                put_run(out, s.data(), s.size());
            return {};
        }
        case 17:
            return write_values(value.get<17>());
        case 18:
            // Same layout as the plain Value array of case 17; only the type byte tells the two
            // apart.
            return write_values(value.get<18>().elements);
        case 19:
            // Passes depth unchanged because write_dictionary adds the level for its values. They
            // end up at depth + 1, like the elements of a Value array.
            return write_dictionary(out, value.get<19>(), depth);
        case 20:
            return write_generic(value.get<20>());
        case 21:
            return write_table(value.get<21>());
        case 22:
            write_custom(value.get<22>());
            return {};
        case 23: {
            // A message held inside a Value has no magic, kind or flag bytes, just its type byte
            // and its fields.
            const auto& m = value.get<23>();
            put_u8(out, m.code);
            return write_dictionary(out, m.parameters, depth);
        }
        case 24: {
            const auto& m = value.get<24>();
            put_u8(out, m.opcode);
            return write_dictionary(out, m.parameters, depth);
        }
        case 25:
            return write_response(out, value.get<25>(), depth);
        case 26:
            // Each dictionary counts as a level of its own here, so its values are written at
            // depth + 2.
            return write_list(value.get<26>(),
                              [&](const Dictionary& d) { return write_dictionary(out, d, depth + 1); });
        case 27:
            // The pairs of each typed dictionary are written at depth + 1, one level less than in
            // an array of Dictionary. Tables in case 28 count the same way, and so does the
            // reader; a change on one side alone would let one accept nesting that the other
            // refuses.
            return write_list(value.get<27>(), write_generic);
        case 28:
            return write_list(value.get<28>(), write_table);
        case 29:
            return write_list(value.get<29>(), [&](const RawCustomValue& c) -> Result<void> {
                write_custom(c);
                return {};
            });
        case 30: {
            // The ready-made bytes are wrapped with a type byte and a length, not spliced in as a
            // value. They come back as the same opaque block, not decoded.
            const auto& data = value.get<30>().data;
            put_run(out, data.data(), data.size());
            return {};
        }
    }
    return {};
}

// The depth is tested before the first byte is read, so input made of arrays within arrays cannot
// drive the recursion past kMaxDepth.
Result<Value> IPCBinaryProtocol::deserialize_value(ByteReader& reader, int depth) const {
    if (depth > kMaxDepth)
        return make_error(error_code::depth_limit, kTooDeep);
    auto index = reader.read_u8();
    if (!index)
        return tl::unexpected(index.error());
    // 30 is the highest alternative the switch handles; a new one needs this bound raised along
    // with cases in both directions.
    if (*index > 30)
        return make_error(error_code::unknown_type_code, "Unknown type index");
    auto fail = [](const Error& e) -> Result<Value> { return tl::unexpected(e); };

    // Reads `count` key-value pairs and hands each to `store`.
    auto read_pairs = [&](uint32_t count, auto store) -> Result<void> {
        for (uint32_t i = 0; i < count; ++i) {
            auto k = deserialize_value(reader, depth + 1);
            if (!k)
                return tl::unexpected(k.error());
            auto v = deserialize_value(reader, depth + 1);
            if (!v)
                return tl::unexpected(v.error());
            // Runs only once both halves have been read, so a pair cut off in the middle is never
            // stored.
            store(std::move(*k), std::move(*v));
        }
        return {};
    };
    auto read_generic = [&]() -> Result<GenericDictionary> {
        GenericDictionary dict;
        auto header = read_run(reader);
        if (!header)
            return tl::unexpected(header.error());
        dict.header = std::move(*header);
        auto count = read_u32(reader);
        if (!count)
            return tl::unexpected(count.error());
        // The 2 is the least a pair can take in the input: one type byte for an empty key and one
        // for an empty value.
        reserve_bounded(dict.pairs, *count, reader, 2);
        // Typed dictionaries keep every pair, repeated keys included.
        auto read = read_pairs(
            *count, [&](Value k, Value v) { dict.pairs.emplace_back(std::move(k), std::move(v)); });
        if (!read)
            return tl::unexpected(read.error());
        return dict;
    };
    auto read_table = [&]() -> Result<std::shared_ptr<Hashtable>> {
        auto count = read_u32(reader);
        if (!count)
            return tl::unexpected(count.error());
        // The reserved count must be tested before it is used as a number; otherwise a null table
        // would be read as a huge one.
        if (*count == kNullHashtable)
            return std::shared_ptr<Hashtable>{};
        auto table = std::make_shared<Hashtable>();
        // Each pair takes at least two bytes, so with 100 bytes left no more than 50 entries are
        // reserved, even if the count claims billions. A false count then fails in read_pairs
        // instead of allocating.
        table->reserve(std::min<size_t>(*count, reader.remaining() / 2));
        // The first occurrence of a key wins; later repeats are read and dropped.
        auto read =
            read_pairs(*count, [&](Value k, Value v) { table->try_emplace(std::move(k), std::move(v)); });
        if (!read)
            return tl::unexpected(read.error());
        return table;
    };
    // Reads a u32 count and then that many elements through `read_one`.
    auto read_list = [&](auto read_one, size_t min_element_bytes) {
        using List = std::vector<typename decltype(read_one())::value_type>;
        auto count = read_u32(reader);
        if (!count)
            return Result<List>(tl::unexpected(count.error()));
        List list;
        // min_element_bytes is the smallest encoding of one element. It must not be set higher
        // than that, or the estimate of how many elements can still follow would be too low.
        reserve_bounded(list, *count, reader, min_element_bytes);
        for (uint32_t i = 0; i < *count; ++i) {
            auto element = read_one();
            if (!element)
                return Result<List>(tl::unexpected(element.error()));
            list.push_back(std::move(*element));
        }
        return Result<List>(std::move(list));
    };
    // One byte is the least a value takes, namely the type byte of an empty one.
    auto read_values = [&] { return read_list([&] { return deserialize_value(reader, depth + 1); }, 1); };

    switch (*index) {
        case 0:
            return Value();
        case 1: {
            auto b = reader.read_u8();
            if (!b)
                return fail(b.error());
            // Every nonzero byte reads as true, so a 2 is accepted here and would be written back
            // as 1.
            return make_value<1>(*b != 0);
        }
        case 2: {
            auto b = reader.read_u8();
            if (!b)
                return fail(b.error());
            return make_value<2>(*b);
        }
        case 3:
            // The template argument picks the alternative to build. It must equal the case label,
            // which is the type byte that serialize_value wrote.
            return wrap<3>(read_number<short>(reader));
        case 4:
            return wrap<4>(read_number<int>(reader));
        case 5:
            return wrap<5>(read_number<long long>(reader));
        case 6:
            return wrap<6>(read_number<float>(reader));
        case 7:
            return wrap<7>(read_number<double>(reader));
        case 8:
            return wrap<8>(read_string(reader));
        case 9:
            return wrap<9>(read_run(reader));
        case 10: {
            auto count = read_u32(reader);
            if (!count)
                return fail(count.error());
            // With one byte per flag the count is also the byte size, so a count beyond the input
            // fails here before the vector is created.
            auto span = reader.read_span(*count);
            if (!span)
                return fail(span.error());
            std::vector<bool> bits(span->size());
            for (size_t i = 0; i < bits.size(); ++i)
                bits[i] = (*span)[i] != 0;
            return make_value<10>(std::move(bits));
        }
        case 11:
            return wrap<11>(read_numbers<short>(reader));
        case 12:
            return wrap<12>(read_numbers<int>(reader));
        case 13:
            return wrap<13>(read_numbers<long long>(reader));
        case 14:
            return wrap<14>(read_numbers<float>(reader));
        case 15:
            return wrap<15>(read_numbers<double>(reader));
        case 16:
            // An empty string still takes the 4 bytes of its length.
            return wrap<16>(read_list([&] { return read_string(reader); }, 4));
        case 17:
            return wrap<17>(read_values());
        case 18: {
            auto values = read_values();
            if (!values)
                return fail(values.error());
            // Handled apart from case 17 because the list has to be put into a JaggedArray before
            // it becomes a Value.
            return make_value<18>(JaggedArray{std::move(*values)});
        }
        case 19:
            // As in the writer, depth goes in unchanged and read_dictionary adds the level for its
            // values.
            return wrap<19>(read_dictionary(reader, depth));
        case 20:
            return wrap<20>(read_generic());
        case 21:
            return wrap<21>(read_table());
        case 22:
            return wrap<22>(read_custom(reader));
        case 23:
            return wrap<23>(read_request<EventMessage>(reader, depth));
        case 24:
            return wrap<24>(read_request<OperationRequestMessage>(reader, depth));
        case 25:
            return wrap<25>(read_response<OperationResponseMessage>(reader, depth));
        case 26:
            // 4 bytes is the count of an empty dictionary. The extra level matches the writer's
            // case 26.
            return wrap<26>(read_list([&] { return read_dictionary(reader, depth + 1); }, 4));
        case 27:
            // 8 bytes is the least for a typed dictionary: a zero header length and a zero pair
            // count.
            return wrap<27>(read_list(read_generic, 8));
        case 28:
            // An empty table and a null one both take just the 4 bytes of the count.
            return wrap<28>(read_list(read_table, 4));
        case 29:
            // One byte of code and four of length make 5 for an entry with no payload.
            return wrap<29>(read_list([&] { return read_custom(reader); }, 5));
        case 30: {
            auto data = read_run(reader);
            if (!data)
                return fail(data.error());
            // The bytes are stored undecoded, so an error in their content does not show up here.
            return make_value<30>(PreSerializedValue{std::move(*data)});
        }
    }
    return fail(Error{error_code::unknown_type_code, "Unknown type index"});
}

// This codec has no key exchange, so all three methods return the same error at once, with no
// state touched and no argument looked at. A caller must treat that as a refusal, not as a failed
// exchange, which has a code of its own.
Result<std::vector<unsigned char>> IPCBinaryProtocol::make_key_exchange_request() {
    return make_error(error_code::unsupported_kind, kNoEncryption);
}

Result<void> IPCBinaryProtocol::handle_key_exchange_response(const InternalOperationResponseMessage&) {
    return make_error(error_code::unsupported_kind, kNoEncryption);
}

Result<InternalOperationResponseMessage> IPCBinaryProtocol::handle_key_exchange_request(
    const InternalOperationRequestMessage&) {
    return make_error(error_code::unsupported_kind, kNoEncryption);
}

}  // namespace tavix::ser
