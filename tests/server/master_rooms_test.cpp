/*
 * Drives the master server's room operations over test connections: creating, joining and
 * matchmaking rooms, finding friends and querying SQL lobbies. A test sets up rooms and players in
 * a MasterWorld, sends a numbered operation as an authenticated client and checks the return code,
 * the answer's parameters and often the peer's persistent record. A successful redirect carries an
 * address and the record's token and leaves the chosen room in the record's game_key. The app's
 * map refers to its rooms only weakly, so something in the test has to keep them alive.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app.hpp"
#include "handler_gameserver.hpp"
#include "handler_masterserver.hpp"
#include "lobby.hpp"
#include "support/master_world.hpp"
#include "tavix/server/peer_persistence.hpp"

namespace {

using support::MasterWorld;
using tavix::ser::Dictionary;
using tavix::ser::Hashtable;
using tavix::ser::Value;
namespace vi = tavix::ser::value_index;

// The parameter type selects the byte alternative of Value. A bare integer literal would make an
// int32 instead, and the operations check the wire type of their parameters.
Value byte(unsigned char b) {
    return Value(b);
}

// Returns a reference, so the answer it was read from must stay alive for as long as the text is
// used.
const std::string& text_of(const Dictionary& parameters, unsigned char key) {
    return parameters.get_or_null(key).get<vi::string>();
}

// A generated id is the user id, a '#' and four digits: for "alice" that is ten characters, such
// as "alice#0042", with the '#' at index 5. The length is compared first, which keeps the index
// into id within range.
bool is_generated_for(const std::string& id, const std::string& user) {
    if (id.size() != user.size() + 5 || id.compare(0, user.size(), user) != 0 || id[user.size()] != '#') {
        return false;
    }
    return std::all_of(id.begin() + static_cast<long>(user.size()) + 1, id.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

// Shared set-up for the room tests. The app comes from the world, so world has to be declared
// first; members are destroyed in reverse, which releases players, rooms and app before it. The
// two vectors hold strong references so that what a test sets up lasts until its end.
struct MasterRooms : ::testing::Test {
    MasterWorld world;
    std::shared_ptr<server::App> app = world.app();
    std::vector<std::shared_ptr<server::Game>> rooms;
    std::vector<std::shared_ptr<server::Peer>> players;

    // The hook is global and the test that sets it captures its own locals by reference. Clearing
    // it here also covers a test that an ASSERT ends early, so no later test calls into a dead
    // frame.
    ~MasterRooms() override { server::suffix_draw_hook = nullptr; }

    // A created room of the default lobby with `actors` seated players.
    std::shared_ptr<server::Game> room(const std::string& id, int actors = 0, std::uint8_t max_players = 0) {
        auto made = world.room(id, app);
        made->max_players = max_players;
        for (int i = 0; i < actors; ++i) {
            // The room id is part of the user id, so players of different rooms never share a name
            // and cannot be taken for one user seated twice.
            auto player = world.connect(id + "-player" + std::to_string(i), app);
            EXPECT_NE(world.seat(*made, player), 0);
            players.push_back(player);
        }
        rooms.push_back(made);
        return made;
    }

    // Sends a matchmaking request with the given mode and returns the id of the room chosen. A
    // refusal comes back as "(refused)", so callers can compare or collect results without
    // checking the response first. The parameters are taken by value, which leaves the caller's
    // dictionary free for reuse; a success also reserves a place for the client.
    std::string random_join(MasterWorld::Client& client, int position, Dictionary extra = {}) {
        extra[223] = byte(static_cast<unsigned char>(position));
        auto response = client.request(225, extra);
        if (!response || response->return_code != 0) {
            return "(refused)";
        }
        return text_of(response->parameters, 255);
    }
};

// ---- the walk's answers ----

TEST_F(MasterRooms, CreateGameRedirectsWithAddressTokenAndId) {
    auto& client = world.authenticated("alice");
    auto response = client.request(227, {{255, Value("mine")}});
    ASSERT_TRUE(response);
    ASSERT_EQ(response->return_code, 0);
    EXPECT_EQ(text_of(response->parameters, 230), support::room_server_address);
    EXPECT_EQ(text_of(response->parameters, 221), client.peer().persistent->token);
    EXPECT_EQ(text_of(response->parameters, 255), "mine");
    const auto& record = *client.peer().persistent;
    EXPECT_EQ(record.game_key.game_id, "mine");
    ASSERT_NE(record.game, nullptr);  // created: the record holds it
    EXPECT_EQ(record.game->id, "mine");
    // Creating a room reserves nothing for its creator, unlike a join that creates the room, where
    // the user is expected.
    EXPECT_TRUE(record.game->expected_users.empty());

    // Without an id in the request the server has to make one up and tell the client, which could
    // not know it otherwise.
    auto generated = client.request(227);
    ASSERT_TRUE(generated);
    ASSERT_EQ(generated->return_code, 0);
    EXPECT_TRUE(is_generated_for(text_of(generated->parameters, 255), "alice"));
}

TEST_F(MasterRooms, JoinGameOfAnExistingRoomReservesAndOmitsTheId) {
    auto existing = room("there");
    auto& client = world.authenticated("bob");
    auto response = client.request(226, {{255, Value("there")}});
    ASSERT_TRUE(response);
    ASSERT_EQ(response->return_code, 0);
    // The client named the room itself, so the answer does not repeat the id.
    EXPECT_FALSE(response->parameters.contains(255));
    EXPECT_EQ(text_of(response->parameters, 221), client.peer().persistent->token);
    EXPECT_TRUE(existing->expected_users.contains("bob"));
    EXPECT_EQ(client.peer().persistent->game, nullptr);  // not created here: not held
    EXPECT_EQ(client.peer().persistent->game_key.game_id, "there");
}

TEST_F(MasterRooms, JoinGameCreatesWhenAskedTo) {
    auto& client = world.authenticated("carol");
    auto generated = client.request(226, {{215, byte(1)}});
    ASSERT_TRUE(generated);
    ASSERT_EQ(generated->return_code, 0);
    const auto id = text_of(generated->parameters, 255);
    EXPECT_TRUE(is_generated_for(id, "carol"));
    ASSERT_NE(client.peer().persistent->game, nullptr);
    EXPECT_TRUE(client.peer().persistent->game->expected_users.contains("carol"));

    // Creation alone does not put the id into a join's answer: it was sent above because the
    // server had generated it, and is left out here because the client supplied it.
    auto named = client.request(226, {{255, Value("named")}, {215, byte(1)}});
    ASSERT_TRUE(named);
    ASSERT_EQ(named->return_code, 0);
    EXPECT_FALSE(named->parameters.contains(255));
    EXPECT_EQ(client.peer().persistent->game->id, "named");
}

TEST_F(MasterRooms, WebSocketClientsAreSentToTheProxy) {
    auto& client = world.authenticated("dave");
    // The transport is set on the peer before the request because the address is picked while
    // answering: the same operation gave the room server's address in the first test.
    client.peer().transport_protocol = tavix::ITransportProtocol::WebSocket;
    auto response = client.request(227, {{255, Value("ws")}});
    ASSERT_TRUE(response);
    EXPECT_EQ(text_of(response->parameters, 230), support::game_proxy_address);
}

TEST_F(MasterRooms, RedirectAnswersAreEncryptedWhenTheRequestWas) {
    room("enc");
    auto& client = world.authenticated("erin");
    // Keys must be agreed on before anything can be sent encrypted.
    ASSERT_TRUE(client.connection->exchange_keys());
    // The requests build on each other. Matchmaking takes "enc", the only room, and reserves a
    // place; the join of the same room must still succeed, since a reservation is not a seat. The
    // creation sends no id, so it cannot collide with "enc".
    for (std::uint8_t opcode : {225, 226, 227}) {
        SCOPED_TRACE(int(opcode));
        Dictionary parameters;
        if (opcode == 226) {
            parameters[255] = Value("enc");
        }
        client.send(opcode, parameters, true);
        auto message = client.message_of(opcode);
        ASSERT_TRUE(message);
        EXPECT_TRUE(message->encrypted);
        EXPECT_EQ(message->get<tavix::ser::message_kind::operation_response>().return_code, 0);
    }
    // The connection still has its keys, yet a plain request gets a plain answer: encryption
    // follows the request, not the connection.
    client.send(227, {}, false);
    auto plain = client.message_of(227);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->encrypted);
}

TEST_F(MasterRooms, RedirectTellsTheRecordAndLogs) {
    room("r");
    auto& client = world.authenticated("fay");
    client.request(226, {{255, Value("r")}});
    client.request(225);
    client.request(227, {{255, Value("new")}});
    const auto info = world.logs.messages(spdlog::level::info);
    // The three requests together give these five lines. Each is searched for on its own, so their
    // order and other messages between them do not matter.
    for (const char* line :
         {"Finding game: r", "Joining existing game: r", "Matchmaking success. Joining game: r",
          "Creating game: new", "Joining newly created game: new"}) {
        EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line;
    }
}

// ---- refusals ----

TEST_F(MasterRooms, Refusals) {
    room("taken");
    auto closed = room("closed");
    closed->is_open = false;
    auto full = room("full", 1, 1);
    auto not_created = world.room("unborn", app);
    // The room is in the app, but with this flag off a join has to answer exactly as for an id
    // that is unknown.
    not_created->created = false;
    rooms.push_back(not_created);
    auto& client = world.authenticated("gus");
    auto inside = room("inside");
    // A second connection of the same user takes the seat. The client that asks is not seated
    // itself, so "Game already joined" can only come from comparing user ids.
    auto self = world.connect("gus", app);
    ASSERT_NE(world.seat(*inside, self), 0);

    struct Row {
        const char* name;
        std::uint8_t opcode;
        Dictionary parameters;
        std::int16_t code;
        std::string text;
    };
    // Each row differs from a request that would succeed in one respect. The matchmaking row
    // expects a player limit of 99, which no room here has; without it an open room such as
    // "taken" would match.
    const std::vector<Row> table = {
        {"create: id taken", 227, {{255, Value("taken")}}, 32766, "Game ID already exists"},
        {"join: missing", 226, {{255, Value("nowhere")}}, 32758, "Game does not exist"},
        {"join: not yet created", 226, {{255, Value("unborn")}}, 32758, "Game does not exist"},
        {"join: closed", 226, {{255, Value("closed")}}, 32764, "Game is closed"},
        {"join: full", 226, {{255, Value("full")}}, 32765, "Game is full"},
        {"join: already in", 226, {{255, Value("inside")}}, 32750, "Game already joined"},
        {"random: lobby type 1",
         225,
         {{212, byte(1)}},
         -2,
         "Invalid enum value for parameter 'LobbyType' (wire_key=212): value 1 is not valid in Enum."},
        {"random: bad position",
         225,
         {{223, byte(3)}},
         -2,
         "Invalid enum value for parameter 'Position' (wire_key=223): value 3 is not valid in Enum."},
        {"random: nothing matches",
         225,
         {{248, Value(std::make_shared<Hashtable>(Hashtable{{byte(255), byte(99)}}))}},
         32760,
         "No matching game found"},
        {"join: CreateIfNotExists as bool",
         226,
         {{215, Value(true)}},
         -2,
         "Type mismatch for parameter 'CreateIfNotExists' (wire_key=215): expected byte, got bool."},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto response = client.request(row.opcode, row.parameters);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->opcode, row.opcode);
        EXPECT_EQ(response->return_code, row.code);
        EXPECT_EQ(response->debug_message, row.text);
        EXPECT_TRUE(response->parameters.empty());
    }
    // One check covers the whole table: had any row redirected the client, its record would name a
    // room.
    EXPECT_TRUE(client.peer().persistent->game_key.game_id.empty());
}

TEST_F(MasterRooms, TheRoomLimitIsAnsweredUnderEachOperationsCode) {
    // The single room made next uses up the limit, so each operation below fails at the point
    // where it would create one.
    app->settings.max_game_count = 1;
    room("only");
    auto& client = world.authenticated("hal");
    for (std::uint8_t opcode : {225, 226, 227}) {
        SCOPED_TRACE(int(opcode));
        Dictionary parameters{{255, Value("another")}};
        // Creating is what 227 does anyway; the other two do it only when asked through this
        // parameter.
        if (opcode != 227) {
            parameters[215] = byte(1);
        }
        // "only" has no player limit and would otherwise be a match. Expecting 99 rules it out and
        // forces matchmaking on to creation.
        if (opcode == 225) {
            parameters[248] = Value(std::make_shared<Hashtable>(Hashtable{{byte(255), byte(99)}}));
        }
        auto response = client.request(opcode, parameters);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->return_code, 32762);
        EXPECT_EQ(response->debug_message, "Game count limit reached!");
    }
}

TEST_F(MasterRooms, AGoneRoomStillInTheMapHasExpired) {
    auto& client = world.authenticated("ian");
    // A room's entry outlives it only while its deleter runs; an empty reference stands in for it.
    static const std::string id = "ghost";
    app->games.emplace(id, std::weak_ptr<server::Game>());
    // Creation is asked for, yet the entry in the map blocks it: the id is neither joinable nor
    // free.
    auto response = client.request(226, {{255, Value("ghost")}, {215, byte(1)}});
    // Erased before the first ASSERT, which would return from the test and leave the entry behind.
    app->games.erase(id);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->return_code, -1);
    EXPECT_EQ(response->debug_message, "Game has expired");
}

TEST_F(MasterRooms, ACollidingGeneratedIdIsDrawnAgain) {
    room("jo#0042");
    std::vector<unsigned> draws = {42, 42, 7};
    std::size_t next = 0;
    // Plays back the draws: 42 gives "jo#0042", which is taken, 42 again is refused as well, and 7
    // gives "jo#0007", padded to four digits. The index stops at the last draw, so extra calls
    // stay within the vector and show up in the count checked at the end.
    server::suffix_draw_hook = [&] { return draws[std::min(next++, draws.size() - 1)]; };
    auto& client = world.authenticated("jo");
    auto response = client.request(227);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->return_code, 0);
    EXPECT_EQ(text_of(response->parameters, 255), "jo#0007");
    EXPECT_EQ(next, 3u);
}

TEST_F(MasterRooms, TwoJoinsOfOneRoomBothReserve) {
    room("pair", 1, 2);
    auto& first = world.authenticated("kim");
    auto& second = world.authenticated("lee");
    // One of two places is seated and this join reserves the other. The next client finds the room
    // full although only one player is in it, so reservations count against the limit.
    EXPECT_EQ(first.request(226, {{255, Value("pair")}})->return_code, 0);
    auto refused = second.request(226, {{255, Value("pair")}});
    EXPECT_EQ(refused->return_code, 32765);
    EXPECT_EQ(refused->debug_message, "Game is full");
}

// ---- matchmaking ----

TEST_F(MasterRooms, ModesZeroAndOneTakeTheMostAndTheFewestPlayers) {
    // The counts are distinct, so there are no ties, and the rooms are made in neither ascending
    // nor descending order, so taking the first or last one would fail.
    room("three", 3);
    room("one", 1);
    room("two", 2);
    auto& client = world.authenticated("max");
    EXPECT_EQ(random_join(client, 0), "three");
    EXPECT_EQ(random_join(client, 1), "one");
}

TEST_F(MasterRooms, MirroredRoomsAreOrderedByTheirRemotePlayers) {
    auto busy = room("busy-mirror");
    auto quiet = room("quiet-mirror");
    room("local", 2);
    // The mirrored rooms have no seated players here. If only seats counted, "local" with 2 would
    // win mode 0; with the remote players the order is 5, 2, 1. The field is written directly, so
    // publish_update has to follow for matchmaking to see it.
    busy->remote_player_count = 5;
    busy->publish_update();
    quiet->remote_player_count = 1;
    quiet->publish_update();
    auto& client = world.authenticated("ned");
    EXPECT_EQ(random_join(client, 0), "busy-mirror");
    EXPECT_EQ(random_join(client, 1), "quiet-mirror");
}

TEST_F(MasterRooms, ExpectedPropertiesNarrowTheCandidates) {
    room("four", 0, 4);
    room("eight", 3, 8);
    auto& client = world.authenticated("oli");
    // Key 255 is compared with the room's player limit. "eight" has three players and "four" none,
    // so mode 0 would take "eight" if the filter were ignored.
    const Dictionary expect_four{{248, Value(std::make_shared<Hashtable>(Hashtable{{byte(255), byte(4)}}))}};
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(random_join(client, mode, expect_four), "four");
    }
}

TEST_F(MasterRooms, RefusedAndHiddenRoomsAreNeverChosen) {
    // The hidden, closed and full rooms have 5, 4 and 3 players, more than either open room, so
    // mode 0 would pick one of them if it were not left out.
    auto hidden = room("hidden", 5);
    hidden->set_properties(support::table({{byte(254), Value(false)}}));
    auto closed = room("closed", 4);
    closed->set_properties(support::table({{byte(253), Value(false)}}));
    room("full", 3, 3);
    room("open-a", 1);
    room("open-b", 2);
    auto& client = world.authenticated("pam");
    std::set<std::string> chosen;
    // Twenty draws in each mode. The exact set compared afterwards also fails if a single draw was
    // refused, since "(refused)" would be in it.
    for (int i = 0; i < 60; ++i) {
        chosen.insert(random_join(client, i % 3));
    }
    EXPECT_EQ(chosen, (std::set<std::string>{"open-a", "open-b"}));
}

TEST_F(MasterRooms, RandomModeReachesEveryCandidate) {
    for (int i = 0; i < 6; ++i) {
        // Player counts of 0, 1 and 2 are spread over the six rooms, so a choice that leaned on
        // them would show in the counts.
        room("c" + std::to_string(i), i % 3);
    }
    auto closed = room("closed");
    closed->set_properties(support::table({{byte(253), Value(false)}}));
    // Every draw reserves a place; rooms without a limit stay candidates.
    auto& client = world.authenticated("quin");
    std::map<std::string, int> counts;
    for (int i = 0; i < 600; ++i) {
        ++counts[random_join(client, 2)];
    }
    // A refused draw would add a seventh key, so this also shows that every draw found a room.
    EXPECT_EQ(counts.size(), 6u);
    EXPECT_FALSE(counts.contains("closed"));
    // With 600 draws over six rooms the standard deviation is about 9, which puts the bound of 50
    // more than five deviations below the expected 100; a uniform choice practically never fails
    // here.
    for (const auto& [id, n] : counts) {
        EXPECT_GT(n, 50) << id;  // uniform: about 100 each
    }
}

TEST_F(MasterRooms, NoCandidateWithoutCreationAnswersNoMatch) {
    room("full", 1, 1);
    auto& client = world.authenticated("rae");
    for (int mode : {0, 1, 2}) {
        EXPECT_EQ(random_join(client, mode), "(refused)");
    }
    // The same full room is still the only one, but with creation allowed the search ends in a new
    // room instead of a refusal.
    auto created = client.request(225, {{215, byte(1)}});
    ASSERT_TRUE(created);
    ASSERT_EQ(created->return_code, 0);
    EXPECT_TRUE(is_generated_for(text_of(created->parameters, 255), "rae"));
    ASSERT_NE(client.peer().persistent->game, nullptr);
}

// ---- friends ----

TEST_F(MasterRooms, FindFriends) {
    // On the master: one without a room, one sent to a room it has not reached yet.
    auto& idle = world.authenticated("idle");
    (void)idle;
    auto reserved_room = room("reserved");
    auto& traveller = world.authenticated("traveller");
    ASSERT_EQ(traveller.request(226, {{255, Value("reserved")}})->return_code, 0);
    // On the game server, bound to and seated in a hidden, closed room.
    auto bound = room("bound");
    auto seated = world.connect("seated", app);
    ASSERT_NE(world.seat(*bound, seated), 0);
    // The handler's room is set by hand after seating, since both are part of the state the lookup
    // is tested against. The cast to a reference throws if the connection has another handler,
    // rather than continuing with a null pointer.
    dynamic_cast<server::GameServerHandler&>(*world.connection_of(*seated).handler()).room = bound;
    auto open_visible = room("open-visible");
    auto bound2 = world.connect("visible-seat", app);
    ASSERT_NE(world.seat(*open_visible, bound2), 0);
    dynamic_cast<server::GameServerHandler&>(*world.connection_of(*bound2).handler()).room = open_visible;
    bound->is_visible = false;
    bound->is_open = false;
    // Connected twice: the first connection counts.
    auto& twice_first = world.authenticated("twice");
    (void)twice_first;
    // Only this second connection gets a room. The expected room for "twice" is empty in every
    // row, which shows that the first connection was the one looked at.
    auto& twice_second = world.authenticated("twice");
    ASSERT_EQ(twice_second.request(227, {{255, Value("second-connection")}})->return_code, 0);
    // Of another application.
    auto other_app = world.app("other", "1.0");
    auto stranger = world.connect("stranger", other_app);
    (void)stranger;
    // Whose room has gone.
    auto& orphan = world.authenticated("orphan");
    ASSERT_EQ(orphan.request(227, {{255, Value("vanishing")}})->return_code, 0);
    // The record held the only strong reference, because this room was never put into rooms. It is
    // destroyed here, while the user stays online and the record's game_key still names it.
    orphan.peer().persistent->game.reset();

    auto& asker = world.authenticated("asker");
    const std::vector<std::string> ids = {"idle",  "traveller", "seated", "visible-seat",
                                          "twice", "stranger",  "orphan", "nobody"};
    // Matches ids by position. The user of the other application is reported just like the unknown
    // one, and the one whose room has gone is still online.
    const std::vector<bool> online = {true, true, true, true, true, false, true, false};
    struct Row {
        int options;
        std::vector<std::string> rooms;
    };
    // The options are bits. 1 drops the room that is only reserved, 2 and 4 each drop "bound",
    // which is both hidden and closed, and 7 = 1 + 2 + 4 leaves only "open-visible". A dropped
    // room gives an empty text in its place, so the positions still match ids.
    const std::vector<Row> table = {
        {0, {"", "reserved", "bound", "open-visible", "", "", "", ""}},
        {1, {"", "", "bound", "open-visible", "", "", "", ""}},
        {2, {"", "reserved", "", "open-visible", "", "", "", ""}},
        {4, {"", "reserved", "", "open-visible", "", "", "", ""}},
        {7, {"", "", "", "open-visible", "", "", "", ""}},
    };
    const auto handlers_before = world.manager->handlers.size();
    for (const auto& row : table) {
        SCOPED_TRACE(row.options);
        auto response = asker.request(222, {{1, Value(ids)}, {2, Value(row.options)}});
        ASSERT_TRUE(response);
        ASSERT_EQ(response->return_code, 0);
        EXPECT_EQ(response->parameters.get_or_null(1).get<vi::bool_array>(), online);
        EXPECT_EQ(response->parameters.get_or_null(2).get<vi::string_array>(), row.rooms);
    }
    // Nothing was made while looking: the gone room is still gone.
    EXPECT_FALSE(app->games.contains("vanishing"));
    EXPECT_EQ(world.manager->handlers.size(), handlers_before);

    // No ids is a valid question with empty lists as its answer, and the options may be left out.
    auto empty = asker.request(222, {{1, Value(std::vector<std::string>{})}});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->parameters.get_or_null(1).get<vi::bool_array>().empty());
    EXPECT_TRUE(empty->parameters.get_or_null(2).get<vi::string_array>().empty());
}

TEST_F(MasterRooms, FindFriendsRefusals) {
    auto& client = world.authenticated("sam");
    // 1001 ids are one too many and the 1000 sent next are just accepted. The ids are all the
    // same, so repeats count towards the limit.
    auto too_many = client.request(222, {{1, Value(std::vector<std::string>(1001, "x"))}});
    ASSERT_TRUE(too_many);
    EXPECT_EQ(too_many->return_code, -2);
    EXPECT_EQ(too_many->debug_message, "Too many user ids (at most 1000)");
    auto limit = client.request(222, {{1, Value(std::vector<std::string>(1000, "x"))}});
    EXPECT_EQ(limit->return_code, 0);
    auto missing = client.request(222);
    EXPECT_EQ(missing->return_code, -2);

    app->settings.allow_find_friends = false;
    // The ids parameter has the wrong type on purpose. The answer is still -3 and not the -2 of a
    // bad parameter, so the setting is checked before the parameters.
    auto refused = client.request(222, {{1, byte(1)}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->return_code, -3);
    EXPECT_EQ(refused->debug_message, "FindFriends operation is not allowed.");
}

}  // namespace

namespace {

// ---- SQL lobbies ----

struct MasterSql : MasterRooms {
    // Name and type together select the lobby; they have to match what sql_room passes to
    // world.lobby, or the requests would look in a lobby without these rooms.
    const Dictionary sql_lobby{{213, Value("sql")}, {212, byte(2)}};

    // Makes a room directly in the SQL lobby with C0 as the property that the filters query. It
    // sets the created flag itself, because joins treat a room without it as missing.
    std::shared_ptr<server::Game> sql_room(const std::string& id, int c0, int actors = 0) {
        auto lobby = world.lobby(app, "sql", 2);
        auto made = lobby->create_game(id, support::room_server_address, false);
        // An EXPECT, because ASSERT returns without a value and does not compile in a function
        // that returns one.
        EXPECT_TRUE(made);
        (*made)->created = true;
        (*made)->set_properties(support::table({{Value("C0"), Value(c0)}}));
        for (int i = 0; i < actors; ++i) {
            auto player = world.connect(id + "-p" + std::to_string(i), app);
            EXPECT_NE(world.seat(**made, player), 0);
            players.push_back(player);
        }
        rooms.push_back(*made);
        return *made;
    }

    // Adds the lobby to a request's parameters. The lobby's entries win over equal keys in extra,
    // which is a copy.
    Dictionary with(Dictionary extra) const {
        for (const auto& [k, v] : sql_lobby) {
            extra[k] = v;
        }
        return extra;
    }
};

TEST_F(MasterSql, GetGameListListsWhatTheFilterFindsLeavingOutHiddenRooms) {
    sql_room("a", 1);
    sql_room("b", 2);
    auto hidden = sql_room("hidden", 3);
    hidden->set_properties(support::table({{byte(254), Value(false)}}));
    auto& client = world.authenticated("tom");
    // The filter matches all three rooms, the hidden one having C0 = 3, so its absence from the
    // list comes from its visibility alone.
    auto response = client.request(217, with({{245, Value("C0 >= 1")}}));
    ASSERT_TRUE(response);
    ASSERT_EQ(response->return_code, 0);
    const auto& list = support::game_list_of(response->parameters);
    std::set<std::string> ids;
    for (const auto& [key, value] : list) {
        ids.insert(key.get<vi::string>());
    }
    EXPECT_EQ(ids, (std::set<std::string>{"a", "b"}));

    // A list without matches is a success with an empty table, whereas matchmaking answers the
    // same situation with 32760.
    auto none = client.request(217, with({{245, Value("C0 = 99")}}));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->return_code, 0);
    EXPECT_TRUE(support::game_list_of(none->parameters).empty());
}

TEST_F(MasterSql, QueryRefusalsAreAnsweredWithTheirTexts) {
    sql_room("a", 1);
    auto& client = world.authenticated("uma");
    struct Row {
        std::uint8_t opcode;
        const char* filter;
        const char* text;
    };
    // Semicolons separate queries, so "1;1;1;1" is four of them, one over the limit. Keywords are
    // caught in either case, "union" as well as "SELECT", and listing and matchmaking refuse
    // alike.
    const Row table[] = {
        {217, "1;1;1;1", "There may be no more than 3 SQL queries at a time"},
        {217, "C0 = 1 union", "SQL filter contains excluded keywords."},
        {225, "1;1;1;1", "There may be no more than 3 SQL queries at a time"},
        {225, "__id IN (SELECT __id FROM Games)", "SQL filter contains excluded keywords."},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.filter);
        auto response = client.request(row.opcode, with({{245, Value(row.filter)}}));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->return_code, -2);
        EXPECT_EQ(response->debug_message, row.text);
        EXPECT_TRUE(response->parameters.empty());
    }
    // This filter contains no excluded keyword and fails only as SQL. Just the start of the text
    // is compared.
    auto failing = client.request(217, with({{245, Value("C0 = = 1")}}));
    EXPECT_EQ(failing->return_code, -2);
    EXPECT_TRUE(failing->debug_message->starts_with("SQL")) << *failing->debug_message;
}

TEST_F(MasterSql, RandomJoinTakesTheFirstJoinableResultInAnyMode) {
    auto closed = sql_room("closed", 5);
    closed->set_properties(support::table({{byte(253), Value(false)}}));
    auto hidden = sql_room("hidden", 5);
    hidden->set_properties(support::table({{byte(254), Value(false)}}));
    sql_room("few", 5, 1);
    sql_room("many", 5, 3);
    auto& client = world.authenticated("vic");
    std::set<std::string> chosen;
    // "many" has three players and "few" has one, so if the mode counted, 0 and 1 would choose
    // different rooms and the set would hold two ids.
    for (int mode : {0, 1, 2}) {
        chosen.insert(random_join(client, mode, with({{245, Value("C0 = 5")}})));
    }
    // One room, the same in every mode, never a refused or hidden one.
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_TRUE(chosen.contains("few") || chosen.contains("many")) << *chosen.begin();

    auto nothing = client.request(225, with({{245, Value("C0 = 6")}}));
    EXPECT_EQ(nothing->return_code, 32760);
}

TEST_F(MasterSql, SqlLobbySendsItsFirstListAndNoUpdates) {
    sql_room("first", 1);
    auto& client = world.authenticated("wes");
    ASSERT_EQ(client.request(229, sql_lobby)->return_code, 0);
    auto events = client.events(230);
    // Reading the events also takes them out: the check at the end expects none, although this one
    // was received.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(support::game_list_of(events[0].parameters).size(), 1u);
    // A new room gives an update something to report, so the silence after the tick is down to the
    // lobby's type and not to a lack of changes.
    sql_room("second", 2);
    world.tick_after_ms(5001);
    EXPECT_TRUE(client.events(230).empty());
}

}  // namespace
