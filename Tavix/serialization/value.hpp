#pragma once

// The dynamic value of the server: operation parameters, properties, event payloads and the child
// configuration tree are all Values. The alternative index is a wire format (the IPC codec writes
// it as the type byte, the client codecs choose their type code by it): never reorder the list.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tavix/flat_map.hpp"
#include "tavix/ref_variant.hpp"

namespace tavix::ser {

class Value;
struct ValueHash;

// Unordered Value-to-Value map for room and player properties; Values share it by pointer.
using Hashtable = std::unordered_map<Value, Value, ValueHash>;

// Sorted map from a one-byte key (compared unsigned) to a Value: the parameters of every message.
struct Dictionary : flat_map<unsigned char, Value> {
    using flat_map::flat_map;

    // The Value under key, or the shared null for an absent key (indistinguishable from a stored
    // null; callers that care iterate instead).
    const Value& get_or_null(unsigned char key) const;
};

// An array of Values that the client codecs write under a type code of their own.
struct JaggedArray {
    std::vector<Value> elements;
};

// Typed dictionary: the codec's type descriptor bytes and (key, value) pairs in stored order.
struct GenericDictionary {
    std::vector<unsigned char> header;
    std::vector<std::pair<Value, Value>> pairs;
};

struct RawCustomValue {
    uint8_t code = 0;
    std::vector<unsigned char> payload;
};

// Bytes already encoded by a codec, written out unchanged.
struct PreSerializedValue {
    std::vector<unsigned char> data;
};

// The three message kinds that can also travel inside a Value (the others are in message.hpp).
struct EventMessage {
    uint8_t code = 0;
    Dictionary parameters;
};

struct OperationRequestMessage {
    uint8_t opcode = 0;
    Dictionary parameters;
};

struct OperationResponseMessage {
    uint8_t opcode = 0;
    int16_t return_code = 0;
    std::optional<std::string> debug_message;
    Dictionary parameters;
};

bool operator==(const JaggedArray& a, const JaggedArray& b);
bool operator==(const GenericDictionary& a, const GenericDictionary& b);
bool operator==(const RawCustomValue& a, const RawCustomValue& b);
bool operator==(const PreSerializedValue& a, const PreSerializedValue& b);
bool operator==(const EventMessage& a, const EventMessage& b);
bool operator==(const OperationRequestMessage& a, const OperationRequestMessage& b);
bool operator==(const OperationResponseMessage& a, const OperationResponseMessage& b);

using ValueBase = ref_variant<Value,
                              std::monostate,                           // 0 null
                              bool,                                     // 1
                              unsigned char,                            // 2 byte
                              short,                                    // 3
                              int,                                      // 4
                              long long,                                // 5
                              float,                                    // 6
                              double,                                   // 7
                              std::string,                              // 8
                              std::vector<unsigned char>,               // 9
                              std::vector<bool>,                        // 10
                              std::vector<short>,                       // 11
                              std::vector<int>,                         // 12
                              std::vector<long long>,                   // 13
                              std::vector<float>,                       // 14
                              std::vector<double>,                      // 15
                              std::vector<std::string>,                 // 16
                              std::vector<Value>,                       // 17 object array
                              JaggedArray,                              // 18
                              Dictionary,                               // 19
                              GenericDictionary,                        // 20
                              std::shared_ptr<Hashtable>,               // 21 may be null
                              RawCustomValue,                           // 22
                              EventMessage,                             // 23
                              OperationRequestMessage,                  // 24
                              OperationResponseMessage,                 // 25
                              std::vector<Dictionary>,                  // 26
                              std::vector<GenericDictionary>,           // 27
                              std::vector<std::shared_ptr<Hashtable>>,  // 28 elements may be null
                              std::vector<RawCustomValue>,              // 29
                              PreSerializedValue>;                      // 30

class Value : public ValueBase {
  public:
    using ValueBase::ValueBase;
    using ValueBase::operator=;

    // Text literals become owning strings (alternative 8).
    Value(const char* text) : ValueBase(std::string(text)) {}
    Value(std::nullptr_t) = delete;
    // int64_t is long here, not the long long of alternative 5; same width, so take it as that.
    // Only an exact long: other integer types must not drift into alternative 5 by conversion.
    template <class T>
    requires std::is_same_v<T, long> Value(T number) : ValueBase(static_cast<long long>(number)) {}

    std::string& assign_string(std::string text) { return emplace<8>(std::move(text)); }
    std::vector<std::string>& assign_string_array(std::vector<std::string> texts) {
        return emplace<16>(std::move(texts));
    }
};

// Alternative indexes by name, for code that switches on Value::index().
namespace value_index {
inline constexpr std::size_t null = 0;
inline constexpr std::size_t boolean = 1;
inline constexpr std::size_t byte = 2;
inline constexpr std::size_t int16 = 3;
inline constexpr std::size_t int32 = 4;
inline constexpr std::size_t int64 = 5;
inline constexpr std::size_t float32 = 6;
inline constexpr std::size_t float64 = 7;
inline constexpr std::size_t string = 8;
inline constexpr std::size_t byte_array = 9;
inline constexpr std::size_t bool_array = 10;
inline constexpr std::size_t int16_array = 11;
inline constexpr std::size_t int32_array = 12;
inline constexpr std::size_t int64_array = 13;
inline constexpr std::size_t float32_array = 14;
inline constexpr std::size_t float64_array = 15;
inline constexpr std::size_t string_array = 16;
inline constexpr std::size_t value_array = 17;
inline constexpr std::size_t jagged_array = 18;
inline constexpr std::size_t dictionary = 19;
inline constexpr std::size_t generic_dictionary = 20;
inline constexpr std::size_t hashtable = 21;
inline constexpr std::size_t custom = 22;
inline constexpr std::size_t event = 23;
inline constexpr std::size_t operation_request = 24;
inline constexpr std::size_t operation_response = 25;
inline constexpr std::size_t dictionary_array = 26;
inline constexpr std::size_t generic_dictionary_array = 27;
inline constexpr std::size_t hashtable_array = 28;
inline constexpr std::size_t custom_array = 29;
inline constexpr std::size_t pre_serialized = 30;
inline constexpr std::size_t count = 31;
}  // namespace value_index

static_assert(Value::alternative_count == value_index::count);

// Equal only with the same alternative index and equal contents; floats compare by bit pattern,
// arrays of Hashtables by table identity. Owning and referencing Values compare alike.
bool operator==(const Value& a, const Value& b);

// Agrees with operator==: equal Values hash equally.
struct ValueHash {
    std::size_t operator()(const Value& value) const noexcept;
};

// The shared read-only null that Dictionary::get_or_null returns for absent keys.
extern const Value null_value;

// Hash building blocks (64-bit, wrapping).
inline uint64_t hash_combine(uint64_t seed, uint64_t value) noexcept {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
uint64_t fnv1a64(const unsigned char* data, std::size_t size) noexcept;
uint64_t hash_dictionary(const Dictionary& dict) noexcept;
uint64_t hash_generic_dictionary(const GenericDictionary& dict) noexcept;
uint64_t hash_table(const std::shared_ptr<Hashtable>& table) noexcept;

// Content equality of two table pointers: both null, or same entries (found by the second
// table's own hash and equality).
bool tables_equal(const std::shared_ptr<Hashtable>& a, const std::shared_ptr<Hashtable>& b);

}  // namespace tavix::ser
