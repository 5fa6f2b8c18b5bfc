// Seeded random Values through encode and decode: an asymmetry between a codec's writer and reader
// (a field written in one width and read in another, a count off by one, a container rule applied
// on one side only) shows up as a Value that does not come back equal.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "serialization/binary_v16.hpp"
#include "serialization/ipc_binary.hpp"
#include "support/codec_bytes.hpp"

namespace tavix::ser {
namespace {

// Draws a random Value: next picks an index, make builds that alternative, and the container
// helpers call next again with one level fewer. The draws all come from one engine, so a seed
// repeats its sequence, but only under the same toolchain: the standard leaves the mapping of
// uniform_int_distribution and the evaluation order of function arguments to the implementation.
class ValueGenerator {
  public:
    // `alternatives` lists the indexes the generator may produce at any depth.
    ValueGenerator(uint32_t seed, std::vector<size_t> alternatives, bool client_codec)
        : rng_(seed), alternatives_(std::move(alternatives)), client_codec_(client_codec) {}

    // At level 0 a container index is replaced by 4, a plain int, whether or not 4 is among the
    // alternatives. Both tests below list it, so the swap brings in nothing their codec is not
    // meant to carry.
    Value next(int levels_left) {
        size_t index = alternatives_[pick(alternatives_.size())];
        // Containers of Values only while levels remain, so every Value stays within the limits.
        if (levels_left == 0 && is_container(index))
            index = 4;
        return make(index, levels_left);
    }

  private:
    // Lists the indexes whose Values hold other Values. 22, 29 and 30 carry raw bytes only, so
    // they may appear at any level. A new case in make that calls next, directly or through a
    // helper, must be added here too.
    static bool is_container(size_t index) {
        return index == 17 || index == 18 || (index >= 19 && index <= 21) || (index >= 23 && index <= 28);
    }

    // Both ends of the distribution are included, hence n - 1. n must be at least 1: for 0 the
    // subtraction wraps and the result could be any size_t, so the list of alternatives must not
    // be empty.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    // Gives 0 to 3, small enough to keep nested Values short while empty strings, arrays and
    // tables still come up often.
    size_t count() { return pick(4); }
    // Any bit pattern, NaNs and infinities included: the codecs must carry floats bit for bit.
    template <class T>
    T number() {
        // The engine yields 32 bits a call, so an 8-byte type joins two draws, the first operand
        // shifted into the high half. The cast to uint64_t must come before the shift, or the high
        // bits could be lost.
        if constexpr (sizeof(T) == 8) {
            return std::bit_cast<T>(uint64_t(rng_()) << 32 | rng_());
        } else {
            return std::bit_cast<T>(static_cast<uint32_t>(rng_()));
        }
    }
    // One letter repeated 0, 3, 6 or 9 times.
    std::string text() { return std::string(count() * 3, static_cast<char>('a' + pick(26))); }
    std::vector<unsigned char> bytes() {
        return std::vector<unsigned char>(count(), static_cast<unsigned char>(rng_()));
    }

    // Keys are single random bytes. A repeated key overwrites the earlier entry, so the result can
    // hold fewer entries than were drawn.
    Dictionary dictionary(int levels_left) {
        Dictionary d;
        for (size_t i = count(); i > 0; --i)
            d[static_cast<unsigned char>(rng_())] = next(levels_left - 1);
        return d;
    }
    std::shared_ptr<Hashtable> table(int levels_left) {
        auto t = std::make_shared<Hashtable>();
        for (size_t i = count(); i > 0; --i)
            t->emplace(next(levels_left - 1), next(levels_left - 1));
        return t;
    }
    GenericDictionary generic(int levels_left) {
        // The client codec writes two dynamic sides; a 'b'/dynamic header would come back as a Dictionary.
        GenericDictionary g;
        // For the other codec the header is 0 to 3 random bytes unrelated to the pairs, so it must
        // come back exactly as it was given.
        g.header = client_codec_ ? std::vector<unsigned char>{'*', '*'} : bytes();
        for (size_t i = count(); i > 0; --i)
            g.pairs.emplace_back(next(levels_left - 1), next(levels_left - 1));
        return g;
    }
    template <class T, class F>
    std::vector<T> list(F make_one) {
        std::vector<T> out;
        for (size_t i = count(); i > 0; --i)
            out.push_back(make_one());
        return out;
    }

