// Seeded random Values through encode and decode: what comes back equals what went in, and the
// decoder takes exactly the bytes the encoder wrote.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "binary_v18_test_util.hpp"
#include "serialization/message.hpp"

namespace tavix::test::v18 {
namespace {

using ser::GenericDictionary;

// Pushes thousands of generated Values through the BinaryV18 encoder and decoder and stops at the
// first one that comes back different. A single generator builds each tree recursively: a call
// draws a kind, and container kinds call back into it with a larger depth until just leaf kinds
// can be drawn. The draws share one seeded engine, so a failing value is reached again by running
// its loop from the start, and one extra draw shifts everything after it. The tests then compare
// by equality, by re-encoded bytes, or through whole message frames.
class RandomValues {
  public:
    // Pass false when results are compared with ==; pick 28 then yields a text in place of an
    // array of tables.
    explicit RandomValues(uint32_t seed, bool hashtable_arrays)
        : rng_(seed), hashtable_arrays_(hashtable_arrays) {}

    // Depth is the nesting level of the Value being made, 0 for a whole value. Containers may skip
    // several levels at once: a generic drawn at depth 5 with shape 3 puts its Dictionary's Values
    // at depth 9. From depth 6 on the picks stop at 16, which are all leaves, so the recursion
    // ends.
    Value any(int depth) {
        // Leaves only near the limit, so every tree stays encodable.
        const int pick = depth >= 6 ? pick_int(0, 16) : pick_int(0, 29);
        switch (pick) {
            case 0:
                return Value();
            case 1:
                return Value(pick_int(0, 1) == 1);
            case 2:
                return byte_v(static_cast<unsigned>(pick_int(0, 255)));
            case 3:
                return short_v(pick_int(-32768, 32767));
            case 4:
                return Value(edgy_int());
            case 5:
                return long_v(edgy_long());
            case 6:
                // Arbitrary bit patterns include NaNs and infinities, so the equality test needs a
                // Value comparison under which a NaN equals itself.
                return Value(std::bit_cast<float>(static_cast<uint32_t>(rng_())));
            case 7:
                return Value(std::bit_cast<double>(static_cast<uint64_t>(rng_()) << 32 | rng_()));
            case 8:
                return Value(text());
            case 9:
                return Value(bytes());
            case 10: {
                // Lengths up to 20 cover partly filled last bytes, since the wire form packs eight
                // flags to a byte.
                std::vector<bool> a(static_cast<size_t>(pick_int(0, 20)));
                for (size_t i = 0; i < a.size(); ++i)
                    a[i] = pick_int(0, 1) == 1;
                return Value(std::move(a));
            }
            case 11:
                return Value(std::vector<short>{static_cast<short>(pick_int(-32768, 32767)), 0});
            case 12:
                return Value(std::vector<int>{edgy_int(), edgy_int()});
            case 13:
                return Value(std::vector<long long>{edgy_long()});
            case 14:
                return Value(std::vector<float>{1.25f, -0.0f});
            case 15:
                return Value(std::vector<double>{edgy_long() * 0.5});
            case 16:
                return Value(std::vector<std::string>{text(), text()});
            case 17:
                return Value(values(depth));
            case 18:
                return Value(ser::JaggedArray{values(depth)});
            case 19:
                return Value(dictionary(depth + 1));
            case 20:
                return Value(generic(depth));
            case 21:
                return Value(table(depth));
            case 22:
                // The full code range reaches both custom forms: codes up to 99 go inline in the
                // type byte, 100 and above get an explicit code byte.
                return Value(custom(static_cast<uint8_t>(pick_int(0, 255))));
            case 23:
                return Value(ser::EventMessage{byte(), dictionary(depth)});
            case 24:
                return Value(ser::OperationRequestMessage{byte(), dictionary(depth)});
            case 25: {
                std::optional<std::string> debug;
                if (pick_int(0, 1))
                    debug = "t" + text();  // an empty text would come back absent
                return Value(ser::OperationResponseMessage{
                    byte(), static_cast<int16_t>(pick_int(-32768, 32767)), debug, dictionary(depth)});
            }
            case 26:
                return Value(std::vector<Dictionary>{dictionary(depth + 1), dictionary(depth + 1)});
            case 27: {
                // One shape is drawn for the whole array, so its elements all carry the same
                // header. The array has at least one element, though that element may hold no
                // pairs.
                const int shape = pick_int(0, 2);
                std::vector<GenericDictionary> a;
                for (int i = pick_int(1, 3); i > 0; --i)
                    a.push_back(generic_of_shape(shape, depth));
                return Value(std::move(a));
            }
            case 28:
                if (hashtable_arrays_)
                    return Value(std::vector<std::shared_ptr<Hashtable>>{table(depth + 1)});
                return Value(text());
            default: {
                // Both elements must share one code, because the array form writes the code once,
                // ahead of the elements.
                const uint8_t code = static_cast<uint8_t>(pick_int(0, 255));
                return Value(std::vector<ser::RawCustomValue>{custom(code), custom(code)});
            }
        }
    }

