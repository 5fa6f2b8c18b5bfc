/*
 * Drives game rooms in process with requests from simulated clients, then checks both the messages
 * each client received and the state of the room object itself. Most cases share a fixture with
 * four seated actors; cases that need other room flags or limits build a world of their own. A
 * request hands back what its sender received, while messages to other clients stay queued until
 * they are taken, so leftovers from one step can be counted in the next. Steps within a test build
 * on each other, because cached events and properties left by one request are the starting point
 * of the following one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "handler_gameserver.hpp"
#include "support/game_requests.hpp"
#include "support/game_world.hpp"
#include "tavix/server/game.hpp"

// Raised events, the event cache, properties and interest groups in one room, in process.

namespace {

namespace game = support::game;
using support::events_in;
using support::response_in;
using tavix::ser::Dictionary;
using tavix::ser::Hashtable;
using tavix::ser::Value;
using Client = support::GameClient;

// Keeps cache order and duplicates, so entry i here and entry i of codes_of describe the same
// event. An event cached as the server's shows 0 rather than the number of the actor that raised
// it.
std::vector<int> senders_of(const server::Game& room) {
    std::vector<int> out;
    for (const auto& e : room.events) {
        out.push_back(e.sender);
    }
    return out;
}

std::vector<int> codes_of(const server::Game& room) {
    std::vector<int> out;
    for (const auto& e : room.events) {
        out.push_back(e.code);
    }
    return out;
}

// Four actors of room g1, numbers 1 to 4, with everything they received so far consumed.
struct GameEventsTest : ::testing::Test, support::GameWorld {
    // Filled in joining order, which is what makes index i hold actor number i + 1. A client that
    // arrives later inside a test is not in here, so drain() does not empty its queue.
    std::vector<Client> actors;
    std::shared_ptr<server::Game> room;

    void SetUp() override {
        for (const char* user : {"a1", "a2", "a3", "a4"}) {
            actors.push_back(seat(user));
        }
        room = find_room("g1");
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests may
        // dereference room without checking it again.
        ASSERT_NE(room, nullptr);
        // Messages from the set-up would otherwise surface in a test's first take() and upset
        // checks that expect an empty queue or an exact count.
        drain();
    }

    void drain() {
        for (auto& a : actors) {
            a.take();
        }
    }

    // Actor numbers start at 1 and the vector at 0, so actor(3) is actors[2]. The number must be
    // from 1 to 4, as nothing checks it.
    Client& actor(int number) { return actors[static_cast<std::size_t>(number - 1)]; }

    // Raises from `number`; what the sender got back.
    support::Received raise(int number, const game::RaiseOptions& options, std::uint8_t channel = 0) {
        // Only the sender's messages are returned; to see the effect on the others, a test has to
        // call take() on them.
        return actor(number).request(game::op::raise_event, game::raise(options), channel);
    }
};

// ---- codes ----

TEST_F(GameEventsTest, EventCodes) {
    // 220 is the highest a client may raise.
    EXPECT_TRUE(raise(1, {.code = 220}).empty());
    // A successful raise is not answered, and by default the sender does not get its own event, so
    // delivery has to be checked at another actor.
    EXPECT_EQ(events_in(actor(2).take(), 220).size(), 1u);

    // 221 is refused on the request's channel.
    auto refused = raise(1, {.code = 221}, 1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].channel, 1);
    const auto* response = response_in(refused, game::op::raise_event);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->return_code, -2);
    EXPECT_EQ(response->debug_message, "Not allowed to raise Tavix events (codes higher than 220)");
    // The earlier take() already consumed event 220, so an empty queue shows that actor 2 heard
    // nothing of the refused raise.
    EXPECT_TRUE(actor(2).take().empty());

    // Without a code the event has code 200.
    raise(1, {});
    EXPECT_EQ(events_in(actor(2).take(), 200).size(), 1u);

    // A parse error is answered on channel 0.
    auto bad = raise(1, {.cache = 9}, 1);
    ASSERT_EQ(bad.size(), 1u);
    // The request went out on channel 1, just like the refused 221, so the 0 tells the two kinds
    // of error answer apart.
    EXPECT_EQ(bad[0].channel, 0);
    EXPECT_EQ(response_in(bad, game::op::raise_event)->debug_message,
              "Invalid enum value for parameter 'Cache' (wire_key=247): value 9 is not valid in Enum.");
}

// Before joining, each of the three operations answers -3 on the request's channel.
TEST_F(GameEventsTest, MustJoinFirst) {
    auto late = arrive("late");
    struct Case {
        std::uint8_t opcode;
        Dictionary parameters;
        std::uint8_t channel;
    };
    // The raise uses channel 1 so that the channel check below can fail: an answer sent on 0
    // regardless would satisfy the other two rows.
    const Case cases[] = {{game::op::raise_event, game::raise({}), 1},
                          {game::op::set_properties, game::set_properties({}), 0},
                          {game::op::change_groups, game::change_groups(std::nullopt, std::nullopt), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.opcode));
        auto got = late.request(c.opcode, c.parameters, c.channel);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].channel, c.channel);
        const auto* response = response_in(got, c.opcode);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->return_code, -3);
        EXPECT_EQ(response->debug_message, "Must join first");
    }
}

// ---- the cache ----

TEST_F(GameEventsTest, CacheOperations) {
    // 4 with an actor list: delivered, not cached.
    raise(1, {.code = 1, .actors = std::vector<int>{2}, .cache = 4});
    EXPECT_EQ(events_in(actor(2).take(), 1).size(), 1u);
    EXPECT_TRUE(room->events.empty());

    // 4 to All, 5 from actor 2 (cached as the server's), 0 and 3 leave the cache alone.
    raise(1, {.code = 2, .receivers = 1, .cache = 4});
    raise(2, {.code = 3, .cache = 5});
    raise(3, {.code = 4, .cache = 0});
    raise(3, {.code = 5, .cache = 3});
    // 12 leaves the cache alone as well, which is why code 6 is missing from the list below.
    raise(3, {.code = 6, .cache = 12});
    raise(4, {.code = 7, .receivers = 2, .cache = 4});       // to the master client: not cached
    raise(4, {.code = 8, .interest_group = 1, .cache = 4});  // to a group: not cached
    // The data is cached with the event and serves below as the target of the removal filter.
    raise(3, {.code = 9, .cache = 4, .data = game::shared(support::table({{Value("k"), Value(1)}}))});
    EXPECT_EQ(codes_of(*room), (std::vector<int>{2, 3, 9}));
    // Entry by entry with the codes 2, 3 and 9: actor 2 raised event 3, but caching it with 5
    // records sender 0.
    EXPECT_EQ(senders_of(*room), (std::vector<int>{1, 0, 3}));

    // A late joiner gets the cache in order, and the sender's own events are not replayed to it.
    auto late = arrive("late");
    auto flood = late.join("g1");
    std::vector<int> order;
    for (const auto& r : flood) {
        if (r.message.index() == tavix::ser::message_kind::event) {
            const auto code = r.message.get<tavix::ser::message_kind::event>().code;
            // The cached events have codes 2, 3 and 9, so this bound keeps them and drops any
            // higher-coded event that the join itself brings.
            if (code < 200) {
                order.push_back(code);
            }
        }
    }
    EXPECT_EQ(order, (std::vector<int>{2, 3, 9}));
    const auto info = world.logs.messages(spdlog::level::info);
    EXPECT_NE(std::find(info.begin(), info.end(), "Client successfully flooded with 3 events"), info.end());
    // Actor 2 still has the event 9 raised above in its queue. Left there, it would break the
    // later check that a removal sends nothing.
    drain();

    // 6 with code, actor and data filters.
    raise(1, {.code = 9, .actors = std::vector<int>{1}, .cache = 6});  // sender 3 is not listed
    EXPECT_EQ(codes_of(*room), (std::vector<int>{2, 3, 9}));
    // With 6 the data is a filter, not a payload. Event 9 was cached with k = 1, so k = 2 removes
    // nothing and k = 1 on the next request does. Actor 1 can thereby remove an event that actor 3
    // raised.
    raise(1, {.code = 9, .cache = 6, .data = game::shared(support::table({{Value("k"), Value(2)}}))});
    EXPECT_EQ(codes_of(*room), (std::vector<int>{2, 3, 9}));  // data does not match
    raise(1, {.code = 9, .cache = 6, .data = game::shared(support::table({{Value("k"), Value(1)}}))});
    EXPECT_EQ(codes_of(*room), (std::vector<int>{2, 3}));
    // Nothing is sent for a removal.
    EXPECT_TRUE(events_in(actor(2).take(), 9).empty());

    // The default flags remove a leaver's events; the server's copy of actor 2's event stays.
    actor(1).send(game::op::leave_game);
    // Event 2 has sender 1 and goes with that actor; event 3 is stored under sender 0, which no
    // leaving actor matches.
    EXPECT_EQ(codes_of(*room), std::vector<int>{3});
}

// The leaver's events survive its leave without RemoveEventsOnLeave; 7 then removes them, and 6
// with code 0 and no filters empties the cache.
TEST(GameEventsCache, RemoveDepartedThenEverything) {
    support::GameWorld w;
    // The room options come with the first seat; b passes none and joins the room that exists by
    // then.
    auto a = w.seat("a", "r", {.game_flags = 0x01});
    auto b = w.seat("b", "r");
    auto room = w.find_room("r");
    ASSERT_NE(room, nullptr);
    a.request(game::op::raise_event, game::raise({.code = 1, .cache = 4}));
    a.request(game::op::raise_event, game::raise({.code = 2, .cache = 5}));
    b.request(game::op::raise_event, game::raise({.code = 3, .cache = 4}));
    a.send(game::op::leave_game);
    EXPECT_EQ(codes_of(*room), (std::vector<int>{1, 2, 3}));
    b.request(game::op::raise_event, game::raise({.cache = 7}));
    // Event 1 belonged to the departed actor 1. Event 2 was also raised by that actor but is
    // stored under sender 0, so it does not count as departed, and the sender of event 3 is still
    // in the room.
    EXPECT_EQ(codes_of(*room), (std::vector<int>{2, 3}));
    b.request(game::op::raise_event, game::raise({.code = 0, .cache = 6}));
    EXPECT_TRUE(room->events.empty());
}

// ---- properties ----

TEST_F(GameEventsTest, PropertiesTable) {
    struct Case {
        const char* name;
        // 0 addresses the room itself, other values an actor number; 9 is an actor nobody has.
        int actor;
        Hashtable properties;
        // When set, the change applies only if the current values match. A null expected for hp
        // fails while actor 2 has no hp yet, so an absent property does not count as null.
        std::optional<Hashtable> expected;
        // Left unset, the others are told of the change; false still applies it but sends no
        // event.
        std::optional<bool> broadcast;
        std::int16_t code;
        // An empty optional is compared too: it demands an answer without text, even for the
        // failed compare-and-set on an actor, which returns -2.
        std::optional<std::string> text;
        // What the others hear under 251, or nothing.
        std::optional<Hashtable> heard;
    };
    // The rows run in order against one room and depend on each other. The first sets mode to ctf,
    // the second swaps ctf for dm, and the third fails because it still expects ctf. In the same
    // way "actor set" stores hp 5, which the following row expects. Moving or dropping a row can
    // change the result of later ones.
    const Case cases[] = {
        {"room set", 0, support::table({{Value("mode"), Value("ctf")}}), std::nullopt, std::nullopt, 0,
         std::nullopt, support::table({{Value("mode"), Value("ctf")}})},
        {"room compare-and-set passes", 0, support::table({{Value("mode"), Value("dm")}}),
         support::table({{Value("mode"), Value("ctf")}}), std::nullopt, 0, std::nullopt,
         support::table({{Value("mode"), Value("dm")}})},
        {"room compare-and-set fails", 0, support::table({{Value("mode"), Value("x")}}),
         support::table({{Value("mode"), Value("ctf")}}), std::nullopt, -2,
         std::string("Expected properties do not match"), std::nullopt},
        {"actor compare-and-set fails", 2, support::table({{Value("hp"), Value(5)}}),
         support::table({{Value("hp"), Value()}}), std::nullopt, -2, std::nullopt, std::nullopt},
        {"missing actor", 9, support::table({{Value("hp"), Value(5)}}), std::nullopt, std::nullopt, -2,
         std::string("Given actor does not exist"), std::nullopt},
        {"actor set", 2, support::table({{Value("hp"), Value(5)}}), std::nullopt, std::nullopt, 0,
         std::nullopt, support::table({{Value("hp"), Value(5)}})},
        {"actor compare-and-set", 2, support::table({{Value("hp"), Value(4)}}),
         support::table({{Value("hp"), Value(5)}}), std::nullopt, 0, std::nullopt,
         support::table({{Value("hp"), Value(4)}})},
        {"silent", 0, support::table({{Value("quiet"), Value(1)}}), std::nullopt, false, 0, std::nullopt,
         std::nullopt},
        {"ignored keys and wrong types are not heard", 0,
         support::table(
             {{game::byte(247), Value(1)}, {game::byte(255), Value(4)}, {Value("kept"), Value(2)}}),
         std::nullopt, std::nullopt, 0, std::nullopt, support::table({{Value("kept"), Value(2)}})},
        {"nothing applied, nothing heard", 0, support::table({{game::byte(249), Value(1)}}), std::nullopt,
         std::nullopt, 0, std::nullopt, std::nullopt},
        {"well-known applied", 0, support::table({{game::byte(255), game::byte(8)}}), std::nullopt,
         std::nullopt, 0, std::nullopt, support::table({{game::byte(255), game::byte(8)}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = actor(1).request(
            game::op::set_properties,
            game::set_properties(c.properties,
                                 {.actor = c.actor, .expected = c.expected, .broadcast = c.broadcast}));
        const auto* response = response_in(got, game::op::set_properties);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->return_code, c.code);
        EXPECT_EQ(response->debug_message, c.text);
        // Not echoed to the sender without EchoPropertyChanges.
        EXPECT_TRUE(events_in(got, game::ev::properties_changed).empty());
        // Taken on each row, even when nothing should be heard, so that no event carries over into
        // the next row. The named variable also keeps the messages alive while heard is used.
        const auto others = actor(3).take();
        auto heard = events_in(others, game::ev::properties_changed);
        if (!c.heard) {
            EXPECT_TRUE(heard.empty());
            continue;
        }
        ASSERT_EQ(heard.size(), 1u);
        const auto* table = game::table_at(heard[0]->parameters, game::key::properties);
        ASSERT_NE(table, nullptr);
        // Compares the whole table, so a key that was ignored must be missing from the event as
        // well: of the three keys sent in that row only "kept" may arrive.
        EXPECT_EQ(*table, *c.heard);
        // 254 carries the number of the actor that made the change, which is 1 because the
        // requests all come from actor 1.
        EXPECT_EQ(heard[0]->parameters.get_or_null(254), Value(1));
        if (c.actor != 0) {
            EXPECT_EQ(heard[0]->parameters.get_or_null(game::key::target_actor), Value(c.actor));
        } else {
            // A change to the room leaves the key out altogether instead of sending 0.
            EXPECT_FALSE(heard[0]->parameters.contains(game::key::target_actor));
        }
    }
    // The silent row was stored although nobody heard of it.
    EXPECT_EQ(room->properties.at(Value("quiet")), Value(1));
}

// EchoPropertyChanges echoes to the sender; NullRemovesProperty erases and the change says null.
TEST(GameEventsFlags, EchoAndNullRemoves) {
    support::GameWorld w;
    auto a =
        w.seat("a", "r",
               {.game_flags = 0x03 | game::flag::echo_property_changes | game::flag::null_removes_property});
    auto b = w.seat("b", "r");
    a.take();
    a.request(game::op::set_properties, game::set_properties(support::table({{Value("x"), Value(1)}})));
    // Discards the event for x = 1, so that the count at the end covers only the removal.
    b.take();
    auto got =
        a.request(game::op::set_properties, game::set_properties(support::table({{Value("x"), Value()}})));
    auto echoed = events_in(got, game::ev::properties_changed);
    ASSERT_EQ(echoed.size(), 1u);
    // The room erases x, yet the event still lists it with null; that is how a listener can tell a
    // removal from a property that was not touched.
    EXPECT_EQ(game::table_at(echoed[0]->parameters, game::key::properties)->at(Value("x")), Value());
    EXPECT_FALSE(w.find_room("r")->properties.contains(Value("x")));
    EXPECT_EQ(events_in(b.take(), game::ev::properties_changed).size(), 1u);
}

// Under ExposeUserId nobody changes the 253 an actor shows, its own or another's, and it is not heard.
TEST(GameEventsFlags, ExposedUserIdStays) {
    support::GameWorld w;
    auto a = w.seat("alice", "r", {.expose_user_id = true});
    auto b = w.seat("bob", "r");
    a.take();
    for (const int target : {1, 2}) {
        // Null is tried besides a new name, so that neither replacing nor clearing the id gets
        // through.
        for (const auto& value : {Value("mallory"), Value()}) {
            auto got = a.request(
                game::op::set_properties,
                game::set_properties(support::table({{game::byte(253), value}}), {.actor = target}));
            // The ignored change is still answered with 0, so only the stored values and the
            // events below can show that nothing happened.
            EXPECT_EQ(response_in(got, game::op::set_properties)->return_code, 0);
        }
    }
    auto room = w.find_room("r");
    EXPECT_EQ(room->find_actor(1)->props.at(game::byte(253)), Value("alice"));
    EXPECT_EQ(room->find_actor(2)->props.at(game::byte(253)), Value("bob"));
    // One take() covers all four attempts, since b's queue was not emptied between them.
    EXPECT_TRUE(events_in(b.take(), game::ev::properties_changed).empty());
}

// A frozen room changes nothing, answers 0 to a compare-and-set and tells nobody.
TEST_F(GameEventsTest, FrozenRoomChangesAreNotHeard) {
    // Puts the room into the frozen state directly instead of filling it up to its limit.
    room->footprint_exceeded = true;
    room->close();
    drain();
    auto got =
        actor(1).request(game::op::set_properties,
                         game::set_properties(support::table({{Value("x"), Value(1)}}),
                                              {.expected = support::table({{Value("nothing"), Value(3)}})}));
    // No property "nothing" with value 3 was ever set, so an open room would answer -2. Here 0
    // does not mean that the change was applied.
    EXPECT_EQ(response_in(got, game::op::set_properties)->return_code, 0);
    EXPECT_FALSE(room->properties.contains(Value("x")));
    EXPECT_TRUE(events_in(actor(2).take(), game::ev::properties_changed).empty());
}

// ---- interest groups ----

TEST_F(GameEventsTest, InterestGroups) {
    // A reference into the actor's own state, so each request below shows up in it at once. It
    // stays valid only while actor 3 remains in the room.
    auto& groups = room->find_actor(3)->interest_groups;
    // The first list adds groups and the second removes them. An empty list stands for every group
    // and nullopt for no change, so this call clears all of them.
    actor(3).request(game::op::change_groups, game::change_groups(std::nullopt, std::vector<std::uint8_t>{}));
    EXPECT_TRUE(groups.none());
    actor(3).request(game::op::change_groups,
                     game::change_groups(std::vector<std::uint8_t>{3}, std::nullopt));
    EXPECT_EQ(groups.count(), 1u);
    EXPECT_TRUE(groups.test(3));

    raise(1, {.code = 10, .interest_group = 3});
    EXPECT_EQ(events_in(actor(3).take(), 10).size(), 1u);
    // Actor 2 never asked for a group, so events for group 3 pass it by.
    EXPECT_TRUE(events_in(actor(2).take(), 10).empty());
    raise(1, {.code = 11, .interest_group = 5});
    EXPECT_TRUE(events_in(actor(3).take(), 11).empty());

    actor(3).request(game::op::change_groups, game::change_groups(std::vector<std::uint8_t>{}, std::nullopt));
    EXPECT_TRUE(groups.all());
    // Group 5 reached nobody's queue checked above, but actor 3 now belongs to every group and
    // receives it.
    raise(1, {.code = 12, .interest_group = 5});
    EXPECT_EQ(events_in(actor(3).take(), 12).size(), 1u);
}

// ---- footprint ----

// Caching past the limit sends 251 and closes the room; with action 2 the actors are also kicked.
TEST(GameEventsFootprint, CachingPastTheLimitClosesTheRoom) {
    for (const int action : {1, 2}) {
        SCOPED_TRACE(action);
        support::GameWorld w;
        w.app->settings.max_room_footprint_bytes = 1000;
        w.app->settings.max_room_footprint_complexity = 0;
        w.app->settings.max_room_footprint_exceed_action = action;
        auto a = w.seat("a", "r");
        auto b = w.seat("b", "r");
        a.take();
        b.take();
        // Held weakly so that the test does not keep the room alive itself; with a shared pointer
        // the expiry check at the end could not succeed.
        std::weak_ptr<server::Game> weak = w.find_room("r");
        for (int i = 0; i < 4; ++i) {
            a.send(game::op::raise_event, game::raise({.code = 1, .cache = 4}));
        }
        auto got = b.take();
        // The limit is crossed somewhere within the four raises, and the notice must come exactly
        // once.
        EXPECT_EQ(events_in(got, game::ev::footprint_closed).size(), 1u);
        auto room = weak.lock();
        if (action == 1) {
            ASSERT_NE(room, nullptr);
            EXPECT_TRUE(room->closed);
            // Closing also throws away what had been cached before the limit was passed.
            EXPECT_TRUE(room->events.empty());
            EXPECT_FALSE(a.disconnected());
            // A fifth is not cached in a closed room.
            a.send(game::op::raise_event, game::raise({.code = 1, .cache = 4}));
            EXPECT_TRUE(room->events.empty());
        } else {
            EXPECT_TRUE(a.disconnected());
            EXPECT_TRUE(b.disconnected());
            // The lock() above may have produced an owner, which must be released before the room
            // can be destroyed.
            room.reset();
            // Clean-up after a kick waits for a later run of the scheduler, so the clock has to
            // move before the last owners let go.
            w.world.advance_ms(1);
            EXPECT_TRUE(weak.expired());
        }
    }
}

}  // namespace
