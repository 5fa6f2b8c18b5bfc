/*
 * Encodes messages and values into little-endian, varint-based frames and decodes them again.
 * Outgoing, serialize_message picks a body writer by the message's alternative, builds the body in
 * a per-thread buffer, encrypts it if asked and puts magic and kind in front; deserialize_message
 * runs the same steps backwards. Data takes two forms: a value carries its own type code, while a
 * payload inside a typed dictionary has none and is read under a TypeDesc parsed from the
 * dictionary header. Writers and readers must agree on field order and on how they count depth,
 * since both sides enforce the same nesting limit.
 */
#include "serialization/binary_v18.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

namespace tavix::ser {

namespace {

using Bytes = BinaryV18::Bytes;
using TypeDesc = BinaryV18::TypeDesc;
using DictionaryHeader = BinaryV18::DictionaryHeader;

constexpr unsigned char magic_byte = 0xF3;
constexpr size_t init_body_bytes = 39;
constexpr size_t init_app_id_bytes = 32;
// Counts and lengths are read back with read_varuint32, so a larger container could be written but
// not read again.
constexpr uint64_t max_wire_count = std::numeric_limits<uint32_t>::max();
// Counts come off the wire: never set aside more room than this before the elements arrive.
constexpr size_t max_reserve_elements = 1024;
// Limit used by serialize_message: a thread's scratch buffer with more capacity than this is freed
// when the call ends, a smaller one is kept for the next message.
constexpr size_t max_kept_scratch_bytes = 64 * 1024;

// Type codes of the value form.
enum Code : unsigned char {
    // Codes up to 10 are followed by full data. The array code of most element types is the
    // element code plus 64: bool 2 gives 66, int 9 gives 73, hashtable 21 gives 85. Object arrays
    // (23) and jagged arrays (64) stand outside that pattern. Several functions test ranges of
    // these numbers, so renumbering a code means checking is_array_code, is_primitive_code,
    // key_desc and read_small_int as well.
    c_bool = 2,
    c_byte = 3,
    c_short = 4,
    c_float = 5,
    c_double = 6,
    c_string = 7,
    c_null = 8,
    c_int = 9,
    c_long = 10,
    // Short integer forms: the code holds type, width and sign, and one or two magnitude bytes
    // follow. The int codes must all stay below the long codes, because read_small_int tells the
    // types apart with a single comparison.
    c_int_u8 = 11,
    c_int_neg_u8 = 12,
    c_int_u16 = 13,
    c_int_neg_u16 = 14,
    c_long_u8 = 15,
    c_long_neg_u8 = 16,
    c_long_u16 = 17,
    c_long_neg_u16 = 18,
    c_custom = 19,
    c_dictionary = 20,
    c_hashtable = 21,
    c_object_array = 23,
    c_operation_request = 24,
    c_operation_response = 25,
    c_event = 26,
    // From here to c_byte_zero the code is the whole value and no data bytes follow.
    c_false = 27,
    c_true = 28,
    c_short_zero = 29,
    c_int_zero = 30,
    c_long_zero = 31,
    c_float_zero = 32,
    c_double_zero = 33,
    c_byte_zero = 34,
    c_jagged = 64,
    c_bool_array = 66,
    c_byte_array = 67,
    c_short_array = 68,
    c_float_array = 69,
    c_double_array = 70,
    c_string_array = 71,
    c_int_array = 73,
    c_long_array = 74,
    c_custom_array = 83,
    c_dictionary_array = 84,
    c_hashtable_array = 85,
    // A custom value with a small code folds it into the type byte: custom code 7 becomes 0x87.
    // Subtracting this constant gives the custom code back.
    c_custom_inline_first = 0x80,
    c_custom_inline_last = 0xE4,
};

// Every step of the codec can fail; the first Error ends the whole value or frame unchanged.
#define V18_TRY(var, expr)                           \
    auto var##_result = (expr);                      \
    if (!var##_result)                               \
        return tl::unexpected(var##_result.error()); \
    auto var = std::move(*var##_result)

// The do/while wrapper makes the check one statement, so it can be the unbraced body of a for or
// if. V18_TRY declares a variable in the enclosing scope and cannot be used that way; inside a
// switch it needs a braced case.
#define V18_CHECK(expr)                                              \
    do {                                                             \
        auto check_result_ = (expr);                                 \
        if (!check_result_) {                                        \
            return tl::unexpected(std::move(check_result_).error()); \
        }                                                            \
    } while (0)

// Encoding and decoding share error code 7 for the depth limit; only the text tells the direction.
tl::unexpected<Error> encode_depth_error() {
    return make_error(7, "BinaryV18 encode depth limit exceeded");
}
tl::unexpected<Error> decode_depth_error() {
    return make_error(7, "BinaryV18 decode depth limit exceeded");
}

size_t remaining(const ByteReader& reader) {
    return reader.remaining();
}

// Room to set aside for n wire elements of at least min_bytes each: no more than the input can hold.
size_t reserve_hint(uint64_t n, const ByteReader& reader, size_t min_bytes) {
    // With 10 bytes left and a claimed count of 4000000000 at one byte each, this gives 10; with a
    // megabyte left it gives 1024. It is only a hint: the vectors still grow by push_back when
    // more elements really arrive.
    return static_cast<size_t>(std::min<uint64_t>({n, remaining(reader) / min_bytes, max_reserve_elements}));
}

// Builds a Value by alternative index, not by argument type, so no implicit conversion can choose
// between close alternatives such as byte, short and int. The index must match the one write_value
// switches on for the same type.
template <size_t I, class... Args>
Value make_value(Args&&... args) {
    Value v;
    v.template emplace<I>(std::forward<Args>(args)...);
    return v;
}

// ---- fixed-width little-endian numbers ----

template <class U>
void put_le(Bytes& out, U v) {
    // Shifting the number, not copying its memory, keeps the wire order independent of the host:
    // 0x1234 goes out as 34 12. U is unsigned, so signed callers cast first and the two's
    // complement bits are what travels.
    for (size_t i = 0; i < sizeof(U); ++i) {
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
}

// Needs at least sizeof(U) bytes in the span; it does not check. Callers take the span from
// read_span or cut it from one whose full length was already granted.
template <class U>
U get_le(std::span<const unsigned char> bytes) {
    U v = 0;
    for (size_t i = 0; i < sizeof(U); ++i) {
        // The byte is widened to U before the shift. Without that, the upper bytes of a 64-bit
        // number would be shifted inside an int, which is too narrow.
        v |= static_cast<U>(static_cast<U>(bytes[i]) << (8 * i));
    }
    return v;
}

template <class U>
Result<U> read_le(ByteReader& reader) {
    V18_TRY(span, reader.read_span(sizeof(U)));
    return get_le<U>(span);
}

// Maps signed to unsigned so that small magnitudes of either sign give short varuints: 0, -1, 1,
// -2 become 0, 1, 2, 3. The right shift spreads the sign bit into all zeros or all ones, and the
// left shift is done unsigned so that the smallest int does not overflow; it maps to 0xFFFFFFFF.
uint32_t zigzag32(int32_t v) {
    return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}
uint64_t zigzag64(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
// The low bit is the sign: 0u - 1u is all ones and flips every bit, 0u - 0u leaves them alone. For
// u = 3 this is 1 ^ 0xFFFFFFFF = 0xFFFFFFFE, which is -2.
int32_t unzigzag32(uint32_t u) {
    return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1u)));
}
int64_t unzigzag64(uint64_t u) {
    return static_cast<int64_t>((u >> 1) ^ (0ull - (u & 1ull)));
}

// Writes length and bytes without a type code, for use after c_string, in string arrays and under
// a string descriptor. The limit counts bytes, not characters, and is tested before anything is
// appended; read_string applies the same limit.
Result<void> write_string_payload(Bytes& out, std::string_view s) {
    if (s.size() > BinaryV18::max_string_bytes) {
        return make_error(6, "string UTF-8 length exceeds 32767");
    }
    BinaryV18::write_varuint(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
    return {};
}

// Called before the count is written, so that a container too big for the wire fails with its own
// text. The text is the only thing that differs between callers.
Result<void> check_count(size_t n, const char* too_large_text) {
    if (n > max_wire_count) {
        return make_error(6, too_large_text);
    }
    return {};
}

// ---- encoder ----

Result<void> write_value(Bytes& out, const Value& value, int depth);
// Declared ahead because values and payloads nest in each other: a dictionary value writes
// payloads, and a payload of object kind writes a full value.
Result<void> write_payload(Bytes& out, const Value& value, const TypeDesc& desc, int depth);

// The shortest integer forms, shared by int and long long; only the codes and the zig-zag width differ.
struct IntegerCodes {
    // One code per form. Keeping them in a table lets write_integer serve both widths without
    // repeating its range tests; the initializers below depend on this field order.
    unsigned char zero, u8, u16, neg_u8, neg_u16, varint;
};
constexpr IntegerCodes int_codes{c_int_zero, c_int_u8, c_int_u16, c_int_neg_u8, c_int_neg_u16, c_int};
constexpr IntegerCodes long_codes{c_long_zero, c_long_u8, c_long_u16, c_long_neg_u8, c_long_neg_u16, c_long};

// Picks the form by magnitude. As an int, 0 is the code alone, 5 is code 11 and 05, 300 is code 13
// and 2C 01, and -300 is code 14 and the same two bytes. 70000 fits no short form: zig-zag makes
// it 140000, written as code 9 and E0 C5 08.
template <class T>
void write_integer(Bytes& out, T v, const IntegerCodes& codes) {
    if (v == 0) {
        out.push_back(codes.zero);
    } else if (v >= 1 && v <= 255) {
        out.push_back(codes.u8);
        out.push_back(static_cast<unsigned char>(v));
    } else if (v >= 256 && v <= 65535) {
        out.push_back(codes.u16);
        put_le<uint16_t>(out, static_cast<uint16_t>(v));
    } else if (v >= -255 && v <= -1) {
        out.push_back(codes.neg_u8);
        // The minus sign lives in the code, so only the magnitude is sent. Negation cannot
        // overflow here, because the range test has already limited v to -255..-1; the smallest
        // value of the type goes to the varint branch.
        out.push_back(static_cast<unsigned char>(-v));
    } else if (v >= -65535 && v <= -256) {
        out.push_back(codes.neg_u16);
        put_le<uint16_t>(out, static_cast<uint16_t>(-v));
    } else {
        out.push_back(codes.varint);
        // The zig-zag width has to follow T: read_value takes int data through read_varuint32 and
        // long data through read_varuint64.
        if constexpr (sizeof(T) == 4) {
            BinaryV18::write_varuint(out, zigzag32(v));
        } else {
            BinaryV18::write_varuint(out, zigzag64(v));
        }
    }
}

// Array payloads (count and elements, no type code); shared by typed values and typed payloads.
Result<void> write_bool_array(Bytes& out, const std::vector<bool>& a) {
    V18_CHECK(check_count(a.size(), "boolean array too large"));
    BinaryV18::write_varuint(out, a.size());
    unsigned char acc = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i])
            acc |= static_cast<unsigned char>(1u << (i % 8));
        // A full byte is flushed and the accumulator cleared, or bits of one group would leak into
        // the next.
        if (i % 8 == 7) {
            out.push_back(acc);
            acc = 0;
        }
    }
    // Sends the last, partly filled byte. When the size is a multiple of 8, zero included, the
    // loop has flushed everything and an extra byte here would shift whatever follows.
    if (a.size() % 8 != 0)
        out.push_back(acc);
    return {};
}

Result<void> write_byte_array(Bytes& out, const std::vector<unsigned char>& a) {
    V18_CHECK(check_count(a.size(), "byte array too large"));
    BinaryV18::write_varuint(out, a.size());
    out.insert(out.end(), a.begin(), a.end());
    return {};
}

// T is the element type in memory, U the unsigned type of the same size that carries its bits;
// bit_cast refuses to compile if the sizes differ. Floats therefore keep their exact bits, NaN
// payloads and negative zero included.
template <class T, class U>
Result<void> write_fixed_array(Bytes& out, const std::vector<T>& a, const char* too_large_text) {
    V18_CHECK(check_count(a.size(), too_large_text));
    BinaryV18::write_varuint(out, a.size());
    for (T x : a)
        put_le<U>(out, std::bit_cast<U>(x));
    return {};
}

Result<void> write_int_array(Bytes& out, const std::vector<int>& a) {
    V18_CHECK(check_count(a.size(), "int array too large"));
    BinaryV18::write_varuint(out, a.size());
    // Int and long array elements are zig-zag varuints with no per-element code, so the short
    // integer forms are not used: the element 5 is the single byte 0A.
    for (int x : a)
        BinaryV18::write_varuint(out, zigzag32(x));
    return {};
}

Result<void> write_long_array(Bytes& out, const std::vector<long long>& a) {
    V18_CHECK(check_count(a.size(), "long array too large"));
    BinaryV18::write_varuint(out, a.size());
    for (long long x : a)
        BinaryV18::write_varuint(out, zigzag64(x));
    return {};
}

// A string over the length limit stops the array after its count and earlier elements are already
// in `out`. An error therefore means the output must be thrown away, which serialize_message does
// by never copying its scratch buffer.
Result<void> write_string_array(Bytes& out, const std::vector<std::string>& a) {
    V18_CHECK(check_count(a.size(), "string array too large"));
    BinaryV18::write_varuint(out, a.size());
    for (const auto& s : a)
        V18_CHECK(write_string_payload(out, s));
    return {};
}

// Object and jagged arrays: count, then each element as a typed value one level deeper.
Result<void> write_value_elements(Bytes& out, const std::vector<Value>& a, int depth,
                                  const char* too_large_text) {
    // `depth` is the depth of the array itself. This function does not test it; write_value tests
    // each element, so an empty array passes at the limit.
    V18_CHECK(check_count(a.size(), too_large_text));
    BinaryV18::write_varuint(out, a.size());
    for (const auto& v : a)
        V18_CHECK(write_value(out, v, depth + 1));
    return {};
}

// Keys are ordered by their encoded bytes so that one table always gives the same bytes. The keys
// are encoded at the end of `out`, the entries are then emitted behind them in order and the whole
// is shifted down over the keys, so a reused output buffer needs no scratch allocation.
Result<void> write_hashtable_body(Bytes& out, const Hashtable& table, int depth) {
    V18_CHECK(check_count(table.size(), "hashtable too large"));
    const size_t n = table.size();
    // An empty table is just a zero count and needs none of the key staging below.
    if (n == 0) {
        BinaryV18::write_varuint(out, 0);
        return {};
    }
    // Keys are held as offsets, since `out` may reallocate while more is appended and would leave
    // pointers into it dangling. The value pointer refers to the table, which is not touched
    // during the call.
    struct KeyRef {
        size_t offset;
        size_t length;
        const Value* value;
    };
    constexpr size_t inline_keys = 16;
    // Tables of up to 16 entries sort on the stack and larger ones use the heap. The array starts
    // uninitialized; the span covers just n slots and the key loop fills every one before the sort
    // reads them.
    std::array<KeyRef, inline_keys> inline_refs;
    std::vector<KeyRef> heap_refs;
    if (n > inline_keys)
        heap_refs.resize(n);
    std::span<KeyRef> refs =
        n > inline_keys ? std::span<KeyRef>(heap_refs) : std::span<KeyRef>(inline_refs.data(), n);

    // From base to keys_end `out` holds only staged keys in table order; they are removed at the
    // end. With keys "b" and "a" the staged bytes are 07 01 62 07 01 61, and the final output is
    // count 2, key "a", its value, key "b", its value.
    const size_t base = out.size();
    size_t i = 0;
    for (const auto& [key, value] : table) {
        const size_t start = out.size();
        V18_CHECK(write_value(out, key, depth + 1));
        refs[i++] = KeyRef{start, out.size() - start, &value};
    }
    const size_t keys_end = out.size();
    // This pointer is valid for the sort only, which does not change `out`. The loop after it
    // calls out.data() afresh because appending may move the buffer.
    const unsigned char* data = out.data();
    std::sort(refs.begin(), refs.end(), [data](const KeyRef& a, const KeyRef& b) {
        return std::lexicographical_compare(data + a.offset, data + a.offset + a.length, data + b.offset,
                                            data + b.offset + b.length);
    });
    // The count goes behind the staged keys so that it becomes the first byte of the body once
    // they are erased.
    BinaryV18::write_varuint(out, n);
    for (const KeyRef& ref : refs) {
        const size_t at = out.size();
        // Grows first and copies afterwards. The source lies below keys_end and the target at the
        // end, so the ranges do not overlap, and taking both addresses after the resize makes them
        // refer to the same, current buffer.
        out.resize(at + ref.length);
        std::memcpy(out.data() + at, out.data() + ref.offset, ref.length);
        V18_CHECK(write_value(out, *ref.value, depth + 1));
    }
    // Removes the staged keys and moves the finished body down to base. Entries nested deeper have
    // done the same within their own region by now, so no offsets held here are affected.
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(base),
              out.begin() + static_cast<std::ptrdiff_t>(keys_end));
    return {};
}

// A null pointer has no wire form in this place: the type code may already be written, or a
// descriptor may demand a table. It is an error, not an empty table or a null value.
Result<void> write_hashtable_ptr(Bytes& out, const std::shared_ptr<Hashtable>& table, int depth) {
    if (!table)
        return make_error(6, "null hashtable pointer");
    return write_hashtable_body(out, *table, depth);
}

// Tables follow each other without type codes, as the array code already names them. Each sits one
// level below the array, so its keys and values are two levels below.
Result<void> write_hashtable_array_body(Bytes& out, const std::vector<std::shared_ptr<Hashtable>>& a,
                                        int depth) {
    V18_CHECK(check_count(a.size(), "hashtable array too large"));
    BinaryV18::write_varuint(out, a.size());
    for (const auto& table : a)
        V18_CHECK(write_hashtable_ptr(out, table, depth + 1));
    return {};
}

// Matches byte keys with object values, the bytes 03 00. Only this header maps to the Dictionary
// alternative; other headers need GenericDictionary.
bool is_dictionary_header(std::span<const unsigned char> header) {
    return header.size() == 2 && header[0] == c_byte && header[1] == 0;
}

// A default TypeDesc is of object kind, which is also what descriptor byte 0 parses to. It stands
// in for the value descriptor of a Dictionary, whose header is fixed and not parsed on writing.
const TypeDesc& object_desc() {
    static const TypeDesc desc{};
    return desc;
}

// Writes count and entries only; type code and header belong to the caller. Entries are payloads
// of object kind at depth + 1, and the full value inside each sits at depth + 2, so a nested
// dictionary uses two levels where a parameter table uses one.
Result<void> write_dictionary_body(Bytes& out, std::span<const unsigned char> header, const Dictionary& dict,
                                   int depth) {
    if (!is_dictionary_header(header)) {
        return make_error(6, "convenience Dictionary only supports Dictionary<byte,object>");
    }
    // The Dictionary keeps its entries in ascending key order already.
    BinaryV18::write_varuint(out, dict.size());
    for (const auto& [key, value] : dict) {
        // Tested before the key goes out. The decoder has the matching test at the same point, so
        // both sides stop at the same nesting.
        if (depth + 1 > BinaryV18::max_depth)
            return encode_depth_error();
        out.push_back(key);
        V18_CHECK(write_payload(out, value, object_desc(), depth + 1));
    }
    return {};
}

// Keys and values are written without type codes, each under its descriptor, in the order of
// `pairs`. Nothing is sorted or checked for duplicates, so the caller decides the order on the
// wire.
Result<void> write_generic_dictionary_body(Bytes& out, std::span<const unsigned char> header,
                                           const TypeDesc& key, const TypeDesc& value,
                                           const GenericDictionary& dict, int depth) {
    V18_CHECK(check_count(dict.pairs.size(), "dictionary too large"));
    // A dictionary nested under a descriptor may leave its own header empty, as the enclosing
    // header already describes it. If it has one it must be identical, or its entries would be
    // written under types it does not claim.
    if (!dict.header.empty() && !std::ranges::equal(dict.header, header)) {
        return make_error(6, "generic dictionary header mismatch");
    }
    BinaryV18::write_varuint(out, dict.pairs.size());
    for (const auto& [k, v] : dict.pairs) {
        V18_CHECK(write_payload(out, k, key, depth + 1));
        V18_CHECK(write_payload(out, v, value, depth + 1));
    }
    return {};
}

// The payload is opaque bytes behind a length. Code 7 with two bytes is 87 02 and the bytes; code
// 100 or more takes the long form, for example 13 64 for code 100.
Result<void> write_custom_value(Bytes& out, const RawCustomValue& custom) {
    V18_CHECK(check_count(custom.payload.size(), "custom payload too large"));
    if (custom.code < 100) {
        out.push_back(static_cast<unsigned char>(c_custom_inline_first + custom.code));
    } else {
        out.push_back(c_custom);
        out.push_back(custom.code);
    }
    BinaryV18::write_varuint(out, custom.payload.size());
    out.insert(out.end(), custom.payload.begin(), custom.payload.end());
    return {};
}

// All checks run before the first byte is appended. The custom code is sent once for the whole
// array, which is why an empty array cannot be written and mixed codes are refused.
Result<void> write_custom_array(Bytes& out, const std::vector<RawCustomValue>& a) {
    if (a.empty())
        return make_error(6, "cannot encode empty custom type array without custom code");
    V18_CHECK(check_count(a.size(), "custom type array too large"));
    for (const auto& element : a) {
        if (element.code != a.front().code)
            return make_error(6, "custom type array contains mixed custom codes");
        V18_CHECK(check_count(element.payload.size(), "custom type array element too large"));
    }
    out.push_back(c_custom_array);
    BinaryV18::write_varuint(out, a.size());
    // The wire order is array code, count, custom code, then a length and bytes per element;
    // read_custom_array reads in that order.
    out.push_back(a.front().code);
    for (const auto& element : a) {
        BinaryV18::write_varuint(out, element.payload.size());
        out.insert(out.end(), element.payload.begin(), element.payload.end());
    }
    return {};
}

// A standalone dictionary has no enclosing descriptor, so here the header is required. Parsing it
// first proves it well formed and yields the descriptors; the stored bytes are then written
// unchanged.
Result<void> write_generic_dictionary(Bytes& out, const GenericDictionary& dict, int depth) {
    if (dict.header.empty())
        return make_error(6, "generic dictionary missing header");
    // The depth passed is the dictionary's own, so types nested in the header count against the
    // same limit the decoder applies when it parses these bytes.
    V18_TRY(header, BinaryV18::check_dictionary_header(dict.header, depth));
    out.push_back(c_dictionary);
    out.insert(out.end(), dict.header.begin(), dict.header.end());
    return write_generic_dictionary_body(out, header.header, header.key, header.value, dict, depth);
}

// One header serves the whole array, taken from the first element. An empty array has no element
// to supply it and is refused.
Result<void> write_generic_dictionary_array(Bytes& out, const std::vector<GenericDictionary>& a, int depth) {
    if (a.empty())
        return make_error(6, "cannot encode empty exact dictionary array without header");
    const auto& first = a.front().header;
    if (first.empty())
        return make_error(6, "generic dictionary array element missing header");
    V18_TRY(header, BinaryV18::check_dictionary_header(first, depth));
    for (const auto& element : a) {
        // Unlike a nested dictionary, an element with an empty header is refused here too, because
        // the comparison is with the first header, which is not empty.
        if (!std::ranges::equal(element.header, first)) {
            return make_error(6, "dictionary array elements have mismatched headers");
        }
    }
    V18_CHECK(check_count(a.size(), "dictionary array too large"));
    out.push_back(c_dictionary_array);
    out.insert(out.end(), first.begin(), first.end());
    BinaryV18::write_varuint(out, a.size());
    for (const auto& element : a) {
        V18_CHECK(
            write_generic_dictionary_body(out, header.header, header.key, header.value, element, depth));
    }
    return {};
}

constexpr std::array<unsigned char, 2> dictionary_header_bytes{c_byte, 0};

// The header is fixed for this type, so an empty array can be written, in contrast to the generic
// dictionary array.
Result<void> write_dictionary_array(Bytes& out, const std::vector<Dictionary>& a, int depth) {
    V18_CHECK(check_count(a.size(), "dictionary array too large"));
    out.push_back(c_dictionary_array);
    out.insert(out.end(), dictionary_header_bytes.begin(), dictionary_header_bytes.end());
    BinaryV18::write_varuint(out, a.size());
    for (const auto& dict : a)
        V18_CHECK(write_dictionary_body(out, dictionary_header_bytes, dict, depth));
    return {};
}

// Typed string-or-null of operation responses: an empty text travels as null.
Result<void> write_debug_message(Bytes& out, const std::optional<std::string>& text) {
    if (text && !text->empty()) {
        out.push_back(c_string);
        return write_string_payload(out, *text);
    }
    out.push_back(c_null);
    return {};
}

// Shared by both kinds of operation response and by a response nested as a value. The order is
// opcode, two-byte return code, debug text, parameters; the two response readers below rely on it.
Result<void> write_response_fields(Bytes& out, uint8_t opcode, int16_t return_code,
                                   const std::optional<std::string>& debug_message,
                                   const Dictionary& parameters, int depth) {
    out.push_back(opcode);
    put_le<uint16_t>(out, static_cast<uint16_t>(return_code));
    V18_CHECK(write_debug_message(out, debug_message));
    return BinaryV18::write_parameters(out, parameters, depth);
}

// Writes a type code and its data; the case numbers are the positions of Value's alternatives.
// Helpers that can refuse a value before choosing a code, such as those for custom values and
// generic dictionaries, write the code themselves; for the others it is written here.
Result<void> write_value(Bytes& out, const Value& value, int depth) {
    // Depth starts at 0 and max_depth itself is still allowed. Containers call back with a larger
    // depth, so this one test bounds the recursion through full values.
    if (depth > BinaryV18::max_depth)
        return encode_depth_error();
    switch (value.index()) {
        case 0:
            out.push_back(c_null);
            return {};
        case 1:
            out.push_back(*value.get_if<1>() ? c_true : c_false);
            return {};
        case 2: {
            const unsigned char b = *value.get_if<2>();
            if (b == 0) {
                out.push_back(c_byte_zero);
            } else {
                out.push_back(c_byte);
                out.push_back(b);
            }
            return {};
        }
        case 3: {
            const short s = *value.get_if<3>();
            if (s == 0) {
                out.push_back(c_short_zero);
            } else {
                // Shorts have no one-byte or varint form: anything but zero takes two bytes,
                // negatives in two's complement. -2 is 04 FE FF.
                out.push_back(c_short);
                put_le<uint16_t>(out, static_cast<uint16_t>(s));
            }
            return {};
        }
        case 4:
            write_integer<int32_t>(out, *value.get_if<4>(), int_codes);
            return {};
        case 5:
            write_integer<int64_t>(out, *value.get_if<5>(), long_codes);
            return {};
        case 6: {
            // The test is on the bits, not on the number. Negative zero compares equal to 0.0f but
            // has its sign bit set, so it goes out in full and comes back with its sign.
            const auto bits = std::bit_cast<uint32_t>(*value.get_if<6>());
            if (bits == 0) {
                out.push_back(c_float_zero);
            } else {
                out.push_back(c_float);
                put_le<uint32_t>(out, bits);
            }
            return {};
        }
        case 7: {
            const auto bits = std::bit_cast<uint64_t>(*value.get_if<7>());
            if (bits == 0) {
                out.push_back(c_double_zero);
            } else {
                out.push_back(c_double);
                put_le<uint64_t>(out, bits);
            }
            return {};
        }
        case 8:
            out.push_back(c_string);
            return write_string_payload(out, *value.get_if<8>());
        case 9:
            out.push_back(c_byte_array);
            return write_byte_array(out, *value.get_if<9>());
        case 10:
            out.push_back(c_bool_array);
            return write_bool_array(out, *value.get_if<10>());
        case 11:
            out.push_back(c_short_array);
            return write_fixed_array<short, uint16_t>(out, *value.get_if<11>(), "short array too large");
        case 12:
            out.push_back(c_int_array);
            return write_int_array(out, *value.get_if<12>());
        case 13:
            out.push_back(c_long_array);
            return write_long_array(out, *value.get_if<13>());
        case 14:
            out.push_back(c_float_array);
            return write_fixed_array<float, uint32_t>(out, *value.get_if<14>(), "float array too large");
        case 15:
            out.push_back(c_double_array);
            return write_fixed_array<double, uint64_t>(out, *value.get_if<15>(), "double array too large");
        case 16:
            out.push_back(c_string_array);
            return write_string_array(out, *value.get_if<16>());
        case 17:
            out.push_back(c_object_array);
            return write_value_elements(out, *value.get_if<17>(), depth, "object array too large");
        case 18:
            out.push_back(c_jagged);
            return write_value_elements(out, value.get_if<18>()->elements, depth, "jagged array too large");
        case 19:
            out.push_back(c_dictionary);
            out.insert(out.end(), dictionary_header_bytes.begin(), dictionary_header_bytes.end());
            return write_dictionary_body(out, dictionary_header_bytes, *value.get_if<19>(), depth);
        case 20:
            return write_generic_dictionary(out, *value.get_if<20>(), depth);
        case 21:
            out.push_back(c_hashtable);
            return write_hashtable_ptr(out, *value.get_if<21>(), depth);
        case 22:
            // Custom values and raw bytes do not recurse, so they take no depth.
            return write_custom_value(out, *value.get_if<22>());
        case 23: {
            const auto& event = *value.get_if<23>();
            out.push_back(c_event);
            // An event, request or response nested as a value uses the same layout as the message
            // body of its kind, with its parameters one level below the value.
            out.push_back(event.code);
            return BinaryV18::write_parameters(out, event.parameters, depth);
        }
        case 24: {
            const auto& request = *value.get_if<24>();
            out.push_back(c_operation_request);
            out.push_back(request.opcode);
            return BinaryV18::write_parameters(out, request.parameters, depth);
        }
        case 25: {
            const auto& response = *value.get_if<25>();
            out.push_back(c_operation_response);
            return write_response_fields(out, response.opcode, response.return_code, response.debug_message,
                                         response.parameters, depth);
        }
        case 26:
            return write_dictionary_array(out, *value.get_if<26>(), depth);
        case 27:
            return write_generic_dictionary_array(out, *value.get_if<27>(), depth);
        case 28:
            out.push_back(c_hashtable_array);
            return write_hashtable_array_body(out, *value.get_if<28>(), depth);
        case 29:
            return write_custom_array(out, *value.get_if<29>());
        case 30: {
            // The bytes go out as they are, with no code or length added. They have to be one
            // complete encoded value, code included, for a reader to find the start of whatever
            // follows. The decoder does not produce this alternative.
            const auto& data = value.get_if<30>()->data;
            out.insert(out.end(), data.begin(), data.end());
            return {};
        }
        default:
            return make_error(6, "unsupported variant member for BinaryV18");
    }
}

// Writes the payload that stands for one key, value or element under a descriptor: the Value's
// alternative must be the one the descriptor names.
Result<void> write_primitive_payload(Bytes& out, const Value& value, const TypeDesc& desc, int depth) {
    // No type code and no short form, since the descriptor fixes the type: int 5 is the byte 0A
    // here but 0B 05 as a full value, and a float zero still takes four bytes. Types must match
    // exactly; an int is not widened under a long descriptor, and null is refused.
    switch (desc.code) {
        case c_bool:
            if (auto* b = value.get_if<1>()) {
                out.push_back(*b ? 1 : 0);
                return {};
            }
            return make_error(6, "expected bool payload");
        case c_byte:
            if (auto* b = value.get_if<2>()) {
                out.push_back(*b);
                return {};
            }
            return make_error(6, "expected byte payload");
        case c_short:
            if (auto* s = value.get_if<3>()) {
                put_le<uint16_t>(out, static_cast<uint16_t>(*s));
                return {};
            }
            return make_error(6, "expected short payload");
        case c_float:
            if (auto* f = value.get_if<6>()) {
                put_le<uint32_t>(out, std::bit_cast<uint32_t>(*f));
                return {};
            }
            return make_error(6, "expected float payload");
        case c_double:
            if (auto* d = value.get_if<7>()) {
                put_le<uint64_t>(out, std::bit_cast<uint64_t>(*d));
                return {};
            }
            return make_error(6, "expected double payload");
        case c_string:
            if (auto* s = value.get_if<8>())
                return write_string_payload(out, *s);
            return make_error(6, "expected string payload");
        case c_int:
            if (auto* i = value.get_if<4>()) {
                BinaryV18::write_varuint(out, zigzag32(*i));
                return {};
            }
            return make_error(6, "expected int payload");
        case c_long:
            if (auto* l = value.get_if<5>()) {
                BinaryV18::write_varuint(out, zigzag64(*l));
                return {};
            }
            return make_error(6, "expected long payload");
        case c_hashtable:
            // Depth goes up by one because the payload is a level of its own and the table is the
            // container inside it. read_payload hands its depth on in the same way.
            if (auto* table = value.get_if<21>())
                return write_hashtable_ptr(out, *table, depth + 1);
            return make_error(6, "expected hashtable payload");
        default:
            // Descriptors are parsed and checked before anything is written under them.
            return make_error(6, "invalid dictionary value type descriptor");
    }
}

Result<void> write_array_payload(Bytes& out, const Value& value, const TypeDesc& desc, int depth) {
    // From rank 2 on the elements are full values with their own type codes, so the descriptor's
    // element code plays no part in writing them. Rank 1 arrays are written by element type below,
    // without codes.
    if (desc.rank >= 2) {
        if (auto* jagged = value.get_if<18>()) {
            return write_value_elements(out, jagged->elements, depth + 1, "jagged array too large");
        }
        return make_error(6, "expected jagged array payload");
    }
    switch (desc.code) {
        case c_object_array:
            if (auto* a = value.get_if<17>())
                return write_value_elements(out, *a, depth + 1, "object array too large");
            return make_error(6, "expected object[] payload");
        case c_bool_array:
            if (auto* a = value.get_if<10>())
                return write_bool_array(out, *a);
            return make_error(6, "expected bool[] payload");
        case c_byte_array:
            if (auto* a = value.get_if<9>())
                return write_byte_array(out, *a);
            return make_error(6, "expected byte[] payload");
        case c_short_array:
            if (auto* a = value.get_if<11>())
                return write_fixed_array<short, uint16_t>(out, *a, "short array too large");
            return make_error(6, "expected short[] payload");
        case c_float_array:
            if (auto* a = value.get_if<14>())
                return write_fixed_array<float, uint32_t>(out, *a, "float array too large");
            return make_error(6, "expected float[] payload");
        case c_double_array:
            if (auto* a = value.get_if<15>()) {
                return write_fixed_array<double, uint64_t>(out, *a, "double array too large");
            }
            return make_error(6, "expected double[] payload");
        case c_string_array:
            if (auto* a = value.get_if<16>())
                return write_string_array(out, *a);
            return make_error(6, "expected string[] payload");
        case c_int_array:
            if (auto* a = value.get_if<12>())
                return write_int_array(out, *a);
            return make_error(6, "expected int[] payload");
        case c_long_array:
            if (auto* a = value.get_if<13>())
                return write_long_array(out, *a);
            return make_error(6, "expected long[] payload");
        case c_hashtable_array:
            if (auto* a = value.get_if<28>())
                return write_hashtable_array_body(out, *a, depth + 1);
            return make_error(6, "expected Hashtable[] payload");
        default:
            return make_error(6, "invalid dictionary array type descriptor");
    }
}

Result<void> write_payload(Bytes& out, const Value& value, const TypeDesc& desc, int depth) {
    // Payload levels count against the limit too, or typed dictionaries nested without a single
    // full typed value could recurse without bound.
    if (depth > BinaryV18::max_depth)
        return encode_depth_error();
    // An object payload is a full typed value one level deeper; the other kinds write bare data.
    // The descriptor chooses the branch and the Value has to fit it, never the other way round.
    switch (desc.kind) {
        case TypeDesc::object:
            return write_value(out, value, depth + 1);
        case TypeDesc::primitive:
            return write_primitive_payload(out, value, desc, depth);
        case TypeDesc::array:
            return write_array_payload(out, value, desc, depth);
        case TypeDesc::dictionary:
            // Both dictionary alternatives are accepted under a dictionary descriptor.
            // write_dictionary_body then insists on the 03 00 header, so a Dictionary under any
            // other one ends in an error.
            if (auto* dict = value.get_if<19>())
                return write_dictionary_body(out, desc.header, *dict, depth + 1);
            if (auto* dict = value.get_if<20>()) {
                return write_generic_dictionary_body(out, desc.header, *desc.key, *desc.value, *dict,
                                                     depth + 1);
            }
            return make_error(6, "expected dictionary payload");
        default:
            return make_error(6, "invalid dictionary value type descriptor");
    }
}

// ---- decoder ----

Result<Value> read_value(ByteReader& reader, int depth);
// Declared ahead for the same mutual recursion as in the encoder.
Result<Value> read_payload(ByteReader& reader, const TypeDesc& desc, int depth);

Result<std::vector<bool>> read_bool_array(ByteReader& reader) {
    V18_TRY(n, BinaryV18::read_varuint32(reader));
    // The count is widened before 7 is added, as a count near the 32-bit maximum would wrap to a
    // tiny size in 32-bit arithmetic. Three flags need (3 + 7) / 8 = 1 byte, eight need 1 and nine
    // need 2.
    const size_t data_bytes = (static_cast<size_t>(n) + 7) / 8;
    // Each data byte would fail the same way one by one; refusing up front keeps a wire count
    // from sizing the array.
    if (data_bytes > remaining(reader))
        return make_error(5, "read_u8 truncated");
    std::vector<bool> a(n);
    // The index is size_t for a similar reason: stepping a 32-bit index by 8 could wrap before it
    // reached a count close to the maximum.
    for (size_t i = 0; i < n; i += 8) {
        V18_TRY(b, reader.read_u8());
        // The second condition stops inside the last byte, so unused high bits are ignored
        // whatever they hold.
        for (size_t bit = 0; bit < 8 && i + bit < n; ++bit)
            a[i + bit] = (b >> bit) & 1u;
    }
    return a;
}

// The copy takes its size from the span that read_span granted, not straight from the wire count.
Result<std::vector<unsigned char>> read_byte_array(ByteReader& reader) {
    V18_TRY(n, BinaryV18::read_varuint32(reader));
    V18_TRY(span, reader.read_span(n));
    return std::vector<unsigned char>(span.begin(), span.end());
}

template <class T, class U>
Result<std::vector<T>> read_fixed_array(ByteReader& reader) {
    V18_TRY(n, BinaryV18::read_varuint32(reader));
    // All bytes are claimed before the vector is made, so a count the input cannot cover fails
    // here without sizing it. The count is widened before it is multiplied by the element size.
    V18_TRY(span, reader.read_span(static_cast<size_t>(n) * sizeof(U)));
    std::vector<T> a(n);
    for (size_t i = 0; i < n; ++i)
        a[i] = std::bit_cast<T>(get_le<U>(span.subspan(i * sizeof(U))));
    return a;
}

Result<std::vector<int>> read_int_array(ByteReader& reader) {
    V18_TRY(n, BinaryV18::read_varuint32(reader));
    std::vector<int> a;
    // A varuint takes at least one byte, hence the 1. If the count is larger than the input, the
    // loop ends with an error at the first missing byte.
    a.reserve(reserve_hint(n, reader, 1));
    for (uint32_t i = 0; i < n; ++i) {
        V18_TRY(u, BinaryV18::read_varuint32(reader));
        a.push_back(unzigzag32(u));
    }
    return a;
}

Result<std::vector<long long>> read_long_array(ByteReader& reader) {
    V18_TRY(n, BinaryV18::read_varuint32(reader));
    std::vector<long long> a;
    a.reserve(reserve_hint(n, reader, 1));
    for (uint32_t i = 0; i < n; ++i) {
        V18_TRY(u, BinaryV18::read_varuint64(reader));
        a.push_back(unzigzag64(u));
    }
    return a;
}

Result<std::vector<std::string>> read_string_array(ByteReader& reader) {
    V18_TRY(n, BinaryV18::read_varuint32(reader));
    std::vector<std::string> a;
    a.reserve(reserve_hint(n, reader, 1));
    for (uint32_t i = 0; i < n; ++i) {
        V18_TRY(s, BinaryV18::read_string(reader));
        a.push_back(std::move(s));
    }
    return a;
}

// Object and jagged arrays: count, then each element as a typed value one level deeper.
Result<std::vector<Value>> read_value_elements(ByteReader& reader, int depth) {
    V18_TRY(n, BinaryV18::read_varuint32(reader));
    std::vector<Value> a;
    a.reserve(reserve_hint(n, reader, 1));
    for (uint32_t i = 0; i < n; ++i) {
        V18_TRY(v, read_value(reader, depth + 1));
        a.push_back(std::move(v));
    }
    return a;
}

// Entries are key then value, both full values. The encoder's sorted order is not demanded here,
// and a key that occurs twice keeps its last value.
Result<std::shared_ptr<Hashtable>> read_hashtable_body(ByteReader& reader, int depth) {
    V18_TRY(n, BinaryV18::read_varuint32(reader));
    auto table = std::make_shared<Hashtable>();
    for (uint32_t i = 0; i < n; ++i) {
        V18_TRY(key, read_value(reader, depth + 1));
        V18_TRY(value, read_value(reader, depth + 1));
        // Tested only after the value has been read. Skipping earlier would leave the reader in
        // front of the value and the next entry would start at the wrong byte.
        if (key.index() == 0)
            continue;  // a null key cannot be stored; its value is still consumed
        (*table)[std::move(key)] = std::move(value);
    }
    return table;
}

Result<std::vector<std::shared_ptr<Hashtable>>> read_hashtable_array_body(ByteReader& reader, int depth) {
    V18_TRY(n, BinaryV18::read_varuint32(reader));
    std::vector<std::shared_ptr<Hashtable>> a;
    a.reserve(reserve_hint(n, reader, 1));
    for (uint32_t i = 0; i < n; ++i) {
        V18_TRY(table, read_hashtable_body(reader, depth + 1));
        a.push_back(std::move(table));
    }
    return a;
}

// The count comes in as an argument, since a single dictionary and an array of them share this
// loop. A repeated key keeps the last value.
Result<Dictionary> read_dictionary_entries(ByteReader& reader, uint32_t n, int depth) {
    Dictionary dict;
    for (uint32_t i = 0; i < n; ++i) {
        if (depth + 1 > BinaryV18::max_depth)
            return decode_depth_error();
        V18_TRY(key, reader.read_u8());
        V18_TRY(value, read_payload(reader, object_desc(), depth + 1));
        dict[key] = std::move(value);
    }
    return dict;
}

Result<std::vector<std::pair<Value, Value>>> read_generic_pairs(ByteReader& reader, uint32_t n,
                                                                const TypeDesc& key, const TypeDesc& value,
                                                                int depth) {
    std::vector<std::pair<Value, Value>> pairs;
    // Two bytes is the least a pair can take: one for the key and one for the value.
    pairs.reserve(reserve_hint(n, reader, 2));
    for (uint32_t i = 0; i < n; ++i) {
        V18_TRY(k, read_payload(reader, key, depth + 1));
        V18_TRY(v, read_payload(reader, value, depth + 1));
        // Pairs stay in wire order and duplicates are kept, so writing the dictionary again gives
        // its entries in the same order.
        pairs.emplace_back(std::move(k), std::move(v));
    }
    return pairs;
}

// The body of one typed dictionary: a Dictionary under the 03 00 header, else a GenericDictionary.
Result<Value> read_dictionary_body(ByteReader& reader, const TypeDesc& key, const TypeDesc& value,
                                   const Bytes& header, int depth) {
    // The count follows the header, which the caller has parsed already, either from the stream or
    // as part of an enclosing descriptor.
    V18_TRY(n, BinaryV18::read_varuint32(reader));
    if (is_dictionary_header(header)) {
        V18_TRY(dict, read_dictionary_entries(reader, n, depth));
        return make_value<19>(std::move(dict));
    }
    V18_TRY(pairs, read_generic_pairs(reader, n, key, value, depth));
    // The header bytes are stored with the pairs because bare payloads do not tell their types;
    // write_generic_dictionary needs them to encode the result again.
    return make_value<20>(GenericDictionary{header, std::move(pairs)});
}

Result<Value> read_dictionary_array(ByteReader& reader, int depth) {
    // The single header comes before the array count, and each dictionary then brings only its own
    // count and entries.
    V18_TRY(header, BinaryV18::parse_dictionary_header(reader, true, depth));
    V18_TRY(n, BinaryV18::read_varuint32(reader));
    if (is_dictionary_header(header.header)) {
        std::vector<Dictionary> a;
        a.reserve(reserve_hint(n, reader, 1));
        for (uint32_t i = 0; i < n; ++i) {
            V18_TRY(count, BinaryV18::read_varuint32(reader));
            V18_TRY(dict, read_dictionary_entries(reader, count, depth));
            a.push_back(std::move(dict));
        }
        return make_value<26>(std::move(a));
    }
    std::vector<GenericDictionary> a;
    a.reserve(reserve_hint(n, reader, 1));
    for (uint32_t i = 0; i < n; ++i) {
        V18_TRY(count, BinaryV18::read_varuint32(reader));
        V18_TRY(pairs, read_generic_pairs(reader, count, header.key, header.value, depth));
        // Every element gets its own copy of the header, which is what
        // write_generic_dictionary_array compares when the array is encoded again.
        a.push_back(GenericDictionary{header.header, std::move(pairs)});
    }
    return make_value<27>(std::move(a));
}

// The custom code comes from the caller, because it may sit in the type byte, in a byte of its own
// or once for a whole array. The payload is copied out, so the result does not depend on the input
// buffer.
Result<RawCustomValue> read_custom_payload(ByteReader& reader, uint8_t code) {
    V18_TRY(length, BinaryV18::read_varuint32(reader));
    V18_TRY(span, reader.read_span(length));
    return RawCustomValue{code, std::vector<unsigned char>(span.begin(), span.end())};
}

Result<Value> read_custom_array(ByteReader& reader) {
    V18_TRY(n, BinaryV18::read_varuint32(reader));
    V18_TRY(code, reader.read_u8());
    std::vector<RawCustomValue> a;
    a.reserve(reserve_hint(n, reader, 1));
    for (uint32_t i = 0; i < n; ++i) {
        V18_TRY(element, read_custom_payload(reader, code));
        a.push_back(std::move(element));
    }
    return make_value<29>(std::move(a));
}

// Reads the bits unsigned and casts, the reverse of the writers: FE FF is 0xFFFE and becomes -2.
Result<int16_t> read_i16(ByteReader& reader) {
    V18_TRY(u, read_le<uint16_t>(reader));
    return static_cast<int16_t>(u);
}

// Decodes the eight short forms, with width, sign and type all taken from the code. Code 14 with
// 2C 01 has magnitude 300 and a negative sign, so it gives the int -300.
Result<Value> read_small_int(ByteReader& reader, unsigned char code) {
    const bool wide =
        code == c_int_u16 || code == c_int_neg_u16 || code == c_long_u16 || code == c_long_neg_u16;
    uint32_t magnitude = 0;
    if (wide) {
        V18_TRY(u, read_le<uint16_t>(reader));
        magnitude = u;
    } else {
        V18_TRY(u, reader.read_u8());
        magnitude = u;
    }
    const bool negative =
        code == c_int_neg_u8 || code == c_int_neg_u16 || code == c_long_neg_u8 || code == c_long_neg_u16;
    const int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    // Relies on the int forms being codes 11 to 14 and the long forms 15 to 18. The magnitude is
    // at most 65535, so the cast to int loses nothing.
    if (code <= c_int_neg_u16)
        return make_value<4>(static_cast<int>(v));
    return make_value<5>(static_cast<long long>(v));
}

// The forms that typed values and typed dictionary payloads share: fixed-form scalars, the
// hashtable and the rank-1 arrays. `depth` is that of the container the form makes.
Result<Value> read_shared_form(ByteReader& reader, unsigned char code, int depth) {
    switch (code) {
        case c_bool: {
            V18_TRY(b, reader.read_u8());
            // The encoder sends 27 or 28 for a bool as a full value, and the byte form under a
            // descriptor. Both arrive here as c_bool data, and any byte but 0 counts as true.
            return make_value<1>(b != 0);
        }
        case c_byte: {
            V18_TRY(b, reader.read_u8());
            return make_value<2>(b);
        }
        case c_short: {
            V18_TRY(s, read_i16(reader));
            return make_value<3>(static_cast<short>(s));
        }
        case c_float: {
            V18_TRY(bits, read_le<uint32_t>(reader));
            return make_value<6>(std::bit_cast<float>(bits));
        }
        case c_double: {
            V18_TRY(bits, read_le<uint64_t>(reader));
            return make_value<7>(std::bit_cast<double>(bits));
        }
        case c_string: {
            V18_TRY(s, BinaryV18::read_string(reader));
            return make_value<8>(std::move(s));
        }
        case c_int: {
            V18_TRY(u, BinaryV18::read_varuint32(reader));
            return make_value<4>(static_cast<int>(unzigzag32(u)));
        }
        case c_long: {
            V18_TRY(u, BinaryV18::read_varuint64(reader));
            return make_value<5>(static_cast<long long>(unzigzag64(u)));
        }
        case c_hashtable: {
            // For a full value this is the value's own depth, for a payload one more than the
            // payload's. The encoder counts the same way; if the two drifted apart, one side could
            // refuse what the other accepts.
            V18_TRY(table, read_hashtable_body(reader, depth));
            return make_value<21>(std::move(table));
        }
        case c_object_array: {
            V18_TRY(a, read_value_elements(reader, depth));
            return make_value<17>(std::move(a));
        }
        case c_bool_array: {
            V18_TRY(a, read_bool_array(reader));
            return make_value<10>(std::move(a));
        }
        case c_byte_array: {
            V18_TRY(a, read_byte_array(reader));
            return make_value<9>(std::move(a));
        }
        case c_short_array: {
            // The extra parentheses are needed: the preprocessor would otherwise split the macro
            // argument at the comma between the template arguments.
            V18_TRY(a, (read_fixed_array<short, uint16_t>(reader)));
            return make_value<11>(std::move(a));
        }
        case c_float_array: {
            V18_TRY(a, (read_fixed_array<float, uint32_t>(reader)));
            return make_value<14>(std::move(a));
        }
        case c_double_array: {
            V18_TRY(a, (read_fixed_array<double, uint64_t>(reader)));
            return make_value<15>(std::move(a));
        }
        case c_string_array: {
            V18_TRY(a, read_string_array(reader));
            return make_value<16>(std::move(a));
        }
        case c_int_array: {
            V18_TRY(a, read_int_array(reader));
            return make_value<12>(std::move(a));
        }
        case c_long_array: {
            V18_TRY(a, read_long_array(reader));
            return make_value<13>(std::move(a));
        }
        case c_hashtable_array: {
            V18_TRY(a, read_hashtable_array_body(reader, depth));
            return make_value<28>(std::move(a));
        }
        default:
            // Descriptors are checked when parsed, so only the codes listed here reach this.
            return make_error(6, "invalid dictionary value type descriptor");
    }
}

Result<Value> read_value(ByteReader& reader, int depth) {
    if (depth > BinaryV18::max_depth)
        return decode_depth_error();
    V18_TRY(code, reader.read_u8());
    // Custom codes in the type byte form a range, so they are taken out before the switch. 0x87
    // gives custom code 7.
    if (code >= c_custom_inline_first && code <= c_custom_inline_last) {
        V18_TRY(custom, read_custom_payload(reader, static_cast<uint8_t>(code - c_custom_inline_first)));
        return make_value<22>(std::move(custom));
    }
    switch (code) {
        case c_bool:
        case c_byte:
        case c_short:
        case c_float:
        case c_double:
        case c_string:
        case c_int:
        case c_long:
        case c_hashtable:
        case c_object_array:
        case c_bool_array:
        case c_byte_array:
        case c_short_array:
        case c_float_array:
        case c_double_array:
        case c_string_array:
        case c_int_array:
        case c_long_array:
        case c_hashtable_array:
            // These codes mean the same data with or without a preceding type code, so payloads
            // use the same function. Null, the short forms and the constants are handled here
            // because no descriptor can name them.
            return read_shared_form(reader, code, depth);
        case c_null:
            return Value{};
        case c_int_u8:
        case c_int_neg_u8:
        case c_int_u16:
        case c_int_neg_u16:
        case c_long_u8:
        case c_long_neg_u8:
        case c_long_u16:
        case c_long_neg_u16:
            return read_small_int(reader, code);
        case c_custom: {
            V18_TRY(custom_code, reader.read_u8());
            V18_TRY(custom, read_custom_payload(reader, custom_code));
            return make_value<22>(std::move(custom));
        }
        case c_dictionary: {
            // The header is parsed in strict mode, as it comes from the input. Its descriptors
            // live until the body has been read, which is what the references passed on rely on.
            V18_TRY(header, BinaryV18::parse_dictionary_header(reader, true, depth));
            return read_dictionary_body(reader, header.key, header.value, header.header, depth);
        }
        case c_operation_request: {
            V18_TRY(opcode, reader.read_u8());
            V18_TRY(parameters, BinaryV18::read_parameters(reader, depth));
            return make_value<24>(OperationRequestMessage{opcode, std::move(parameters)});
        }
        case c_operation_response: {
            OperationResponseMessage response;
            // Fields are read in wire order into locals and moved into the response only once all
            // of them have succeeded.
            V18_TRY(opcode, reader.read_u8());
            V18_TRY(return_code, read_i16(reader));
            V18_TRY(debug_message, BinaryV18::read_string_or_null(reader));
            V18_TRY(parameters, BinaryV18::read_parameters(reader, depth));
            response.opcode = opcode;
            response.return_code = return_code;
            response.debug_message = std::move(debug_message);
            response.parameters = std::move(parameters);
            return make_value<25>(std::move(response));
        }
        case c_event: {
            V18_TRY(event_code, reader.read_u8());
            V18_TRY(parameters, BinaryV18::read_parameters(reader, depth));
            return make_value<23>(EventMessage{event_code, std::move(parameters)});
        }
        case c_false:
            return make_value<1>(false);
        case c_true:
            return make_value<1>(true);
        case c_short_zero:
            return make_value<3>(static_cast<short>(0));
        case c_int_zero:
            return make_value<4>(0);
        case c_long_zero:
            return make_value<5>(0LL);
        case c_float_zero:
            return make_value<6>(0.0f);
        case c_double_zero:
            return make_value<7>(0.0);
        case c_byte_zero:
            return make_value<2>(static_cast<unsigned char>(0));
        case c_jagged: {
            V18_TRY(a, read_value_elements(reader, depth));
            return make_value<18>(JaggedArray{std::move(a)});
        }
        case c_custom_array:
            return read_custom_array(reader);
        case c_dictionary_array:
            return read_dictionary_array(reader, depth);
        default:
            // Without a length in front of values there is no way to skip an unknown one, so an
            // unknown code ends the decoding of everything around it.
            return make_error(4, "unsupported BinaryV18 type code");
    }
}

// The counterpart of write_payload. Its own depth test matters because typed dictionaries can nest
// in each other without passing through read_value.
Result<Value> read_payload(ByteReader& reader, const TypeDesc& desc, int depth) {
    if (depth > BinaryV18::max_depth)
        return decode_depth_error();
    switch (desc.kind) {
        case TypeDesc::object:
            return read_value(reader, depth + 1);
        case TypeDesc::primitive:
            // Scalars ignore the extra level; it counts for the hashtable, whose entries then lie
            // two levels below this payload.
            return read_shared_form(reader, desc.code, depth + 1);
        case TypeDesc::array:
            if (desc.rank >= 2) {
                V18_TRY(a, read_value_elements(reader, depth + 1));
                return make_value<18>(JaggedArray{std::move(a)});
            }
            return read_shared_form(reader, desc.code, depth + 1);
        case TypeDesc::dictionary:
            return read_dictionary_body(reader, *desc.key, *desc.value, desc.header, depth + 1);
        default:
            return make_error(6, "invalid dictionary value type descriptor");
    }
}

// ---- type descriptors ----

bool is_array_code(unsigned char b) {
    // The range covers 66 to 71, bool to string. Custom, dictionary and jagged arrays are left
    // out: a header cannot name the first two, and the jagged code is handled as a rank prefix.
    return b == c_object_array || (b >= c_bool_array && b <= c_string_array) || b == c_int_array ||
           b == c_long_array || b == c_hashtable_array;
}

// Covers 2 to 7 and leaves out 8, the null code. The hashtable is in this group because its code
// stands alone in a header, with no further type bytes after it.
bool is_primitive_code(unsigned char b) {
    return (b >= c_bool && b <= c_string) || b == c_int || b == c_long || b == c_hashtable;
}

// Byte 0 means object keys, which travel as full values. Strict mode, used for headers from the
// input, does not take bool keys; the mode for stored headers does. Hashtables, arrays and
// dictionaries are no key types in either mode.
Result<TypeDesc> key_desc(unsigned char b, bool strict) {
    const bool accepted =
        b == 0 || (b >= c_byte && b <= c_string) || b == c_int || b == c_long || (!strict && b == c_bool);
    if (!accepted)
        return make_error(6, "invalid dictionary key type descriptor");
    TypeDesc desc;
    if (b != 0) {
        desc.kind = TypeDesc::primitive;
        desc.code = b;
    }
    return desc;
}

// Strict headers come off the wire, the others are stored headers about to be written: the depth
// error names the direction.
tl::unexpected<Error> descriptor_depth_error(bool strict) {
    return strict ? decode_depth_error() : encode_depth_error();
}

// Every byte read is appended to `collected`, so a nested header is a suffix of it and is copied
// out once per level.
Result<TypeDesc> parse_type_desc(ByteReader& reader, Bytes& collected, bool strict, int depth) {
    // Parses one value type, recursing for nested dictionaries. 09 describes an int, 40 40 49 an
    // int array of rank 3, and 14 09 07 a dictionary from int to string whose own header is 09 07.
    V18_TRY(b, reader.read_u8());
    collected.push_back(b);
    TypeDesc desc;
    if (b == 0)
        return desc;
    if (is_primitive_code(b)) {
        desc.kind = TypeDesc::primitive;
        desc.code = b;
        return desc;
    }
    if (is_array_code(b)) {
        desc.kind = TypeDesc::array;
        desc.code = b;
        desc.rank = 1;
        return desc;
    }
    if (b == c_jagged) {
        // Each further rank is one more level of nesting; counting it keeps headers short.
        uint32_t rank = 2;
        // Each further jagged byte raises the rank by one until an element array code ends the
        // run. The first of them already means rank 2, as the element code stands for an array
        // itself.
        for (;;) {
            // Rank 2 counts as one level below the current depth. Because this runs before each
            // byte is read, a long run of jagged bytes stops at the limit and the rank stays far
            // from overflowing.
            if (depth + static_cast<int>(rank) - 1 > BinaryV18::max_depth)
                return descriptor_depth_error(strict);
            V18_TRY(next, reader.read_u8());
            collected.push_back(next);
            if (next == c_jagged) {
                ++rank;
                continue;
            }
            if (!is_array_code(next))
                return make_error(6, "invalid dictionary array type descriptor");
            desc.kind = TypeDesc::array;
            desc.code = next;
            desc.rank = rank;
            return desc;
        }
    }
    if (b == c_dictionary) {
        // Bounds the recursion below: each nested dictionary type adds one level, even though no
        // data has been read yet.
        if (depth + 1 > BinaryV18::max_depth)
            return descriptor_depth_error(strict);
        // Taken after the dictionary code was collected, so the nested header starts at its key
        // byte. That is the form is_dictionary_header and GenericDictionary expect.
        const size_t start = collected.size();
        V18_TRY(nested_key_byte, reader.read_u8());
        collected.push_back(nested_key_byte);
        V18_TRY(nested_key, key_desc(nested_key_byte, strict));
        V18_TRY(nested_value, parse_type_desc(reader, collected, strict, depth + 1));
        desc.kind = TypeDesc::dictionary;
        // Shared pointers to const let a TypeDesc hold descriptors of its own type, and copies of
        // it share the subtree, which is not changed after this point.
        desc.key = std::make_shared<const TypeDesc>(std::move(nested_key));
        desc.value = std::make_shared<const TypeDesc>(std::move(nested_value));
        desc.header.assign(collected.begin() + static_cast<std::ptrdiff_t>(start), collected.end());
        return desc;
    }
    return make_error(6, "invalid dictionary value type descriptor");
}

}  // namespace