  private:
    // Both bounds are inclusive. The distribution's algorithm is left to the standard library, so
    // one seed may give different Values on different platforms.
    int pick_int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    uint8_t byte() { return static_cast<uint8_t>(pick_int(0, 255)); }

    int edgy_int() {
        static const int edges[] = {0,
                                    1,
                                    255,
                                    256,
                                    65535,
                                    65536,
                                    -1,
                                    -255,
                                    -256,
                                    -65535,
                                    -65536,
                                    std::numeric_limits<int>::min(),
                                    std::numeric_limits<int>::max()};
        // Half the draws take an edge where the encoding changes form, such as 255 (one byte)
        // against 256 (two bytes) or 65535 against 65536 (varint). A uniform draw would almost
        // never hit these. The upper index must follow the table's length.
        if (pick_int(0, 1))
            return edges[pick_int(0, 12)];
        return static_cast<int>(rng_());
    }
    long long edgy_long() {
        static const long long edges[] = {0,
                                          255,
                                          256,
                                          -65536,
                                          4294967296LL,
                                          std::numeric_limits<long long>::min(),
                                          std::numeric_limits<long long>::max()};
        if (pick_int(0, 1))
            return edges[pick_int(0, 6)];
        return static_cast<long long>(static_cast<uint64_t>(rng_()) << 32 | rng_());
    }
    std::string text() {
        // The characters are raw bytes, zero and invalid UTF-8 included, so a round trip holds
        // only if the codec carries string bytes unchanged.
        std::string s(static_cast<size_t>(pick_int(0, 12)), ' ');
        for (char& c : s)
            c = static_cast<char>(pick_int(0, 255));
        return s;
    }
    Bytes bytes() {
        Bytes b(static_cast<size_t>(pick_int(0, 12)));
        for (auto& x : b)
            x = byte();
        return b;
    }
    ser::RawCustomValue custom(uint8_t code) { return {code, bytes()}; }
    std::vector<Value> values(int depth) {
        std::vector<Value> a;
        // Counting down draws the length once; a draw in the loop condition would be repeated on
        // each pass.
        for (int i = pick_int(0, 3); i > 0; --i)
            a.push_back(any(depth + 1));
        return a;
    }
    // `depth` is that of the Values inside.
    Dictionary dictionary(int depth) {
        Dictionary d;
        // Keys may repeat, and a later one overwrites the earlier, so the result can hold fewer
        // entries than were drawn.
        for (int i = pick_int(0, 3); i > 0; --i)
            d[byte()] = any(depth + 1);
        return d;
    }
    std::shared_ptr<Hashtable> table(int depth) {
        auto t = std::make_shared<Hashtable>();
        for (int i = pick_int(0, 3); i > 0; --i) {
            Value key = any(depth + 1);
            if (key.index() == 0)
                continue;  // null keys are dropped by the reader
            (*t)[key] = any(depth + 1);
        }
        return t;
    }
    GenericDictionary generic(int depth) { return generic_of_shape(pick_int(0, 4), depth); }
    // Headers whose reader gives back exactly what the writer took.
    GenericDictionary generic_of_shape(int shape, int depth) {
        GenericDictionary g;
        // Drawn ahead of the switch for every shape; 0 gives a header with no pairs.
        const int n = pick_int(0, 3);
        switch (shape) {
            case 0:
                // The header names the key and value types, here 07 for strings and 09 for ints,
                // so each pair has to match it.
                g.header = {0x07, 0x09};
                for (int i = 0; i < n; ++i)
                    g.pairs.emplace_back(Value(text()), Value(edgy_int()));
                break;
            case 1:
                // Under this header keys and values may be of any kind, null keys included, and
                // can differ from pair to pair.
                g.header = {0x00, 0x00};
                for (int i = 0; i < n; ++i)
                    g.pairs.emplace_back(any(depth + 2), any(depth + 2));
                break;
            case 2:
                // Keys are longs (0A), and each value is a jagged array (40) holding exactly one
                // byte array (43), which may be empty.
                g.header = {0x0A, 0x40, 0x43};
                for (int i = 0; i < n; ++i) {
                    g.pairs.emplace_back(long_v(edgy_long()), Value(ser::JaggedArray{{Value(bytes())}}));
                }
                break;
            case 3:
                g.header = {0x07, 0x14, 0x03, 0x00};
                for (int i = 0; i < n; ++i)
                    g.pairs.emplace_back(Value(text()), Value(dictionary(depth + 3)));
                break;
            default:
                // With keys from -5 to 5 a repeat is possible; pairs is a list, so both entries
                // stay and must come back in order.
                g.header = {0x04, 0x15};
                for (int i = 0; i < n; ++i) {
                    g.pairs.emplace_back(short_v(pick_int(-5, 5)), Value(table(depth + 2)));
                }
                break;
        }
        return g;
    }

