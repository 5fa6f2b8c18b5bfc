/*
 * Checks the codec that turns a ServerManagerConfig into a tree of Value nodes and back. Records
 * become lists in which a field is known by its position alone, so the tests pin positions, counts
 * and stored alternatives as well as round trips. The tests of malformed and alternative input
 * share one path: encode the full sample, change nodes through top_of or server_of, decode, then
 * compare the record or the error's path and text. Strings may be borrowed from the record, which
 * then has to outlive the tree.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.hpp"
#include "serialization/ipc_binary.hpp"
#include "support/config_sample.hpp"
#include "tavix/server/pfr_codec.hpp"

namespace {

using server::ServerManagerConfig;
using tavix::ser::JaggedArray;
using tavix::ser::Value;
namespace pfr = server::pfr_codec;

// Several tests compare a decoded record with the result of a second call, so the sample has to
// come out equal on each call. Expected literals below also rely on its contents, such as two
// servers and two proxies in the first one.
ServerManagerConfig full_config() {
    return tavix::test::full_config_sample();
}

// The first member is the depth limit and the second chooses borrowed strings. 64 is far above the
// depth of 5 that the full sample reaches, so the limit plays no part unless a test builds its own
// options.
const pfr::options owned{64, false};
const pfr::options borrowed{64, true};

// Uses EXPECT because a fatal gtest assertion needs a function that returns void. After a failed
// encode the caller goes on with a null Value, and the failure is already recorded with its path
// and message.
Value encode_ok(const ServerManagerConfig& c, const pfr::options& opts = owned) {
    auto tree = pfr::encode(c, opts);
    EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().path + ": " + tree.error().message);
    return tree ? std::move(*tree) : Value();
}

// Guards against a field being dropped, reordered or narrowed on the way to a child and back.
TEST(PfrCodec, FullConfigRoundTripsOwnedAndBorrowed) {
    const ServerManagerConfig defaults;
    // The braced list holds copies that live until the loop ends, so a borrowed tree can point
    // into `original` while it is decoded. The default record adds the case of an absent HTTP
    // section.
    for (const auto& original : {full_config(), defaults}) {
        for (const auto* opts : {&owned, &borrowed}) {
            const Value tree = encode_ok(original, *opts);
            const auto decoded = pfr::decode<ServerManagerConfig>(tree, owned);
            ASSERT_TRUE(decoded.has_value()) << decoded.error().path << ": " << decoded.error().message;
            EXPECT_TRUE(*decoded == original);
        }
    }
}

// Guards against a tree the codec builds (borrowed strings included) not surviving the link's byte
// form, and against the child decoding it into anything but the parent's record.
TEST(PfrCodec, FullConfigRoundTripsThroughIpcBinary) {
    const tavix::ser::IPCBinaryProtocol codec;
    const ServerManagerConfig original = full_config();
    tavix::ser::Message message;
    // The tree refers to strings inside `original`, so that record has to stay alive until
    // serialize_message has written the bytes.
    message.emplace_generic_value(encode_ok(original, borrowed));
    const auto bytes = codec.serialize_message(message);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
    const auto received = codec.deserialize_message(*bytes);
    ASSERT_TRUE(received.has_value()) << received.error().message;
    // Index 8 is the message alternative that emplace_generic_value filled; it has to be confirmed
    // before get<8> reads the tree.
    ASSERT_EQ(received->index(), 8u);
    const auto decoded = pfr::decode<ServerManagerConfig>(received->get<8>().value, owned);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().path << ": " << decoded.error().message;
    EXPECT_TRUE(*decoded == original);
}

// Pins the tree form: positions, alternatives and zero-extension, written out by hand.
TEST(PfrCodec, EncodedTreeHasTheDeclaredPositionsAndAlternatives) {
    const Value tree = encode_ok(full_config());
    ASSERT_EQ(tree.index(), 17u);
    const auto& top = tree.get<17>();
    ASSERT_EQ(top.size(), 12u);
    EXPECT_EQ(top[1].get<16>(), (std::vector<std::string>{"eu", "", "usw"}));
    EXPECT_EQ(top[2].get<1>(), false);
    EXPECT_EQ(top[3].get<1>(), true);
    // 32-bit unsigned fields travel as int64 so that large values stay positive: 4294967295 here
    // and 2147483648 in position 7 would both be negative as int32. The 16-bit ports fit in int32,
    // which is why 65535 is read with get<4> further down.
    EXPECT_EQ(top[4].get<5>(), 4294967295LL);  // int64, not a negative int32
    EXPECT_EQ(top[5].get<5>(), 0LL);
    EXPECT_EQ(top[6].get<5>(), 1LL);
    EXPECT_EQ(top[7].get<5>(), 2147483648LL);
    EXPECT_EQ(top[8].get<5>(), 12345LL);
    EXPECT_EQ(top[9].get<1>(), true);
    EXPECT_EQ(top[10].get<8>().size(), 25u);  // embedded zero kept

    const auto& game = top[0].get<17>().at(0).get<17>();
    ASSERT_EQ(game.size(), 10u);
    // The alternative of an enum follows its underlying type: this one is stored as int32, the
    // proxy protocol below as a byte. The decoder insists on the same alternative, so a changed
    // underlying type changes the tree form.
    EXPECT_EQ(game[0].get<4>(), 3);  // GameServer
    EXPECT_EQ(game[1].get<4>(), 65535);
    EXPECT_EQ(game[2].get<1>(), true);
    EXPECT_EQ(game[3].get<1>(), true);
    EXPECT_EQ(game[4].get<1>(), true);
    EXPECT_EQ(game[5].get<8>(), "stun.example.test");
    EXPECT_EQ(game[6].get<4>(), 0);
    EXPECT_EQ(game[7].get<8>(), "203.0.113.7");
    const auto& proxy = game[8].get<17>().at(1).get<17>();
    ASSERT_EQ(proxy.size(), 2u);
    EXPECT_EQ(proxy[0].get<2>(), 2);  // WebSocket as a byte
    EXPECT_EQ(proxy[1].get<8>(), "wss://proxy:2");
    EXPECT_EQ(game[9].get<16>(), (std::vector<std::string>{"a", "", "c"}));

    const auto& http = top[11].get<17>();
    ASSERT_EQ(http.size(), 3u);
    EXPECT_EQ(http[0].get<1>(), true);
    EXPECT_EQ(http[1].get<8>(), "0.0.0.0");
    EXPECT_EQ(http[2].get<4>(), 65535);

    ServerManagerConfig no_http;
    // An absent optional still takes up position 11, as null, which keeps the field count at 12.
    EXPECT_EQ(encode_ok(no_http).get<17>()[11].index(), 0u);
}

// Guards against borrowed trees copying (the flag would be pointless) or owned trees dangling after
// the record is gone.
TEST(PfrCodec, BorrowStringsReferencesTheRecordAndOwnedTreesOutliveIt) {
    const ServerManagerConfig c = full_config();
    const Value shared = encode_ok(c, borrowed);
    const auto& top = shared.get<17>();
    EXPECT_FALSE(top[10].owns());
    // Equal addresses prove that the node refers to the record's own string; comparing contents
    // would pass for a copy too.
    EXPECT_EQ(&top[10].get<8>(), &c.SettingsDatabase);
    EXPECT_FALSE(top[1].owns());
    EXPECT_EQ(&top[1].get<16>(), &c.regions);
    // Borrowing covers strings and string arrays. A number, and the list built for the servers,
    // have no counterpart in the record to point at and stay owned by the tree.
    EXPECT_TRUE(top[4].owns());
    EXPECT_TRUE(top[0].owns());

    Value tree;
    {
        const ServerManagerConfig temporary = full_config();
        // Encoded inside the scope and decoded after it, so a node that still pointed into
        // `temporary` would be dangling by then.
        tree = encode_ok(temporary, owned);
        EXPECT_TRUE(tree.get<17>()[10].owns());
    }
    const auto decoded = pfr::decode<ServerManagerConfig>(tree, owned);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == c);
}

// Guards against a decoded record pointing into the tree it came from.
TEST(PfrCodec, DecodedRecordOwnsItsStrings) {
    std::optional<ServerManagerConfig> decoded;
    {
        const Value tree = encode_ok(full_config());
        auto r = pfr::decode<ServerManagerConfig>(tree, owned);
        ASSERT_TRUE(r.has_value());
        // Moves the record out before the tree is destroyed at the end of the scope, so the
        // comparison below depends on the record's own storage.
        decoded = std::move(*r);
    }
    EXPECT_TRUE(*decoded == full_config());
}

// Gives write access to the top-level fields by position. It works while the root is still a plain
// value list (alternative 17), so a test that replaces the root has to do so last.
std::vector<Value>& top_of(Value& tree) {
    return tree.get<17>();
}
// The index is not checked; the sample has servers 0 and 1. The reference points into the tree and
// is lost once position 0 or that server entry is replaced.
std::vector<Value>& server_of(Value& tree, std::size_t i) {
    return top_of(tree)[0].get<17>()[i].get<17>();
}

struct MalformedCase {
    const char* name;
    // Receives a freshly encoded, valid tree and damages it in place, so cases cannot affect one
    // another.
    std::function<void(Value&)> mutate;
    // Indices are zero-based steps from the root. "$[0][0][8][1][0]" means the servers, the first
    // server, its proxies, the second proxy, and that proxy's protocol.
    const char* path;
    const char* message;
};

// Guards against bad trees from the link being half-applied or reported at the wrong place.
TEST(PfrCodec, MalformedTreesFailWithTheExactTextAndPath) {
    const MalformedCase cases[] = {
        {"eleven top-level elements", [](Value& t) { top_of(t).pop_back(); }, "$",
         "expected struct field-count 12, got 11"},
        {"thirteen top-level elements", [](Value& t) { top_of(t).emplace_back(); }, "$",
         "expected struct field-count 12, got 13"},
        {"null at the top", [](Value& t) { t = Value(); }, "$", "expected struct/list, got null"},
        {"string array at the top", [](Value& t) { t = Value(std::vector<std::string>{}); }, "$",
         "expected struct/list, got string[]"},
        {"regions as values with an int32 fourth",
         [](Value& t) {
             // A value list is an accepted form for strings, so decoding goes into the elements
             // and fails at the fourth one, not at "$[1]".
             top_of(t)[1] = Value(std::vector<Value>{"eu", "jp", "us", Value(7), "za"});
         },
         "$[1][3]", "expected string, got int32"},
        {"regions as int32", [](Value& t) { top_of(t)[1] = Value(5); }, "$[1]",
         "expected vector/list, got int32"},
        {"servers as string", [](Value& t) { top_of(t)[0] = Value("x"); }, "$[0]",
         "expected vector/list, got string"},
        {"port as bool", [](Value& t) { server_of(t, 0)[1] = Value(true); }, "$[0][0][1]",
         "expected numeric type, got bool"},
        {"port as null", [](Value& t) { server_of(t, 1)[1] = Value(); }, "$[0][1][1]",
         "expected numeric type, got null"},
        {"port as string", [](Value& t) { server_of(t, 0)[6] = Value("80"); }, "$[0][0][6]",
         "expected numeric type, got string"},
        {"type as int64", [](Value& t) { server_of(t, 0)[0] = Value(3LL); }, "$[0][0][0]",
         "expected exact underlying enum type, got int64"},
        {"protocol as int32", [](Value& t) { server_of(t, 0)[8].get<17>()[1].get<17>()[0] = Value(1); },
         "$[0][0][8][1][0]", "expected exact underlying enum type, got int32"},
        {"proxy of three fields", [](Value& t) { server_of(t, 0)[8].get<17>()[0].get<17>().emplace_back(); },
         "$[0][0][8][0]", "expected struct field-count 2, got 3"},
        {"server entry as dictionary",
         [](Value& t) { top_of(t)[0].get<17>()[1] = Value(tavix::ser::Dictionary{}); }, "$[0][1]",
         "expected struct/list, got dictionary"},
        {"positions 2 and 3 both int32",
         [](Value& t) {
             // Both fields are wrong, and decoding stops at the first one, so position 3 is not
             // mentioned in the error.
             top_of(t)[2] = Value(1);
             top_of(t)[3] = Value(1);
         },
         "$[2]", "expected bool, got int32"},
        {"MaxConnections as hashtable",
         [](Value& t) { top_of(t)[4] = Value(std::make_shared<tavix::ser::Hashtable>()); }, "$[4]",
         "expected numeric type, got hashtable"},
        {"SettingsDatabase as bytes", [](Value& t) { top_of(t)[10] = Value(std::vector<unsigned char>{1}); },
         "$[10]", "expected string, got bytes"},
        {"HTTP as int32", [](Value& t) { top_of(t)[11] = Value(1); }, "$[11]",
         "expected struct/list, got int32"},
        {"HTTP port as double[]", [](Value& t) { top_of(t)[11].get<17>()[2] = Value(std::vector<double>{}); },
         "$[11][2]", "expected numeric type, got double[]"},
        {"reserved string as byte",
         [](Value& t) {
             // A byte is a number, yet it is not turned into text: string elements have to be
             // strings.
             server_of(t, 0)[9] = Value(std::vector<Value>{"a", Value(static_cast<unsigned char>(1))});
         },
         "$[0][0][9][1]", "expected string, got byte"},
        // Both the first server and HTTP are wrong: tree order reports the server.
        {"first wrong value in tree order",
         [](Value& t) {
             top_of(t)[11] = Value(1);
             server_of(t, 1)[2] = Value(0);
         },
         "$[0][1][2]", "expected bool, got int32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value tree = encode_ok(full_config());
        c.mutate(tree);
        const auto decoded = pfr::decode<ServerManagerConfig>(tree, owned);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error().path, c.path);
        // The whole text is compared, so a change to the wording of an error in the codec has to
        // be made here too.
        EXPECT_EQ(decoded.error().message, c.message);
    }
}

// Integer widths: any numeric alternative is accepted and converted as a static conversion.
TEST(PfrCodec, UnsignedFieldsAcceptEveryNumericAlternative) {
    struct Case {
        const char* name;
        Value port;  // into ServerConfig::port (16 bits)
        std::uint16_t want_port;
        Value budget;  // into TickTimeBudget (32 bits)
        std::uint32_t want_budget;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Integers keep their low bits: 70000 - 65536 = 4464 for the 16-bit port, and 4294967296 + 7
    // leaves 7 in 32 bits. Floating values first drop their fraction towards zero, so -1.9 becomes
    // -1 and then 4294967295, while -0.5 becomes 0.
    const Case cases[] = {
        {"byte", Value(static_cast<unsigned char>(200)), 200, Value(static_cast<unsigned char>(255)), 255},
        {"int16 -1", Value(static_cast<short>(-1)), 65535, Value(static_cast<short>(-1)), 4294967295u},
        {"int32", Value(8080), 8080, Value(-2), 4294967294u},
        {"int64 beyond the width", Value(70000LL), 4464, Value(4294967296LL + 7), 7},
        {"double truncated", Value(8080.9), 8080, Value(1e9 + 0.99), 1000000000u},
        {"float truncated", Value(5.75f), 5, Value(-0.5f), 0},
        {"negative double", Value(-1.0), 65535, Value(-1.9), 4294967295u},
        // Beyond any integer: our choice is 0 rather than an undefined conversion.
        {"not a number", Value(nan), 0, Value(std::numeric_limits<double>::infinity()), 0},
        {"huge double", Value(1e300), 0, Value(-1e19), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value tree = encode_ok(full_config());
        // One decode covers both widths, since the port and the budget are replaced in the same
        // tree.
        server_of(tree, 0)[1] = c.port;
        top_of(tree)[6] = c.budget;
        const auto decoded = pfr::decode<ServerManagerConfig>(tree, owned);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().path << ": " << decoded.error().message;
        EXPECT_EQ(decoded->servers[0].port, c.want_port);
        EXPECT_EQ(decoded->TickTimeBudget, c.want_budget);
    }
}

// List kinds: JaggedArray stands for any record or vector list; a string list may come as values.
TEST(PfrCodec, JaggedArraysAndValueListsDecodeLikeTheirPlainForms) {
    const ServerManagerConfig original = full_config();
    Value tree = encode_ok(original);
    // The new list is built from the old one before the assignment replaces `v`. Afterwards the
    // node no longer holds alternative 17, so get<17> cannot be used to reach its children.
    auto to_jagged = [](Value& v) { v = Value(JaggedArray{v.get<17>()}); };
    // The order runs from the inside out for that reason: the proxy is wrapped before its vector,
    // the servers before the vector that holds them, and the root last.
    to_jagged(server_of(tree, 0)[8].get<17>()[0]);                    // a proxy record
    to_jagged(server_of(tree, 0)[8]);                                 // the proxy vector
    to_jagged(top_of(tree)[0].get<17>()[1]);                          // a server record
    to_jagged(top_of(tree)[11]);                                      // the HTTP record
    top_of(tree)[1] = Value(JaggedArray{{"eu", "", "usw"}});          // regions as jagged strings
    server_of(tree, 0)[9] = Value(std::vector<Value>{"a", "", "c"});  // reserved strings as values
    to_jagged(top_of(tree)[0]);                                       // the server vector
    to_jagged(tree);                                                  // the top-level record
    const auto decoded = pfr::decode<ServerManagerConfig>(tree, owned);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().path << ": " << decoded.error().message;
    EXPECT_TRUE(*decoded == original);
}

TEST(PfrCodec, EnumsTakeAnyValueOfTheirExactUnderlyingType) {
    Value tree = encode_ok(full_config());
    // 7 and 200 are passed through without a check against the named enumerators. The type is
    // still strict: the same field given as int64 is an error in the malformed cases.
    server_of(tree, 0)[0] = Value(7);
    server_of(tree, 0)[8].get<17>()[0].get<17>()[0] = Value(static_cast<unsigned char>(200));
    top_of(tree)[11] = Value();  // HTTP as null: absent
    const auto decoded = pfr::decode<ServerManagerConfig>(tree, owned);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(static_cast<int>(decoded->servers[0].type), 7);
    EXPECT_EQ(static_cast<int>(decoded->servers[0].proxies[0].protocol), 200);
    EXPECT_FALSE(decoded->HTTP.has_value());
}

// Guards against the depth limit being off by one or checked only on one side.
TEST(PfrCodec, DepthLimitAppliesToEveryStepInBothDirections) {
    struct Case {
        std::uint64_t max_depth;
        bool with_proxies;
        bool with_servers;
        const char* path;  // nullptr: passes
    };
    // The root is at depth 0 and a list step adds one: servers 1, a server 2, its fields 3, a
    // proxy 4, its fields 5. The optional around HTTP adds a level but no path step, so "$[11][0]"
    // is also at depth 3. Elements of a string array add no level, which is why limit 3 passes
    // although the first server has reserved strings.
    const Case cases[] = {
        {0, true, true, "$[0]"},
        {4, true, true, "$[0][0][8][0][0]"},  // proxy fields lie at depth 5
        {5, true, true, nullptr},
        {2, false, true, "$[0][0][0]"},  // server fields lie at depth 3
        {3, false, true, nullptr},
        {2, false, false, "$[11][0]"},  // so do HTTP's, behind an optional that adds a level
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("max_depth " + std::to_string(c.max_depth));
        ServerManagerConfig config = full_config();
        for (auto& s : config.servers) {
            if (!c.with_proxies) {
                // Removing the proxies leaves the server fields as the deepest nodes, at depth 3.
                s.proxies.clear();
            }
        }
        if (!c.with_servers) {
            // Without servers the HTTP fields are the deepest nodes left, so the error has to come
            // from there.
            config.servers.clear();
        }
        const pfr::options limited{c.max_depth, false};
        const auto encoded = pfr::encode(config, limited);
        // The tree is encoded with the wide limit, so it exists even where the limited encode
        // fails and the decoder's own check is what gets tested.
        const auto decoded = pfr::decode<ServerManagerConfig>(encode_ok(config), limited);
        if (c.path == nullptr) {
            EXPECT_TRUE(encoded.has_value());
            EXPECT_TRUE(decoded.has_value());
            continue;
        }
        ASSERT_FALSE(encoded.has_value());
        ASSERT_FALSE(decoded.has_value());
        // Both directions have to stop at the same node with the same text, so one expected path
        // serves for both.
        for (const auto& e : {encoded.error(), decoded.error()}) {
            EXPECT_EQ(e.path, c.path);
            EXPECT_EQ(e.message, "maximum nesting depth exceeded");
        }
    }
}

TEST(PfrCodec, CallerGivesTheRootOfThePath) {
    // The third argument takes the place of the "$" that starts the paths in the other tests; the
    // failure is at the root, so the path is that name alone.
    const auto decoded = pfr::decode<ServerManagerConfig>(Value(), owned, "config");
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), (pfr::error{"config", "expected struct/list, got null"}));
}

}  // namespace