// ---- public building blocks ----

void BinaryV18::write_varuint(Bytes& out, uint64_t v) {
    // Seven bits per byte, lowest group first, with the high bit set on all bytes but the last.
    // 300 is AC 02: the low seven bits are 44, plus 0x80, then 300 >> 7 = 2. Zero still produces
    // one byte.
    while (v >= 0x80) {
        // The cast keeps the low eight bits only; the higher ones are still in v and are sent by
        // later rounds.
        out.push_back(static_cast<unsigned char>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<unsigned char>(v));
}

Result<uint32_t> BinaryV18::read_varuint32(ByteReader& reader) {
    uint32_t v = 0;
    for (int i = 0; i < 5; ++i) {
        V18_TRY(b, reader.read_u8());
        // Four bytes have supplied 28 bits, so the fifth may add no more than four: at most 15 and
        // no continuation bit. The largest accepted input is FF FF FF FF 0F. Longer spellings of
        // small numbers, such as 80 00 for zero, are accepted.
        if (i == 4) {
            if (b & 0x80)
                return make_error(6, "varuint32 too long");
            if (b > 15)
                return make_error(6, "varuint32 overflow");
        }
        v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80))
            break;
    }
    return v;
}

Result<uint64_t> BinaryV18::read_varuint64(ByteReader& reader) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        V18_TRY(b, reader.read_u8());
        // Nine bytes have supplied 63 bits, which leaves one for the tenth.
        if (i == 9) {
            if (b & 0x80)
                return make_error(6, "varuint64 too long");
            if (b > 1)
                return make_error(6, "varuint64 overflow");
        }
        v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if (!(b & 0x80))
            break;
    }
    return v;
}

