/*
 * Implements the content equality and the hash that let a Value be a key of the unordered
 * Hashtable. Both dispatch on the active alternative and recurse: containers come back to
 * operator== or ValueHash for each nested Value, shared tables go through tables_equal and
 * hash_table. The two halves must change together, since whatever equality ignores, such as the
 * order of table entries, the hash has to ignore too. Recursion ends only if no table reaches
 * itself through its own entries.
 */
#include "serialization/value.hpp"

#include <bit>
#include <functional>
#include <type_traits>

namespace tavix::ser {

// A growing std::vector moves copyable elements only if their move constructor cannot throw, so
// one alternative with a throwing move would silently turn reallocations into copies.
static_assert(std::is_nothrow_move_constructible_v<Value>,
              "vectors of Values must move, not copy, when they grow");

// A namespace-scope const is private to its source file by default; the extern declaration in
// value.hpp is what makes this one object visible everywhere.
const Value null_value;

const Value& Dictionary::get_or_null(unsigned char key) const {
    auto it = find(key);
    // A miss inserts nothing. On a hit the reference points into this dictionary, so it must not
    // outlive the entry.
    return it == end() ? null_value : it->second;
}

namespace {

template <class T>
constexpr bool is_shared_table = std::is_same_v<T, std::shared_ptr<Hashtable>>;

// Floats compare by bit pattern: a NaN equals the same NaN, and 0.0 differs from -0.0.
template <class F>
bool same_bits(F a, F b) {
    // std::bit_cast needs source and target of equal size, so the width picks the integer type and
    // the branch that would not compile is discarded.
    if constexpr (sizeof(F) == 4) {
        return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
    } else {
        return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    }
}

// The == of std::vector would apply the float ==, under which a NaN never equals itself. Comparing
// sizes first keeps b[i] in range.
template <class F>
bool same_bits(const std::vector<F>& a, const std::vector<F>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_bits(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

template <class T>
bool equal_alternative(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, std::monostate>) {
        return true;
    } else if constexpr (std::is_floating_point_v<T>) {
        return same_bits(a, b);
    } else if constexpr (std::is_same_v<T, std::vector<float>> || std::is_same_v<T, std::vector<double>>) {
        return same_bits(a, b);
    } else if constexpr (is_shared_table<T>) {
        // Plain == on the pointers would compare addresses; two separate tables with the same
        // entries must be equal here.
        return tables_equal(a, b);
    } else {
        // Containers of Values compare element-wise through operator== of Value; an array of
        // shared Hashtables compares the pointers, so by table identity.
        return a == b;
    }
}

// std::hash promises stable results only within one run of the program, so hashes built on this
// must not be stored or sent.
uint64_t string_hash(std::string_view text) noexcept {
    return std::hash<std::string_view>{}(text);
}

// Order matters, because each result seeds the next step. An empty range gives 0, while a single
// element hashing to 0 gives 0x9e3779b97f4a7c15, so {} and {0} stay apart.
template <class It, class F>
uint64_t fold(It first, It last, F&& element_hash) noexcept {
    uint64_t acc = 0;
    for (; first != last; ++first) {
        acc = hash_combine(acc, element_hash(*first));
    }
    return acc;
}

uint64_t bytes_hash(const std::vector<unsigned char>& bytes) noexcept {
    return fnv1a64(bytes.data(), bytes.size());
}

// The seed s is the alternative index, so equal contents of different types part ways: true starts
// from 1, the byte 1 from 2. The branches match exact types, and a new alternative without a
// branch stops compilation at the final static_assert.
template <class T>
uint64_t hash_alternative(uint64_t s, const T& x) noexcept {
    if constexpr (std::is_same_v<T, std::monostate>) {
        return hash_combine(s, 0);
    } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, unsigned char>) {
        return hash_combine(s, static_cast<uint64_t>(x));
    } else if constexpr (std::is_same_v<T, short> || std::is_same_v<T, int> || std::is_same_v<T, long long>) {
        // Going through int64_t extends the sign: a short -1 is mixed in as 0xFFFFFFFFFFFFFFFF.
        return hash_combine(s, static_cast<uint64_t>(static_cast<int64_t>(x)));
    } else if constexpr (std::is_same_v<T, float>) {
        return hash_combine(s, std::bit_cast<uint32_t>(x));
    } else if constexpr (std::is_same_v<T, double>) {
        return hash_combine(s, std::bit_cast<uint64_t>(x));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return hash_combine(s, string_hash(x));
    } else if constexpr (std::is_same_v<T, std::vector<unsigned char>>) {
        return hash_combine(s, bytes_hash(x));
    } else if constexpr (std::is_same_v<T, PreSerializedValue>) {
        return hash_combine(s, bytes_hash(x.data));
    } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
        // Iterating std::vector<bool> may yield proxy objects; the bool parameter converts them.
        return hash_combine(s, fold(x.begin(), x.end(), [](bool b) { return uint64_t{b ? 1u : 0u}; }));
    } else if constexpr (std::is_same_v<T, std::vector<short>> || std::is_same_v<T, std::vector<int>> ||
                         std::is_same_v<T, std::vector<long long>>) {
        return hash_combine(s, fold(x.begin(), x.end(),
                                    [](auto n) { return static_cast<uint64_t>(static_cast<int64_t>(n)); }));
    } else if constexpr (std::is_same_v<T, std::vector<float>>) {
        return hash_combine(
            s, fold(x.begin(), x.end(), [](float f) { return uint64_t{std::bit_cast<uint32_t>(f)}; }));
    } else if constexpr (std::is_same_v<T, std::vector<double>>) {
        return hash_combine(s, fold(x.begin(), x.end(), [](double d) { return std::bit_cast<uint64_t>(d); }));
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return hash_combine(s, fold(x.begin(), x.end(), [](const std::string& t) { return string_hash(t); }));
    } else if constexpr (std::is_same_v<T, std::vector<Value>>) {
        return hash_combine(s, fold(x.begin(), x.end(), ValueHash{}));
    } else if constexpr (std::is_same_v<T, JaggedArray>) {
        return hash_combine(s, fold(x.elements.begin(), x.elements.end(), ValueHash{}));
    } else if constexpr (std::is_same_v<T, Dictionary>) {
        return hash_combine(s, hash_dictionary(x));
    } else if constexpr (std::is_same_v<T, GenericDictionary>) {
        return hash_combine(s, hash_generic_dictionary(x));
    } else if constexpr (is_shared_table<T>) {
        return hash_combine(s, hash_table(x));
    } else if constexpr (std::is_same_v<T, RawCustomValue>) {
        return hash_combine(hash_combine(s, x.code), bytes_hash(x.payload));
    } else if constexpr (std::is_same_v<T, EventMessage>) {
        return hash_combine(hash_combine(s, x.code), hash_dictionary(x.parameters));
    } else if constexpr (std::is_same_v<T, OperationRequestMessage>) {
        return hash_combine(hash_combine(s, x.opcode), hash_dictionary(x.parameters));
    } else if constexpr (std::is_same_v<T, OperationResponseMessage>) {
        s = hash_combine(s, x.opcode);
        s = hash_combine(s, static_cast<uint64_t>(static_cast<int64_t>(x.return_code)));
        // Absent text contributes 0. Should a present text hash to 0 as well, that is a mere
        // collision, which operator== resolves.
        s = hash_combine(s, x.debug_message ? string_hash(*x.debug_message) : 0);
        return hash_combine(s, hash_dictionary(x.parameters));
    } else if constexpr (std::is_same_v<T, std::vector<Dictionary>>) {
        return hash_combine(s, fold(x.begin(), x.end(), hash_dictionary));
    } else if constexpr (std::is_same_v<T, std::vector<GenericDictionary>>) {
        return hash_combine(s, fold(x.begin(), x.end(), hash_generic_dictionary));
    } else if constexpr (std::is_same_v<T, std::vector<std::shared_ptr<Hashtable>>>) {
        // Hashes contents although equality compares pointers. That still agrees, as identical
        // pointers lead to identical contents; arrays of distinct but equal tables merely collide.
        return hash_combine(s, fold(x.begin(), x.end(), hash_table));
    } else {
        static_assert(std::is_same_v<T, std::vector<RawCustomValue>>, "every alternative is hashed");
        uint64_t a = 0;
        for (const auto& custom : x) {
            a = hash_combine(a, custom.code);
            a = hash_combine(a, bytes_hash(custom.payload));
        }
        return hash_combine(s, a);
    }
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
    if (a.index() != b.index()) {
        return false;
    }
    return a.visit([&b](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The dereference relies on the index check above: with equal indexes b holds a T too, so
        // get_if finds it.
        return equal_alternative(x, *b.get_if<T>());
    });
}

std::size_t ValueHash::operator()(const Value& value) const noexcept {
    return value.visit([&value](const auto& x) -> std::size_t { return hash_alternative(value.index(), x); });
}

bool operator==(const JaggedArray& a, const JaggedArray& b) {
    return a.elements == b.elements;
}

// Pairs compare in stored order, so the same entries in another order are unequal;
// hash_generic_dictionary depends on the order likewise.
bool operator==(const GenericDictionary& a, const GenericDictionary& b) {
    return a.header == b.header && a.pairs == b.pairs;
}

bool operator==(const RawCustomValue& a, const RawCustomValue& b) {
    return a.code == b.code && a.payload == b.payload;
}

bool operator==(const PreSerializedValue& a, const PreSerializedValue& b) {
    return a.data == b.data;
}

bool operator==(const EventMessage& a, const EventMessage& b) {
    return a.code == b.code && a.parameters == b.parameters;
}

bool operator==(const OperationRequestMessage& a, const OperationRequestMessage& b) {
    return a.opcode == b.opcode && a.parameters == b.parameters;
}

bool operator==(const OperationResponseMessage& a, const OperationResponseMessage& b) {
    // An absent debug text differs from an empty one.
    return a.opcode == b.opcode && a.return_code == b.return_code && a.debug_message == b.debug_message &&
           a.parameters == b.parameters;
}

bool tables_equal(const std::shared_ptr<Hashtable>& a, const std::shared_ptr<Hashtable>& b) {
    // Settles the null cases, so both pointers can be dereferenced below.
    if (!a || !b) {
        return !a && !b;
    }
    // Equal sizes make the one-way search sufficient: keys are unique, so if all n keys of a are
    // found among the n of b, b has none left over.
    if (a->size() != b->size()) {
        return false;
    }
    for (const auto& [key, mapped] : *a) {
        auto it = b->find(key);
        if (it == b->end() || !(it->second == mapped)) {
            return false;
        }
    }
    return true;
}

// 64-bit FNV-1a: XOR the byte in first, then multiply by the prime. With size 0 the data pointer
// is never read and the offset basis comes back.
uint64_t fnv1a64(const unsigned char* data, std::size_t size) noexcept {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < size; ++i) {
        h = (h ^ data[i]) * 0x100000001b3ULL;
    }
    return h;
}

