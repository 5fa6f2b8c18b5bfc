#pragma once

// BinaryV16: the client codec of protocol version 1.6.
//
// Frame:  F3, kind (bits 0-6) | encrypted (bit 7), then the body (or its ciphertext).
// Bodies: big-endian numbers; strings are a u16 length and the bytes; parameter tables are a u16
//         count of (key byte, Value with type code); optional texts are '*' (absent) or 's' string.
// Values: one letter type code, then the data:
//   '*' null  'o' bool  'b' byte  'k' i16  'i' i32  'l' i64  'f' float  'd' double  's' string
//   'x' byte[] (u32 length)  'y' typed array (u16 count, element code, elements without codes)
//   'a' string[]  'z' Value[]  'D' dictionary (key type, value type, u16 count, entries)
//   'h' hashtable  'c' custom (code, u16 length, payload); read only: 0x00 null, 'n' int[]
// Values nest at most 32 deep (depth 0..32).

#include <cstdint>
#include <span>
#include <vector>

#include "serialization/protocol.hpp"

namespace tavix::ser {

class BinaryV16 : public IProtocol {
  public:
    static constexpr uint8_t kMagic = 0xF3;
    static constexpr int kMaxDepth = 32;

    uint16_t protocol_type() const override { return 1; }
    Result<std::vector<unsigned char>> serialize_message(const Message& message) const override;
    Result<Message> deserialize_message(std::span<const unsigned char> bytes) const override;
    Result<void> serialize_value(std::vector<unsigned char>& out, const Value& value,
                                 int depth) const override;
    Result<Value> deserialize_value(ByteReader& reader, int depth) const override;

    // The type code the writer uses for an alternative; 0 where the format has none.
    static uint8_t type_code(size_t alternative_index);

  private:
    Result<void> write_value(std::vector<unsigned char>& out, const Value& value, int depth,
                             bool with_code) const;
    Result<void> write_generic_dictionary(std::vector<unsigned char>& out, const GenericDictionary& dict,
                                          int depth, bool with_code) const;
    Result<Value> read_data(ByteReader& reader, uint8_t code, int depth) const;
    Result<void> write_parameters(std::vector<unsigned char>& out, const Dictionary& dict, int depth) const;
    Result<Dictionary> read_parameters(ByteReader& reader, int depth) const;
};

}  // namespace tavix::ser