Result<std::string> BinaryV18::read_string(ByteReader& reader) {
    V18_TRY(length, read_varuint32(reader));
    // Refuses the length before any string byte is read, using the limit the writer keeps.
    if (length > max_string_bytes)
        return make_error(6, "string UTF-8 length exceeds 32767");
    V18_TRY(span, reader.read_span(length));
    return std::string(reinterpret_cast<const char*>(span.data()), span.size());
}

// Reads an optional text in the form of a full value limited to two codes. A present but empty
// string stays distinct from an absent one here, even though write_debug_message does not send
// that case.
Result<std::optional<std::string>> BinaryV18::read_string_or_null(ByteReader& reader) {
    V18_TRY(type, reader.read_u8());
    if (type == c_string) {
        V18_TRY(s, read_string(reader));
        return std::optional<std::string>(std::move(s));
    }
    if (type == c_null)
        return std::optional<std::string>();
    return make_error(6, "expected typed string-or-null");
}

Result<void> BinaryV18::write_parameters(Bytes& out, const Dictionary& parameters, int depth) {
    // The count is one byte. 256 entries would be cut to a count of 0 and the reader would take
    // the first key for whatever comes next.
    if (parameters.size() > 255)
        return make_error(6, "parameter count exceeds 255");
    out.push_back(static_cast<unsigned char>(parameters.size()));
    for (const auto& [key, value] : parameters) {
        out.push_back(key);
        // Parameters are full values directly below the table, without the payload level a
        // Dictionary value has. In a message body the table is at depth 0 and its values at depth
        // 1.
        V18_CHECK(write_value(out, value, depth + 1));
    }
    return {};
}

