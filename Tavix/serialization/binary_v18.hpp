#pragma once

// Protocol 1.8 client codec: every connection starts with it.
//
// Frame: F3, kind byte (bits 0-6 the message kind, bit 7 encrypted), then the body (or its
// ciphertext). Fixed-width numbers are little-endian; counts and lengths are base-128 varints.
// Every value is one type code byte followed by the payload the code announces; typed
// dictionaries carry a header of type descriptors and then untyped payloads.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "serialization/protocol.hpp"

namespace tavix::ser {

class BinaryV18 : public IProtocol {
  public:
    using Bytes = std::vector<unsigned char>;

    // Deepest nesting of full typed values, payload levels and dictionary descriptors.
    static constexpr int max_depth = 32;
    static constexpr uint32_t max_string_bytes = 32767;

    // One parsed type descriptor of a typed dictionary header.
    struct TypeDesc {
        enum Kind : uint8_t { object = 0, primitive = 1, dictionary = 2, array = 3 };
        uint8_t kind = object;
        uint8_t code = 0;
        uint32_t rank = 0;
        std::shared_ptr<const TypeDesc> key;
        std::shared_ptr<const TypeDesc> value;
        Bytes header;
    };

    struct DictionaryHeader {
        TypeDesc key;
        TypeDesc value;
        Bytes header;
    };

    uint16_t protocol_type() const override { return 0; }
    Result<Bytes> serialize_message(const Message& message) const override;
    Result<Message> deserialize_message(std::span<const unsigned char> frame) const override;
    Result<void> serialize_value(Bytes& out, const Value& value, int depth) const override;
    Result<Value> deserialize_value(ByteReader& reader, int depth) const override;

    // Building blocks, public so that the wire forms can be checked one by one.
    static void write_varuint(Bytes& out, uint64_t v);
    static Result<uint32_t> read_varuint32(ByteReader& reader);
    static Result<uint64_t> read_varuint64(ByteReader& reader);
    static Result<std::string> read_string(ByteReader& reader);
    static Result<std::optional<std::string>> read_string_or_null(ByteReader& reader);
    static Result<void> write_parameters(Bytes& out, const Dictionary& parameters, int depth);
    static Result<Dictionary> read_parameters(ByteReader& reader, int depth);

    // Headers read off the wire are strict (bool keys refused); stored headers about to be written
    // are not. `depth` is that of the dictionary value: each nested descriptor counts one more.
    static Result<DictionaryHeader> parse_dictionary_header(ByteReader& reader, bool strict, int depth);
    static Result<DictionaryHeader> check_dictionary_header(std::span<const unsigned char> header, int depth);
};

}  // namespace tavix::ser
