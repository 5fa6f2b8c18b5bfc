/*
 * Writes property tables to a room and checks its fields, its custom properties, the listings
 * built from them and the compare-and-set tests. Byte keys select built-in fields of the room and
 * other keys are stored as custom properties, so both the type of a key and the type of its value
 * decide what happens. A listener on the lobby counts publications and removals, which shows the
 * changes that other parts of the server hear about. Actor properties go through similar calls but
 * give byte keys no special role.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "lobby.hpp"
#include "support/room_world.hpp"
#include "tavix/server/game.hpp"

namespace {

using server::Game;
namespace GameFlag = server::GameFlag;
using support::byte_key;
using support::RoomWorld;
using support::table;
using tavix::ser::Hashtable;
using tavix::ser::Value;
namespace vi = tavix::ser::value_index;

Value strings(std::vector<std::string> texts) {
    return Value(std::move(texts));
}

// Makes a value of the byte type. The type matters: the room takes a maximum of 4 players as a
// byte and ignores the same number as an int.
Value byte(std::uint8_t b) {
    return Value(static_cast<unsigned char>(b));
}

// The counters belong to the whole fixture and keep running, so tests that do some setup first put
// them back to 0 before the step they measure.
struct PropertiesTest : ::testing::Test {
    RoomWorld world;
    std::shared_ptr<server::App> app = world.app();
    std::shared_ptr<server::Lobby> lobby = world.lobby(app);
    std::shared_ptr<Game> room = world.room("g", app);
    int updates = 0;
    int removes = 0;

    void SetUp() override {
        // The listener is attached before the test body runs, so it also hears what a test does as
        // preparation.
        lobby->add_listener(
            {[this](const std::shared_ptr<Game>&) { ++updates; }, [this](Game*) { ++removes; }});
    }
    // Sets the two conditions of a frozen room by hand, which spares the tests from filling it
    // past a real limit.
    void freeze() {
        room->close();
        room->footprint_exceeded = true;
    }
};

// Well-known keys set their fields only with the right type; which of them publish.
TEST_F(PropertiesTest, WellKnownKeysTable) {
    struct Case {
        std::string name;
        Value key;
        Value value;
        bool publishes;
        std::function<bool(const Game&)> applied;
    };
    // A value of the wrong type leaves the field at its default, so 255 given as an int keeps the
    // maximum at 0. The time values 245 and 246 and the master client 248 are applied without a
    // publication, as game lists do not show them.
    const std::vector<Case> cases = {
        {"255 byte", byte_key(255), byte(4), true, [](const Game& g) { return g.max_players == 4; }},
        {"255 as int32", byte_key(255), Value(4), false, [](const Game& g) { return g.max_players == 0; }},
        {"253 bool", byte_key(253), Value(false), true, [](const Game& g) { return !g.is_open; }},
        {"250 strings", byte_key(250), strings({"C0"}), true,
         [](const Game& g) { return g.lobby_property_keys == std::vector<std::string>{"C0"}; }},
        {"250 as string", byte_key(250), Value("C0"), false,
         [](const Game& g) { return g.lobby_property_keys.empty(); }},
        {"245 int32", byte_key(245), Value(5000), false,
         [](const Game& g) { return g.empty_room_ttl == 5000; }},
        {"246 int32", byte_key(246), Value(7), false, [](const Game& g) { return g.player_ttl == 7; }},
        {"246 as byte", byte_key(246), byte(7), false, [](const Game& g) { return g.player_ttl == 0; }},
        {"248 int32", byte_key(248), Value(3), false, [](const Game& g) { return g.master_client_id == 3; }},
        // Other byte keys are neither stored nor applied.
        {"252 ignored", byte_key(252), byte(9), false, [](const Game& g) { return g.properties.empty(); }},
        {"byte 7 ignored", byte_key(7), Value("x"), false,
         [](const Game& g) { return g.properties.empty(); }},
        // The byte 253 and the integer 253 are different keys: this one is custom.
        {"int 253 is custom", Value(253), Value(false), false,
         [](const Game& g) { return g.properties.size() == 1 && g.is_open; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with a fresh room, since the checks compare with defaults that an
        // earlier row may have changed.
        room.reset();
        room = world.room("t", app);
        // Reset after the room is made, so the count covers the one property set below.
        updates = 0;
        room->set_properties(table({{c.key, c.value}}));
        EXPECT_TRUE(c.applied(*room));
        EXPECT_EQ(updates, c.publishes ? 1 : 0);
    }
}

TEST_F(PropertiesTest, MasterChangeNeedsTheAppsPermission) {
    app->settings.allow_change_master = false;
    room->set_properties(table({{byte_key(248), Value(3)}}));
    // The refused change is dropped silently, and the master client stays at the default of 1.
    EXPECT_EQ(room->master_client_id, 1);
    app->settings.allow_change_master = true;
    // The setting is read at each call, so the same table now works on the same room. Nobody is
    // seated, so the number 3 is taken without a matching actor.
    room->set_properties(table({{byte_key(248), Value(3)}}));
    EXPECT_EQ(room->master_client_id, 3);
}

TEST_F(PropertiesTest, OpenOnAClosedRoomIsIgnored) {
    room->close();
    // Restarts the count, so that a publication made by closing is not taken for one made by the
    // line below.
    updates = 0;
    room->set_properties(table({{byte_key(253), Value(true)}}));
    EXPECT_FALSE(room->is_open);
    EXPECT_EQ(updates, 0);
    // The listing must agree with the field: a closed room is not offered as open.
    EXPECT_EQ(room->lobby_properties().at(byte_key(253)), Value(false));
}

// Hiding calls every listener's on_remove once, after the whole table.
TEST_F(PropertiesTest, HidingTellsOnRemoveOnceAfterTheTable) {
    int order = 0;
    // The start value of -1 cannot be a real maximum, so it would show that the callback did not
    // run.
    int max_players_seen_at_remove = -1;
    lobby->add_listener({nullptr, [&](Game* g) {
                             ++order;
                             max_players_seen_at_remove = g->max_players;
                         }});
    // Hiding and the new maximum come in one table. The callback must see 6 whichever key is
    // handled first, so the removal has to wait until the whole table is applied.
    room->set_properties(table({{byte_key(254), Value(false)}, {byte_key(255), byte(6)}, {"x", Value(1)}}));
    EXPECT_FALSE(room->is_visible);
    EXPECT_EQ(removes, 1);
    EXPECT_EQ(order, 1);
    EXPECT_EQ(max_players_seen_at_remove, 6);
    // A hidden room publishes to nobody; hiding again tells nobody.
    updates = 0;
    // The maximum does change to 7 here, which would publish in a visible room.
    room->set_properties(table({{byte_key(254), Value(false)}, {byte_key(255), byte(7)}}));
    EXPECT_EQ(removes, 1);
    EXPECT_EQ(updates, 0);
}

TEST_F(PropertiesTest, CustomPropertiesAndNullRemoval) {
    room->set_properties(table({{"score", Value(10)}, {"mode", Value("ffa")}}));
    room->set_properties(table({{"score", Value()}}));
    EXPECT_TRUE(room->properties.contains("score"));  // null is ignored without the flag
    room->flags |= GameFlag::NullRemovesProperty;
    // With the flag, a null removes a stored key and does not create a missing one. Of score, mode
    // and new, only mode is left.
    room->set_properties(table({{"score", Value()}, {"new", Value()}}));
    EXPECT_FALSE(room->properties.contains("score"));
    EXPECT_FALSE(room->properties.contains("new"));
    EXPECT_EQ(room->properties.size(), 1u);
}

// A frozen room keeps its custom properties, lobby keys and actor properties, and every
// compare-and-set succeeds.
TEST_F(PropertiesTest, FrozenRoom) {
    auto peer = world.connect("u", app);
    world.seat(*room, peer);
    room->set_properties(table({{"C0", Value(1)}, {byte_key(250), strings({"C0"})}}));
    freeze();
    // Four changes are tried in one call, and each is judged by its own key: the two custom values
    // and the key list are refused while the maximum goes through.
    room->set_properties(
        table({{"C0", Value(2)}, {"x", Value(3)}, {byte_key(250), strings({})}, {byte_key(255), byte(9)}}));
    EXPECT_EQ(room->properties.at("C0"), Value(1));
    EXPECT_FALSE(room->properties.contains("x"));
    EXPECT_EQ(room->lobby_property_keys, std::vector<std::string>{"C0"});
    EXPECT_EQ(room->max_players, 9);  // well-known fields other than 250 still change
    // True means that the actor exists, not that something was stored, and the next line finds his
    // properties still empty.
    EXPECT_TRUE(room->set_actor_properties(1, table({{"hp", Value(1)}})));
    EXPECT_TRUE(room->find_actor(1)->props.empty());
    // 99 does not match the stored 1. The check still reports success, so a client's conditional
    // change to a frozen room does not come back as an error.
    EXPECT_TRUE(room->check_expected_properties(table({{"C0", Value(99)}})));
    EXPECT_TRUE(room->check_expected_actor_properties(1, table({{"hp", Value(99)}})));
    // The missing actor is noticed even in a frozen room and even with nothing to compare, so
    // freezing does not hide a wrong number.
    EXPECT_FALSE(room->check_expected_actor_properties(2, {}));
    EXPECT_FALSE(room->set_actor_properties(2, {}));
}

TEST_F(PropertiesTest, LobbyAndGameProperties) {
    auto peer = world.connect("u", app);
    world.seat(*room, peer);
    // The player count in the listing adds remote players to seated ones: 2 + 1 gives the 3
    // expected under key 252.
    room->remote_player_count = 2;
    room->set_properties(table({{byte_key(250), strings({"C0", "mode"})},
                                {"mode", Value("ctf")},
                                {"x", Value(1)},
                                {byte_key(255), byte(8)}}));
    const auto listed = room->lobby_properties();
    // The four entries are 252, 253, 255 and mode. C0 is named in the key list but has no value
    // and is left out, and x has a value but is not named.
    EXPECT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed.at(byte_key(252)), byte(3));
    EXPECT_EQ(listed.at(byte_key(253)), Value(true));
    EXPECT_EQ(listed.at(byte_key(255)), byte(8));
    EXPECT_EQ(listed.at("mode"), Value("ctf"));

    auto full = room->game_properties(false);
    EXPECT_EQ(full.size(), 10u);  // x, mode and the eight well-known keys
    EXPECT_EQ(full.at(byte_key(248)), Value(1));
    EXPECT_EQ(full.at(byte_key(250)), strings({"C0", "mode"}));
    EXPECT_EQ(full.at(byte_key(254)), Value(true));
    // The argument true leaves out the custom properties, here x and mode, so 10 becomes 8.
    EXPECT_EQ(room->game_properties(true).size(), 8u);
    room->close();
    EXPECT_EQ(room->game_properties(true).at(byte_key(253)), Value(false));

    const auto actors = room->actor_properties();
    ASSERT_EQ(actors.size(), 1u);
    EXPECT_EQ(actors.begin()->first, Value(1));
    // The actor has no properties yet, but his entry is still a table, so readers need no special
    // case for him.
    EXPECT_EQ(actors.begin()->second.index(), vi::hashtable);
}

TEST_F(PropertiesTest, CompareAndSetTable) {
    // The fields are set directly, because this test is about comparing and should not depend on
    // how set_properties stores them.
    room->max_players = 8;
    room->lobby_property_keys = {"a", "b"};
    room->properties.insert_or_assign(Value("score"), Value(5));
    struct Case {
        std::string name;
        Hashtable expected;
        bool null_removes;
        bool holds;
    };
    // Types count as much as values: 8 as an int does not equal the byte 8, and 5 as a long long
    // does not equal the int 5. Lists must match in order. An expected null fits a missing key
    // only while null means removal.
    const std::vector<Case> cases = {
        {"empty", {}, false, true},
        {"max players equal", table({{byte_key(255), byte(8)}}), false, true},
        {"max players differs", table({{byte_key(255), byte(7)}}), false, false},
        {"max players wrong type", table({{byte_key(255), Value(8)}}), false, false},
        {"visible", table({{byte_key(254), Value(true)}}), false, true},
        {"open wrong", table({{byte_key(253), Value(false)}}), false, false},
        {"master", table({{byte_key(248), Value(1)}}), false, true},
        {"ttl", table({{byte_key(245), Value(0)}, {byte_key(246), Value(0)}}), false, true},
        {"lobby keys in order", table({{byte_key(250), strings({"a", "b"})}}), false, true},
        {"lobby keys other order", table({{byte_key(250), strings({"b", "a"})}}), false, false},
        {"custom equal", table({{"score", Value(5)}}), false, true},
        {"custom other type", table({{"score", Value(static_cast<long long>(5))}}), false, false},
        {"absent custom", table({{"missing", Value(1)}}), false, false},
        {"absent expected null without flag", table({{"missing", Value()}}), false, false},
        {"absent expected null with flag", table({{"missing", Value()}}), true, true},
        // 252 is not well-known here: compared as a custom key, which is absent.
        {"252 as custom", table({{byte_key(252), byte(0)}}), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flags are assigned as a whole, not added, so the flag from one row does not carry
        // over to the next.
        room->flags = c.null_removes ? GameFlag::NullRemovesProperty : 0;
        EXPECT_EQ(room->check_expected_properties(c.expected), c.holds);
    }
}

TEST_F(PropertiesTest, ActorPropertiesAndTheirCompareAndSet) {
    auto peer = world.connect("u", app);
    world.seat(*room, peer);
    // For a room, key 255 with a string would be ignored. Here it is stored like hp, which gives
    // two properties.
    EXPECT_TRUE(room->set_actor_properties(1, table({{byte_key(255), Value("any")}, {"hp", Value(3)}})));
    // Byte keys have no meaning for actors.
    EXPECT_EQ(room->find_actor(1)->props.size(), 2u);
    EXPECT_TRUE(room->check_expected_actor_properties(1, table({{"hp", Value(3)}})));
    EXPECT_FALSE(room->check_expected_actor_properties(1, table({{"hp", Value(4)}})));
    // Expecting null for a missing key fails at first and passes once the flag is set, the same
    // rule as for the room's own properties.
    EXPECT_FALSE(room->check_expected_actor_properties(1, table({{"mp", Value()}})));
    room->flags |= GameFlag::NullRemovesProperty;
    EXPECT_TRUE(room->check_expected_actor_properties(1, table({{"mp", Value()}})));
    room->set_actor_properties(1, table({{"hp", Value()}}));
    EXPECT_FALSE(room->find_actor(1)->props.contains("hp"));
}

TEST(MatchesExpectedValues, Table) {
    // Holds one key with a number and one with a stored null, so the rows can tell a null value
    // from an absent key.
    auto stored = std::make_shared<Hashtable>(table({{"a", Value(1)}, {"b", Value()}}));
    struct Case {
        Value value;
        Hashtable expected;
        bool matches;
    };
    // An empty expectation matches even a plain number. With something to compare, a value that is
    // no table fails, and so does a table pointer that is null, which must be tested before it is
    // followed. Unlike the room's own check, no flag can make a missing key match null.
    const std::vector<Case> cases = {
        {Value(5), {}, true},
        {Value(5), table({{"a", Value(1)}}), false},
        {Value(std::shared_ptr<Hashtable>()), table({{"a", Value(1)}}), false},
        {Value(stored), table({{"a", Value(1)}}), true},
        {Value(stored), table({{"a", Value(2)}}), false},
        {Value(stored), table({{"b", Value()}}), true},
        // Absence fails; null is not special here.
        {Value(stored), table({{"c", Value()}}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server::matches_expected_values(c.value, c.expected), c.matches);
    }
}

}  // namespace