Result<Dictionary> BinaryV18::read_parameters(ByteReader& reader, int depth) {
    // One byte of count, so at most 255 entries, whatever the input claims.
    V18_TRY(count, reader.read_u8());
    Dictionary parameters;
    for (unsigned i = 0; i < count; ++i) {
        V18_TRY(key, reader.read_u8());
        V18_TRY(value, read_value(reader, depth + 1));
        // A key repeated on the wire replaces the earlier Value.
        parameters[key] = std::move(value);
    }
    return parameters;
}

Result<BinaryV18::DictionaryHeader> BinaryV18::parse_dictionary_header(ByteReader& reader, bool strict,
                                                                       int depth) {
    DictionaryHeader header;
    V18_TRY(key_byte, reader.read_u8());
    header.header.push_back(key_byte);
    V18_TRY(key, key_desc(key_byte, strict));
    // The value type appends its bytes to the same buffer as the key, so header.header ends up as
    // the exact header from the input, ready to be stored, compared or written again.
    V18_TRY(value, parse_type_desc(reader, header.header, strict, depth));
    header.key = std::move(key);
    header.value = std::move(value);
    return header;
}

Result<BinaryV18::DictionaryHeader> BinaryV18::check_dictionary_header(std::span<const unsigned char> bytes,
                                                                       int depth) {
    ByteReader reader(bytes);
    // Stored headers are parsed in non-strict mode, which also makes the depth error speak of
    // encoding.
    V18_TRY(header, parse_dictionary_header(reader, false, depth));
    // The stored bytes are written to the wire unchanged. A leftover byte would be taken by the
    // reader for the start of the entry count.
    if (remaining(reader) != 0)
        return make_error(6, "dictionary header has trailing bytes");
    return header;
}

