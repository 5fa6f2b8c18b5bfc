/*
 * Seats test clients in a room inside one process, raises events there, and checks what each
 * client decodes, how often the codecs ran and what was logged. Seated peers stay in the fixture,
 * so an actor's number is his place in that list plus one, and most checks rely on this. Reading
 * the received events empties the clients' queues, which lets one test check several broadcasts in
 * turn. The footprint tests reuse this setup and overfill a room with cached events until its
 * limit closes it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "peer.hpp"
#include "serialization/binary_v16.hpp"
#include "serialization/binary_v18.hpp"
#include "support/room_world.hpp"
#include "tavix/server/game.hpp"

namespace {

using server::Event;
using server::Game;
using support::byte_key;
using support::RoomWorld;
using support::table;
using tavix::ser::Value;
namespace GameFlag = server::GameFlag;
namespace vi = tavix::ser::value_index;

// A codec that counts its serializations and can refuse every message; it answers to any cache
// index, and its bytes are BinaryV18's, so the test client decodes them.
class CountingCodec : public tavix::ser::BinaryV18 {
  public:
    // The counter is borrowed, and codecs given the same pointer add to one total, so a test can
    // count serializations over several peers.
    CountingCodec(std::uint16_t type, int* count, bool fail) : type_(type), count_(count), fail_(fail) {}
    // The type is the index of the cache slot in the event. Peers whose codecs return the same
    // number share the bytes made for the first of them.
    std::uint16_t protocol_type() const override { return type_; }
    tavix::ser::Result<std::vector<unsigned char>> serialize_message(
        const tavix::ser::Message& m) const override {
        // Counting comes before the refusal, so a failed attempt counts as well. That is how the
        // tests see that a failing codec is not tried again.
        ++*count_;
        if (fail_) {
            return tavix::ser::make_error(1, "value too long for this codec");
        }
        // The qualified name calls the base version directly; a plain call would come back to this
        // override and recurse.
        return BinaryV18::serialize_message(m);
    }

  private:
    std::uint16_t type_;
    int* count_;
    bool fail_;
};

// Members are destroyed in reverse order, so the peers go first, then the room and the App, and
// the world they were made from goes last.
struct EventsTest : ::testing::Test {
    RoomWorld world;
    std::shared_ptr<server::App> app = world.app();
    std::shared_ptr<Game> room = world.room("g", app);
    std::vector<std::shared_ptr<server::Peer>> peers;

    // Seats `n` actors, numbered 1..n.
    void seat(int n) {
        for (int i = 0; i < n; ++i) {
            peers.push_back(world.connect("u" + std::to_string(i + 1), app));
            // A failed ASSERT here leaves only this helper, not the test that called it. Numbers
            // must come out as 1, 2, 3 and so on, because the tests use list positions and actor
            // numbers side by side.
            ASSERT_EQ(world.seat(*room, peers.back()), i + 1);
        }
    }
    // The events each actor received, by event code, in actor order.
    std::vector<std::vector<tavix::ser::EventMessage>> received() {
        // Each call takes the waiting messages out of the connections, so a second call returns
        // only what arrived since the first. Keep the result in a variable when several checks
        // need it.
        std::vector<std::vector<tavix::ser::EventMessage>> out;
        for (const auto& peer : peers) {
            // The row is added before anything is read, so an actor who received nothing still has
            // an empty one and later actors do not move up.
            out.emplace_back();
            for (auto& r : world.connection_of(*peer).take_received()) {
                if (r.message.index() == tavix::ser::message_kind::event) {
                    out.back().push_back(r.message.get<tavix::ser::message_kind::event>());
                }
            }
        }
        return out;
    }
    // Gives the numbers of the actors who received at least one event. It reads through received()
    // and so empties the queues too, which keeps one routing case from leaking into the next.
    std::set<int> reached() {
        std::set<int> out;
        const auto all = received();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (!all[i].empty()) {
                out.insert(static_cast<int>(i + 1));
            }
        }
        return out;
    }
};

// Sender 0 stands for the server. As seats start at 1 it equals no actor number, so leaving out
// the sender then leaves out nobody.
Event raised(std::uint8_t code, std::int32_t sender) {
    Event e;
    e.code = code;
    e.sender = sender;
    return e;
}

// Serialized once per codec kind however many actors use it, a failing codec included; the
// failure is logged once, on the first receiver's logger.
TEST_F(EventsTest, OncePerCodecAFailingCodecIncluded) {
    seat(6);
    int v18 = 0;
    int v16 = 0;
    int failing = 0;
    // Six actors and two broadcasts make twelve deliveries to attempt, but with three codec types
    // just three serializations are expected: one for actors 1 to 3, one for actor 4 and one for
    // actors 5 and 6.
    const std::vector<std::pair<int*, std::uint16_t>> codecs = {{&v18, 0}, {&v18, 0},     {&v18, 0},
                                                                {&v16, 1}, {&failing, 2}, {&failing, 2}};
    for (std::size_t i = 0; i < peers.size(); ++i) {
        // The last argument compares addresses, not counts: the codecs that report to the failing
        // counter are the ones that refuse.
        peers[i]->protocol =
            std::make_unique<CountingCodec>(codecs[i].second, codecs[i].first, codecs[i].first == &failing);
    }
    auto event = raised(1, 0);
    event.receivers = tavix::ReceiverGroup::All;
    room->broadcast_event(event);
    // The same event object is sent again on purpose. The bytes are cached in the event, so a
    // newly built one would be serialized afresh and the counts would double.
    room->broadcast_event(event);
    EXPECT_EQ(v18, 1);
    EXPECT_EQ(v16, 1);
    EXPECT_EQ(failing, 1);
    const auto got = received();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(got[static_cast<std::size_t>(i)].size(), 2u);
    }
    EXPECT_TRUE(got[4].empty());
    EXPECT_TRUE(got[5].empty());
    // Actors 5 and 6 each miss two broadcasts, four missed deliveries in all, yet one warning is
    // expected. It carries the logger of actor 5, the first receiver with that codec.
    int warnings = 0;
    for (const auto& r : world.logs.records()) {
        if (r.message == "Failed to serialize event: value too long for this codec") {
            ++warnings;
            EXPECT_EQ(r.logger, peers[4]->logger->name());
        }
    }
    EXPECT_EQ(warnings, 1);
    // The failure is remembered by the event's cache, also for a later flood.
    room->events.push_back(event);
    world.seat(*room, peers[5]);  // already seated: refused, nothing changes
    // Sender 0 keeps the event from being skipped as actor 6's own, so the flood does reach the
    // failing codec's slot. The count stays at 1 because the copy stored in the room brought the
    // remembered failure along.
    room->flood_events(*room->find_actor(6));
    EXPECT_EQ(failing, 1);
    // A lookup after the failure returns an empty result for the refusing codec, while the slot of
    // a working codec in the same event still yields bytes.
    EXPECT_TRUE(Event::get_cached_data(event, *peers[0]->protocol).has_value());
    EXPECT_FALSE(Event::get_cached_data(event, *peers[4]->protocol).has_value());
}

// Each row sends one event and compares the set of actors reached. An actor set names its
// receivers outright, so a sender listed in it is served, and a number nobody holds, such as 9, is
// passed over.
TEST_F(EventsTest, RoutingTable) {
    seat(3);
    // Actor 3 is the only one put in group 5, and the master client, actor 1, is outside it. The
    // group rows can thus tell apart receivers who meet one condition from those who meet both.
    room->find_actor(3)->interest_groups.set(5);
    room->master_client_id = 1;
    struct Case {
        std::string name;
        Event::Receivers receivers;
        std::int32_t sender;
        std::uint8_t group;
        std::set<int> reached;
    };
    // An interest group narrows the receivers instead of replacing them. With group 5, All gives
    // {3}, the set {1, 3} also gives {3}, and the master client gives nobody, since actor 1 is not
    // in the group.
    const std::vector<Case> cases = {
        {"none is Others", std::monostate{}, 2, 0, {1, 3}},
        {"Others from the server", tavix::ReceiverGroup::Others, 0, 0, {1, 2, 3}},
        {"All", tavix::ReceiverGroup::All, 2, 0, {1, 2, 3}},
        {"master client", tavix::ReceiverGroup::MasterClient, 2, 0, {1}},
        {"actor set with a missing number", Event::ActorSet{2, 9}, 1, 0, {2}},
        {"actor set includes the sender", Event::ActorSet{1, 3}, 1, 0, {1, 3}},
        {"interest group", tavix::ReceiverGroup::All, 0, 5, {3}},
        {"interest group with master client", tavix::ReceiverGroup::MasterClient, 0, 5, {}},
        {"interest group with actor set", Event::ActorSet{1, 3}, 0, 5, {3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new event per row is needed because the broadcast can write to the event it is given,
        // as the check at the end of the loop shows.
        auto event = raised(7, c.sender);
        event.receivers = c.receivers;
        event.interest_group = c.group;
        room->broadcast_event(event);
        EXPECT_EQ(reached(), c.reached);
        // An event without receivers comes back from the broadcast with Others filled in, so code
        // that looks at it afterwards finds the group really used.
        if (std::holds_alternative<std::monostate>(c.receivers)) {
            EXPECT_EQ(std::get<tavix::ReceiverGroup::Enum>(event.receivers), tavix::ReceiverGroup::Others);
        }
    }
}

// 254 is always there, 245 only with data; the properties-changed event's rules.
TEST_F(EventsTest, EventParametersAndPropertiesChanged) {
    seat(2);
    auto plain = raised(9, 0);
    plain.receivers = tavix::ReceiverGroup::All;
    room->broadcast_event(plain);
    auto with_data = raised(9, 1);
    with_data.data = Value("payload");
    with_data.parameters[3] = Value(4);
    room->broadcast_event(with_data);
    auto got = received();
    // Actor 2 is the one to read, because actor 1 sends the second event.
    ASSERT_EQ(got[1].size(), 2u);
    // The sender is present even when it is 0, so a client can tell a server event without testing
    // for a missing key.
    EXPECT_EQ(got[1][0].parameters.get_or_null(254), Value(0));
    EXPECT_FALSE(got[1][0].parameters.contains(245));
    EXPECT_EQ(got[1][1].parameters.get_or_null(254), Value(1));
    EXPECT_EQ(got[1][1].parameters.get_or_null(245), Value("payload"));
    // Parameters set by the caller travel beside the ones the server adds.
    EXPECT_EQ(got[1][1].parameters.get_or_null(3), Value(4));

    const auto changed = table({{"score", Value(3)}});
    // The last argument decides about parameter 253: with 0 it is left out, with 2 below it is
    // written as 2. This is separate from the event code, which is 253 in both cases.
    auto others = Event::properties_changed(*room, 1, changed, 0);
    EXPECT_EQ(others.code, 253);
    EXPECT_EQ(others.delivery, 1u);
    EXPECT_EQ(std::get<tavix::ReceiverGroup::Enum>(others.receivers), tavix::ReceiverGroup::Others);
    EXPECT_FALSE(others.parameters.contains(253));
    // With this flag the group changes from Others to All, so the actor who made the change hears
    // of it too.
    room->flags |= GameFlag::EchoPropertyChanges;
    auto echoed = Event::properties_changed(*room, 1, changed, 2);
    EXPECT_EQ(std::get<tavix::ReceiverGroup::Enum>(echoed.receivers), tavix::ReceiverGroup::All);
    EXPECT_EQ(echoed.parameters.get_or_null(253), Value(2));
    room->broadcast_event(echoed);
    got = received();
    // Actor 1 is the sender here, so his single event proves the echo. The earlier broadcasts were
    // already taken out by the first received().
    ASSERT_EQ(got[0].size(), 1u);
    const auto& table251 = got[0][0].parameters.get_or_null(251).get<vi::hashtable>();
    EXPECT_EQ(table251->at(Value("score")), Value(3));
}

// A joining actor gets the cache without its own events, from bytes already made.
TEST_F(EventsTest, FloodSkipsOwnEventsAndReusesBytes) {
    seat(3);
    int count = 0;
    // The three peers get separate codec objects of one type, so they share a cache slot and one
    // counter.
    for (auto& peer : peers) {
        peer->protocol = std::make_unique<CountingCodec>(0, &count, false);
    }
    // Senders are 1, 2, 0 and 1. Actor 1 should therefore get events 2 and 3, actor 2 events 1, 3
    // and 4, and actor 3 all four.
    room->events.push_back(raised(1, 1));
    room->events.push_back(raised(2, 2));
    room->events.push_back(raised(3, 0));
    room->events.push_back(raised(4, 1));
    EXPECT_TRUE(room->flood_events(*room->find_actor(1)));
    EXPECT_EQ(count, 2);
    EXPECT_TRUE(room->flood_events(*room->find_actor(2)));
    EXPECT_EQ(count, 4);  // events 1 and 4 were new for this codec
    // Actor 3 sent none of them, so he takes the full cache. Each event already has its bytes from
    // the two floods before, and the count stays at 4.
    EXPECT_TRUE(room->flood_events(*room->find_actor(3)));
    EXPECT_EQ(count, 4);
    const auto got = received();
    std::vector<int> codes;
    for (const auto& e : got[0]) {
        codes.push_back(e.code);
    }
    // The codes are compared as a list, not as a set, so the flood must also keep the cache's
    // order.
    EXPECT_EQ(codes, (std::vector<int>{2, 3}));
    EXPECT_EQ(got[2].size(), 4u);
    const auto infos = world.logs.messages(spdlog::level::info);
    for (const char* line :
         {"Client successfully flooded with 2 events", "Client successfully flooded with 3 events",
          "Client successfully flooded with 4 events"}) {
        EXPECT_EQ(std::count(infos.begin(), infos.end(), line), 1) << line;
    }
    // A gone connection floods nothing.
    server::GamePeer gone;
    // A default-made actor has no peer behind it. The flood must notice this and return false
    // before it uses a codec or a logger.
    EXPECT_FALSE(room->flood_events(gone));
}

// Closing tells every actor that the room is no longer open.
TEST_F(EventsTest, CloseBroadcastsClosedToAll) {
    seat(2);
    room->close();
    for (const auto& events : received()) {
        // Exactly one event each: closing sends a single change, not one per field.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, 253);
        EXPECT_EQ(events[0].parameters.get_or_null(254), Value(0));
        EXPECT_FALSE(events[0].parameters.contains(253));
        // The number 253 has two roles here. It is the event's code, and as a byte key inside
        // table 251 it is the room's open flag.
        const auto& changed = events[0].parameters.get_or_null(251).get<vi::hashtable>();
        ASSERT_EQ(changed->size(), 1u);
        EXPECT_EQ(changed->at(byte_key(253)), Value(false));
    }
}

// ---- footprint ----

struct FootprintTest : EventsTest {
    // Sets the limits on the App, where the room finds them at its next check. A limit of 0
    // switches that measure off, as the table of cached events below shows.
    void limits(std::uint32_t bytes, std::uint32_t complexity, std::int32_t action = 1) {
        app->settings.max_room_footprint_bytes = bytes;
        app->settings.max_room_footprint_complexity = complexity;
        app->settings.max_room_footprint_exceed_action = action;
    }
};

// The measure adds up in its order and stops where it passed a limit; the warning gives the sums
// reached there, not the room's full size.
TEST_F(FootprintTest, MeasurementOrderAndEarlyStop) {
    seat(1);
    room->expected_users = {"abc"};
    // The measure counts the capacity of the key list, not its size. Reserving first leaves space
    // for both names, and the expected sum reads the capacity back instead of assuming it.
    room->lobby_property_keys.reserve(2);
    room->lobby_property_keys = {"k1", "key2"};
    room->properties.insert_or_assign(Value("big"), Value(std::string(5000, 'x')));
    room->events.push_back(raised(1, 1));
    // Without limits given, the measure runs to its end and yields the full sum that the stopped
    // ones are compared with.
    const auto full = room->measure_footprint({});
    EXPECT_FALSE(full.measurement_limit_exceeded);
    // Fixed parts: id + 24 per key slot, 3 + 24, 2 + 4.
    const std::uint64_t fixed = 1 + 24 * room->lobby_property_keys.capacity() + 27 + 6;
    // Each step's sum is tested as it is added: the lobby key names stop a measure one byte short
    // of them, and the expected users one that ends before them.
    const auto in_keys = room->measure_footprint({fixed - 1, UINT64_MAX});
    // With a capacity of 2 the fixed parts are 1 + 48 + 27 + 6 = 82. A limit of 81 is passed when
    // the key names are added, and the result is 82, the sum that broke the limit.
    EXPECT_TRUE(in_keys.measurement_limit_exceeded);
    EXPECT_EQ(in_keys.bytes, fixed);
    // A limit of 75 is already passed by the expected users, at 76, so the 6 bytes of the key
    // names are not added.
    const auto in_users = room->measure_footprint({fixed - 7, UINT64_MAX});
    EXPECT_EQ(in_users.bytes, fixed - 6);
    // A limit of 92 lets the 82 through and stops at a later part, so the result lies between 92
    // and the full sum.
    const auto stopped = room->measure_footprint({fixed + 10, UINT64_MAX});
    EXPECT_TRUE(stopped.measurement_limit_exceeded);
    EXPECT_LT(stopped.bytes, full.bytes);
    EXPECT_GT(stopped.bytes, fixed + 10);

    // The same limit now comes from the settings. The complexity of 0 means no limit there,
    // whereas the direct calls had to pass the largest number.
    limits(static_cast<std::uint32_t>(fixed + 10), 0);
    room->check_footprint_limits(*peers[0]->logger);
    const auto warnings = world.logs.messages(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Game 'g' exceeded room footprint limits (bytes=" + std::to_string(stopped.bytes) +
                               ", complexity=" + std::to_string(stopped.complexity) + ")");
}

TEST_F(FootprintTest, CachedEventsAgainstALimitOf1000) {
    struct Case {
        std::uint32_t bytes;
        std::uint32_t complexity;
        int events;
        bool fires;
    };
    // Three events are 3 × 272 = 816 bytes and stay below 1000. The last row holds 27,200 bytes,
    // but its byte limit is off and its complexity stays under a million.
    const Case cases[] = {
        {1000, 0, 3, false},
        {1000, 0, 4, true},  // 4 × 272 = 1088
        {0, 0, 100, false},  // both 0: never measured
        {0, 1000000, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.events);
        // The old room is released first because the next one may have the same id. A single
        // assignment would make the new room while the old one was still alive.
        room.reset();
        room = world.room("fp", app);
        limits(c.bytes, c.complexity);
        for (int i = 0; i < c.events; ++i) {
            room->events.push_back(raised(1, 0));
        }
        room->check_footprint_limits(*world.manager->logger);
        EXPECT_EQ(room->footprint_exceeded, c.fires);
        EXPECT_EQ(room->closed, c.fires);
    }
}

// The notice reaches every actor before the close; action 1 closes, action 2 also hides and
// disconnects; the check fires once and the room is frozen afterwards.
TEST_F(FootprintTest, ActionsNoticeAndFiringOnce) {
    for (const std::int32_t action : {1, 2}) {
        SCOPED_TRACE(action);
        room.reset();
        // seat() appends to this list and received() reads it by position, so peers of the
        // previous round would shift the numbering.
        peers.clear();
        room = world.room("fp", app);
        seat(2);
        int removes = 0;
        // The callback refers to a counter that lives for one round, so the listener has to be
        // removed before the round ends.
        auto listener = room->lobby->add_listener({nullptr, [&](Game*) { ++removes; }});
        limits(1000, 0, action);
        for (int i = 0; i < 4; ++i) {
            room->events.push_back(raised(1, 0));
        }
        room->check_footprint_limits(*peers[0]->logger);
        // Both actors must have the notice and then the close in their queues even with action 2,
        // which disconnects them: the messages go out before the connections end.
        for (const auto& events : received()) {
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0].code, 251);
            EXPECT_EQ(events[0].parameters.get_or_null(218),
                      Value("Room closed because of exceeding footprint limits"));
            EXPECT_EQ(events[1].code, 253);
        }
        EXPECT_TRUE(room->closed);
        EXPECT_TRUE(room->frozen());
        EXPECT_EQ(room->is_visible, action == 1);
        EXPECT_EQ(removes, action == 2 ? 1 : 0);
        for (const auto& peer : peers) {
            EXPECT_EQ(peer->rudp_peer->state == tavix::rudp::RudpConnectionState::disconnected, action == 2);
        }
        // Once only.
        room->events.resize(10);
        room->check_footprint_limits(*peers[0]->logger);
        EXPECT_TRUE(received()[0].empty());
        // Frozen: success reported, nothing changed.
        EXPECT_TRUE(room->check_expected_properties(table({{"x", Value(1)}})));
        room->set_properties(table({{"x", Value(1)}}));
        EXPECT_TRUE(room->properties.empty());
        room->lobby->remove_listener(listener);
    }
    // Each round calls the check twice, so four calls must leave two warnings.
    EXPECT_EQ(std::count_if(world.logs.records().begin(), world.logs.records().end(),
                            [](const auto& r) { return r.message.starts_with("Game 'fp' exceeded"); }),
              2);
}

// Action 2 fired by a client who is himself kicked, and whose handler held the last reference.
TEST(FootprintKick, FiredByAKickedClientHoldingTheLastReference) {
    RoomWorld world;
    support::use_handler<support::RoomHoldingHandler>(*world.manager);
    auto app = world.app();
    app->settings.max_room_footprint_bytes = 1000;
    app->settings.max_room_footprint_exceed_action = 2;
    auto room = world.room("k", app);
    // The weak pointer watches the room without keeping it alive, so the test can tell whether it
    // was destroyed.
    std::weak_ptr<Game> weak = room;
    auto peer = world.connect("u", app);
    ASSERT_EQ(world.seat(*room, peer), 1);
    // The handler gets a second reference, which becomes the last one when the test drops its own
    // below.
    dynamic_cast<support::RoomHoldingHandler*>(world.connection_of(*peer).handler())->room = room;
    for (int i = 0; i < 4; ++i) {
        room->events.push_back(raised(1, 1));
    }
    Game* raw = room.get();
    room.reset();
    // The disconnect makes the handler let go of the room while the room's own method is still
    // running. The method has to keep the room alive until it is done, and the raw pointer must
    // not be used after this call.
    raw->check_footprint_limits(*peer->logger);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(peer->rudp_peer->state, tavix::rudp::RudpConnectionState::disconnected);
}

}  // namespace

namespace {

// A codec index beyond the caches is served without a cache, and reported as a bug each time.
TEST_F(EventsTest, CodecIndexBeyondTheCaches) {
    seat(1);
    int count = 0;
    // The caches have indexes 0 to 2, so 5 has no slot.
    peers[0]->protocol = std::make_unique<CountingCodec>(5, &count, false);
    auto event = raised(3, 0);
    room->broadcast_event(event);
    room->broadcast_event(event);
    // With nowhere to keep the bytes, each of the two broadcasts serializes anew, yet the client
    // still gets both events.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(received()[0].size(), 2u);
    for (const auto& bytes : event.cached_data) {
        EXPECT_TRUE(bytes.empty());
    }
    int warnings = 0;
    for (const auto& r : world.logs.records()) {
        if (r.logger == "Event::get_cached_data") {
            EXPECT_EQ(r.message,
                      "Trying to use protocol index 5, but maximum cache index is 2! THIS IS A BUG IN "
                      "TAVIX SERVER, PLEASE REPORT!");
            ++warnings;
        }
    }
    EXPECT_EQ(warnings, 2);
}

}  // namespace

namespace {

// Real codecs side by side: each actor decodes the bytes made for its own codec.
TEST_F(EventsTest, MixedRealCodecs) {
    seat(3);
    peers[1]->protocol = std::make_unique<tavix::ser::BinaryV16>();
    // Both ends of the connection must change together; a client left on its former codec could
    // not read the bytes made for actor 2.
    world.connection_of(*peers[1]).client_codec = std::make_unique<tavix::ser::BinaryV16>();
    auto event = raised(12, 0);
    event.receivers = tavix::ReceiverGroup::All;
    event.data = Value("hello");
    room->broadcast_event(event);
    EXPECT_FALSE(event.cached_data[0].empty());
    EXPECT_FALSE(event.cached_data[1].empty());
    // Two codecs are in use, so two slots are filled with different bytes, though the clients
    // below decode the same content from them.
    EXPECT_NE(event.cached_data[0], event.cached_data[1]);
    for (const auto& events : received()) {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, 12);
        EXPECT_EQ(events[0].parameters.get_or_null(245), Value("hello"));
    }
}

}  // namespace