// XOR over the entries, so the result does not depend on their order.
uint64_t hash_dictionary(const Dictionary& dict) noexcept {
    uint64_t h = 0;
    for (const auto& [key, value] : dict) {
        // The key must be mixed into each term: with values alone, two entries holding equal
        // values would cancel to 0 under XOR.
        h ^= hash_combine(key, ValueHash{}(value));
    }
    return h;
}

uint64_t hash_generic_dictionary(const GenericDictionary& dict) noexcept {
    // The header hash seeds the chain, so with no pairs it is the result.
    uint64_t h = bytes_hash(dict.header);
    for (const auto& [key, value] : dict.pairs) {
        h = hash_combine(h, ValueHash{}(key));
        h = hash_combine(h, ValueHash{}(value));
    }
    return h;
}

// XOR over the entries: tables with equal entries hash alike whatever their bucket layout.
uint64_t hash_table(const std::shared_ptr<Hashtable>& table) noexcept {
    if (!table) {
        // An empty table also hashes to 0, though tables_equal tells it from null; unequal values
        // may share a hash.
        return 0;
    }
    uint64_t h = 0;
    for (const auto& [key, mapped] : *table) {
        // hash_combine treats its arguments differently, so 3 mapped to 5 and 5 mapped to 3 give
        // different terms, and an entry whose key equals its value does not vanish as it would
        // under plain XOR.
        h ^= hash_combine(ValueHash{}(key), ValueHash{}(mapped));
    }
    return h;
}

}  // namespace tavix::ser