// ---- IProtocol ----

Result<void> BinaryV18::serialize_value(Bytes& out, const Value& value, int depth) const {
    // Appends a bare value with no frame and no encryption. The caller gives the starting depth;
    // after an error `out` may hold part of the value.
    return write_value(out, value, depth);
}

Result<Value> BinaryV18::deserialize_value(ByteReader& reader, int depth) const {
    // Reads one value and leaves the reader just behind it. Unlike read_body it does not object to
    // bytes that follow.
    return read_value(reader, depth);
}

namespace {

// Produces exactly 39 bytes: seven fixed ones and a 32-byte id field. read_body checks for that
// size, so a new field would need init_body_bytes changed as well.
void write_init_body(Bytes& out, const InitMessage& init) {
    out.push_back(init.protocol_major);
    out.push_back(init.protocol_minor);
    out.push_back(static_cast<unsigned char>(init.init_b2 << 1));
    // Flag in bit 7, major version in bits 4 to 6, minor in bits 0 to 3. Flag set with version 4.1
    // gives 80 | 40 | 01 = C1. The masks keep a number that is too large out of its neighbour's
    // bits, so a major of 9 is sent as 1.
    out.push_back(static_cast<unsigned char>((init.init_flag ? 0x80 : 0) |
                                             ((init.client_version_major & 0x07) << 4) |
                                             (init.client_version_minor & 0x0F)));
    out.push_back(init.client_version_revision);
    out.push_back(init.client_version_build);
    out.push_back(0);
    // A longer id is cut to 32 bytes and a shorter one padded with zeros, so the length of the
    // field never varies.
    const size_t id_bytes = std::min(init.app_id.size(), init_app_id_bytes);
    out.insert(out.end(), init.app_id.begin(), init.app_id.begin() + static_cast<std::ptrdiff_t>(id_bytes));
    out.insert(out.end(), init_app_id_bytes - id_bytes, 0);
}

// Indexes the body directly and needs the full 39 bytes; read_body checks the size before calling.
InitMessage read_init_body(std::span<const unsigned char> body) {
    InitMessage init;
    init.protocol_major = body[0];
    init.protocol_minor = body[1];
    init.init_b2 = static_cast<uint8_t>(body[2] >> 1);
    init.init_flag = (body[3] & 0x80) != 0;
    init.client_version_major = static_cast<uint8_t>((body[3] >> 4) & 0x07);
    init.client_version_minor = static_cast<uint8_t>(body[3] & 0x0F);
    init.client_version_revision = body[4];
    init.client_version_build = body[5];
    // Byte 6 is the constant zero of the writer and is passed over. The id ends at the first zero
    // byte, or fills all 32 bytes when there is none.
    const auto id = body.subspan(7, init_app_id_bytes);
    const auto end = std::find(id.begin(), id.end(), 0);
    init.app_id.assign(id.begin(), end);
    return init;
}

// The position of the message's alternative is also the kind number on the wire, so this switch
// and the one in read_body have to stay aligned. Parameters start at depth 0 in each kind that has
// them.
Result<void> write_body(Bytes& out, const Message& message) {
    switch (message.index()) {
        case 0:
            write_init_body(out, *message.get_if<0>());
            return {};
        case 1:
            // An init response is sent as one zero byte; the reader takes an empty body as well.
            out.push_back(0);
            return {};
        case 2: {
            const auto& m = *message.get_if<2>();
            out.push_back(m.opcode);
            return BinaryV18::write_parameters(out, m.parameters, 0);
        }
        case 3: {
            const auto& m = *message.get_if<3>();
            return write_response_fields(out, m.opcode, m.return_code, m.debug_message, m.parameters, 0);
        }
        case 4: {
            const auto& m = *message.get_if<4>();
            out.push_back(m.code);
            return BinaryV18::write_parameters(out, m.parameters, 0);
        }
        case 5: {
            const auto& m = *message.get_if<5>();
            put_le<uint16_t>(out, static_cast<uint16_t>(m.code));
            // Unlike a response's debug text, a present disconnect text is sent even when empty.
            if (m.message) {
                out.push_back(c_string);
                V18_CHECK(write_string_payload(out, *m.message));
            } else {
                out.push_back(c_null);
            }
            return BinaryV18::write_parameters(out, m.parameters, 0);
        }
        case 6: {
            const auto& m = *message.get_if<6>();
            out.push_back(m.opcode);
            return BinaryV18::write_parameters(out, m.parameters, 0);
        }
        case 7: {
            const auto& m = *message.get_if<7>();
            return write_response_fields(out, m.opcode, m.return_code, m.debug_message, m.parameters, 0);
        }
        case 8:
            return write_value(out, message.get_if<8>()->value, 0);
        case 9: {
            // A raw message is its own body. The decoder returns this alternative for kind 9, with
            // the bytes untouched.
            const auto& data = message.get_if<9>()->data;
            out.insert(out.end(), data.begin(), data.end());
            return {};
        }
        default:
            return make_error(3, "unsupported BinaryV18 kind");
    }
}

// Serves both the normal and the internal response, which have the same fields. It mirrors
// write_response_fields, so the two must change together.
template <class Response>
Result<Response> read_response_body(ByteReader& reader) {
    Response response;
    V18_TRY(opcode, reader.read_u8());
    V18_TRY(return_code, read_i16(reader));
    V18_TRY(debug_message, BinaryV18::read_string_or_null(reader));
    V18_TRY(parameters, BinaryV18::read_parameters(reader, 0));
    response.opcode = opcode;
    response.return_code = return_code;
    response.debug_message = std::move(debug_message);
    response.parameters = std::move(parameters);
    return response;
}

template <class Request>
Result<Request> read_request_body(ByteReader& reader) {
    Request request;
    V18_TRY(opcode, reader.read_u8());
    V18_TRY(parameters, BinaryV18::read_parameters(reader, 0));
    request.opcode = opcode;
    request.parameters = std::move(parameters);
    return request;
}

// Indexed by kind. Entry 0 is null because an init body returns from its own branch after an exact
// size check; kind 9 returns early too and has no entry.
constexpr std::array<const char*, 9> trailing_texts{
    nullptr,
    "InitResponse packet has trailing bytes",
    "Operation packet has trailing bytes",
    "OperationResponse packet has trailing bytes",
    "Event packet has trailing bytes",
    "DisconnectMessage packet has trailing bytes",
    "InternalOperationRequest packet has trailing bytes",
    "InternalOperationResponse packet has trailing bytes",
    "Message packet has trailing bytes",
};

// The bodies of kinds 1 to 8 must be used up completely, which the test at the end enforces.
// Results own copies of their data, so the body may go away after the call, as the decrypted one
// does.
Result<Message> read_body(uint8_t kind, std::span<const unsigned char> body) {
    ByteReader reader(body);
    Message message;
    switch (kind) {
        case 0:
            if (body.size() != init_body_bytes)
                return make_error(6, "init payload must be 39 bytes");
            return Message(read_init_body(body));
        case 1:
            // At most one byte is read and its value is ignored; a second one would be reported as
            // trailing.
            if (!body.empty())
                V18_CHECK(reader.read_u8());
            message = Message(InitResponseMessage{});
            break;
        case 2: {
            V18_TRY(m, read_request_body<OperationRequestMessage>(reader));
            message = Message(std::move(m));
            break;
        }
        case 3: {
            V18_TRY(m, read_response_body<OperationResponseMessage>(reader));
            message = Message(std::move(m));
            break;
        }
        case 4: {
            EventMessage event;
            V18_TRY(code, reader.read_u8());
            V18_TRY(parameters, BinaryV18::read_parameters(reader, 0));
            event.code = code;
            event.parameters = std::move(parameters);
            message = Message(std::move(event));
            break;
        }
        case 5: {
            DisconnectMessage disconnect;
            V18_TRY(code, read_i16(reader));
            V18_TRY(text, BinaryV18::read_string_or_null(reader));
            V18_TRY(parameters, BinaryV18::read_parameters(reader, 0));
            disconnect.code = code;
            disconnect.message = std::move(text);
            disconnect.parameters = std::move(parameters);
            message = Message(std::move(disconnect));
            break;
        }
        case 6: {
            V18_TRY(m, read_request_body<InternalOperationRequestMessage>(reader));
            message = Message(std::move(m));
            break;
        }
        case 7: {
            V18_TRY(m, read_response_body<InternalOperationResponseMessage>(reader));
            message = Message(std::move(m));
            break;
        }
        case 8: {
            V18_TRY(value, read_value(reader, 0));
            message = Message(GenericValueMessage{std::move(value)});
            break;
        }
        default:
            return Message(RawMessage{std::vector<unsigned char>(body.begin(), body.end())});
    }
    // Reached only through the branches that break, that is kinds 1 to 8, so the index is in range
    // and the text is not null.
    if (remaining(reader) != 0)
        return make_error(6, trailing_texts[kind]);
    return message;
}

}  // namespace