    // The case numbers are the indexes the tests pass in. An index without a case, such as 28,
    // falls out of the switch and gives an empty Value.
    Value make(size_t index, int levels_left) {
        switch (index) {
            case 0:
                return Value();
            case 1:
                return Value(pick(2) == 1);
            case 2:
                return Value(static_cast<unsigned char>(rng_()));
            case 3:
                return Value(static_cast<short>(rng_()));
            case 4:
                return Value(static_cast<int>(rng_()));
            case 5:
                return Value(number<long long>());
            case 6:
                return Value(number<float>());
            case 7:
                return Value(number<double>());
            case 8:
                return Value(text());
            case 9:
                return Value(bytes());
            case 10:
                return Value(list<bool>([&] { return pick(2) == 1; }));
            case 11:
                return Value(list<short>([&] { return static_cast<short>(rng_()); }));
            case 12:
                return Value(list<int>([&] { return static_cast<int>(rng_()); }));
            case 13:
                return Value(list<long long>([&] { return number<long long>(); }));
            case 14:
                return Value(list<float>([&] { return number<float>(); }));
            case 15:
                return Value(list<double>([&] { return number<double>(); }));
            case 16:
                return Value(list<std::string>([&] { return text(); }));
            case 17:
                return Value(list<Value>([&] { return next(levels_left - 1); }));
            case 18:
                // Holds the same contents as 17 and differs only in its wrapper type.
                return Value(JaggedArray{list<Value>([&] { return next(levels_left - 1); })});
            case 19:
                return Value(dictionary(levels_left));
            case 20:
                return Value(generic(levels_left));
            case 21:
                // About one table in five is a null pointer, but never for the client codec. The
                // draw is made before the codec is tested, so it is used up either way.
                return Value(pick(5) == 0 && !client_codec_ ? std::shared_ptr<Hashtable>()
                                                            : table(levels_left));
            case 22:
                return Value(RawCustomValue{static_cast<uint8_t>(rng_()), bytes()});
            case 23:
                return Value(EventMessage{static_cast<uint8_t>(rng_()), dictionary(levels_left)});
            case 24:
                return Value(OperationRequestMessage{static_cast<uint8_t>(rng_()), dictionary(levels_left)});
            case 25:
                // A missing text and an empty one are both drawn and are different values. Braces
                // fix the order of the draws from left to right, unlike the arguments of a
                // function call.
                return Value(OperationResponseMessage{
                    static_cast<uint8_t>(rng_()), static_cast<int16_t>(rng_()),
                    pick(2) ? std::optional<std::string>(text()) : std::nullopt, dictionary(levels_left)});
            case 26:
                return Value(list<Dictionary>([&] { return dictionary(levels_left - 1); }));
            case 27:
                return Value(list<GenericDictionary>([&] { return generic(levels_left); }));
            case 29:
                return Value(list<RawCustomValue>([&] {
                    return RawCustomValue{static_cast<uint8_t>(rng_()), bytes()};
                }));
            case 30:
                return Value(PreSerializedValue{bytes()});
        }
        return Value();
    }

    // Shared by every helper, so adding, removing or reordering a draw changes all the Values
    // after it for a given seed.
    std::mt19937 rng_;
    std::vector<size_t> alternatives_;
    bool client_codec_;
};

// Includes last: range(0, 17) gives 18 indexes, 0 to 17.
std::vector<size_t> range(size_t first, size_t last) {
    std::vector<size_t> out;
    for (size_t i = first; i <= last; ++i)
        out.push_back(i);
    return out;
}

// Takes the generator by reference so that its state moves on and each pass gets a new Value. A
// failed ASSERT leaves only this function, which is why both tests call it as their last step.
void expect_round_trips(const IProtocol& codec, ValueGenerator& generator) {
    for (int i = 0; i < 2000; ++i) {
        SCOPED_TRACE(i);
        // Allows four levels below the outermost Value before containers are swapped for ints.
        Value value = generator.next(4);
        auto encoded = test::encode_value(codec, value);
        ASSERT_TRUE(encoded) << encoded.error().message;
        auto decoded = test::decode_value(codec, *encoded);
        ASSERT_TRUE(decoded.value) << decoded.value.error().message;
        // Catches a reader that stops early or runs on even though the Value it built looks right.
        EXPECT_EQ(decoded.consumed, encoded->size());
        // Plain floating-point comparison finds a NaN unequal to itself, so Value's own comparison
        // has to do better for the generated NaNs to pass. The bytes are printed so that a failure
        // can be decoded by hand.
        EXPECT_TRUE(*decoded.value == value) << test::to_hex(*encoded);
    }
}

TEST(CodecRoundTrip, IPCBinaryCarriesEveryAlternative) {
    // Arrays of Hashtables compare by table identity, so they cannot come back equal; the golden
    // vectors cover them.
    std::vector<size_t> alternatives = range(0, 27);
    alternatives.push_back(29);
    alternatives.push_back(30);
    // false lets in null tables and random generic headers.
    ValueGenerator generator(20261219, alternatives, false);
    expect_round_trips(IPCBinaryProtocol(), generator);
}

TEST(CodecRoundTrip, BinaryV16CarriesItsAlternatives) {
    // 18 is left out and 19 to 22 are added, so this codec gets no JaggedArray, message, array of
    // dictionaries or pre-serialized value.
    std::vector<size_t> alternatives = range(0, 17);
    for (size_t i : {19, 20, 21, 22})
        alternatives.push_back(i);
    // true keeps tables non-null and fixes generic headers to two '*' bytes.
    ValueGenerator generator(61, alternatives, true);
    expect_round_trips(BinaryV16(), generator);
}

}  // namespace
}  // namespace tavix::ser