    std::mt19937 rng_;
    bool hashtable_arrays_;
};

// Guards against any asymmetry between writer and reader over the whole value model.
TEST(V18RoundTrip, RandomValuesComeBackEqual) {
    RandomValues gen(20261219u, false);
    for (int i = 0; i < 3000; ++i) {
        const Value original = gen.any(0);
        auto encoded = encode_value(original);
        ASSERT_TRUE(encoded) << "value " << i << ": " << encoded.error().message;
        Decoded decoded = decode_value(*encoded);
        ASSERT_TRUE(decoded.value) << "value " << i << ": " << decoded.value.error().message;
        // Catches a decoder that builds the right value but stops short of the end or reads too
        // far.
        EXPECT_EQ(decoded.consumed, encoded->size()) << "value " << i;
        ASSERT_TRUE(*decoded.value == original) << "value " << i << ": " << to_hex(*encoded);
    }
}

// Arrays of tables compare by identity, so those go through a byte-level round trip instead:
// re-encoding the decoded value gives the same bytes.
TEST(V18RoundTrip, RandomValuesReencodeToSameBytes) {
    RandomValues gen(7u, true);
    for (int i = 0; i < 3000; ++i) {
        auto encoded = encode_value(gen.any(0));
        ASSERT_TRUE(encoded) << encoded.error().message;
        Decoded decoded = decode_value(*encoded);
        ASSERT_TRUE(decoded.value) << decoded.value.error().message;
        // This check starts from bytes, so it shows that decoding keeps all the writer put there;
        // losses while writing are left to the equality test. It also needs a table's entries to
        // be written in the same order after decoding.
        auto again = encode_value(*decoded.value);
        ASSERT_TRUE(again);
        ASSERT_EQ(to_hex(*again), to_hex(*encoded)) << "value " << i;
    }
}

// Whole frames carrying random parameters, each message kind that has a parameter table.
TEST(V18RoundTrip, RandomMessages) {
    RandomValues gen(99u, false);
    BinaryV18 codec;
    for (int i = 0; i < 500; ++i) {
        Dictionary params;
        // The keys are 0, 60, 120 and 180, so none collide. Values start at depth 1 because they
        // already sit inside a message.
        for (int k = 0; k < 4; ++k)
            params[static_cast<unsigned char>(k * 60)] = gen.any(1);
        // Odd rounds send an event and even rounds an operation request. The code wraps at 256, so
        // round 256 sends code 0 again.
        ser::Message m = (i % 2)
                             ? ser::Message(ser::EventMessage{static_cast<uint8_t>(i), params})
                             : ser::Message(ser::OperationRequestMessage{static_cast<uint8_t>(i), params});
        auto frame = codec.serialize_message(m);
        ASSERT_TRUE(frame) << frame.error().message;
        auto back = codec.deserialize_message(*frame);
        ASSERT_TRUE(back) << back.error().message;
        // Has to hold before the get calls below, which pick the alternative by the same parity.
        ASSERT_EQ(back->index(), m.index());
        const Dictionary& got = (i % 2) ? back->get<4>().parameters : back->get<2>().parameters;
        // Wrapping both sides in a Value compares the tables with the same equality as the tests
        // above.
        ASSERT_TRUE(Value(got) == Value(params)) << "message " << i;
    }
}

}  // namespace
}  // namespace tavix::test::v18