Result<Bytes> BinaryV18::serialize_message(const Message& message) const {
    // The index is a small number, which leaves bit 7 of the byte free for the encrypted flag.
    const auto kind = static_cast<uint8_t>(message.index());
    const auto kind_byte = static_cast<unsigned char>(kind | (message.encrypted ? 0x80 : 0));
    // The body is built in a buffer kept across calls, so the frame handed out is allocated once
    // at its final size; a buffer grown by one very large message is let go afterwards.
    thread_local Bytes scratch;
    // Runs on every way out, errors included. clear() keeps the capacity, so only the swap with an
    // empty buffer gives the memory back.
    struct Release {
        ~Release() {
            if (scratch.capacity() > max_kept_scratch_bytes)
                Bytes().swap(scratch);
        }
    } release;
    // Drops the body of the previous call, and also what a failed call left half written. Since
    // the buffer belongs to the thread, nothing called from here may enter serialize_message again
    // on that thread before the frame is copied.
    scratch.clear();
    V18_CHECK(write_body(scratch, message));
    // A view of whichever buffer holds the final payload. It is set only once the body is
    // complete, as growth of scratch could move its storage.
    std::span<const unsigned char> payload = scratch;
    // Declared outside the branch so that it lives as long as the view pointing to it; the result
    // inside the branch is gone at its closing brace.
    Bytes ciphertext;
    if (message.encrypted) {
        V18_TRY(encrypted, encrypt_payload(kind, true, scratch));
        ciphertext = std::move(encrypted);
        payload = ciphertext;
    }
    Bytes frame;
    // Two extra bytes for magic and kind, which stay readable in an encrypted frame because only
    // the body is encrypted.
    frame.reserve(payload.size() + 2);
    frame.push_back(magic_byte);
    frame.push_back(kind_byte);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Result<Message> BinaryV18::deserialize_message(std::span<const unsigned char> frame) const {
    if (frame.size() < 2)
        return make_error(1, "BinaryV18 packet too short");
    if (frame[0] != magic_byte)
        return make_error(2, "BinaryV18 bad magic");
    // The low seven bits are the kind. Kinds from 10 up are refused before decryption, so
    // read_body sees 0 to 9 only and its default branch means kind 9.
    const auto kind = static_cast<uint8_t>(frame[1] & 0x7F);
    if (kind >= 10)
        return make_error(3, "unsupported BinaryV18 kind");
    const bool encrypted = (frame[1] & 0x80) != 0;
    const auto payload = frame.subspan(2);
    // The lambda gives V18_TRY something to return from, so a failed decryption becomes the value
    // of `message` and both paths meet again below. The decrypted buffer ends with the lambda,
    // after read_body has copied what it needs.
    Result<Message> message = [&]() -> Result<Message> {
        if (!encrypted)
            return read_body(kind, payload);  // a clear payload is the body as it stands
        V18_TRY(body, decrypt_payload(kind, true, payload));
        return read_body(kind, body);
    }();
    // Only a decoded message can carry the flag; an error passes through as it is. Keeping the
    // flag means that serializing the message again encrypts it again.
    if (message)
        message->encrypted = encrypted;
    return message;
}

#undef V18_TRY
#undef V18_CHECK

}  // namespace tavix::ser
