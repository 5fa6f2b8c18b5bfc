/*
 * Drives one server process and 33 clients from the test's own thread, then compares what each
 * client received with a ledger of what was sent. SetUp writes the configuration and starts the
 * server, run() plays the phases in order, and walk() takes one traveller from the name server
 * into a room. Since one thread serves all clients, each client's waits call back into
 * pump_others, which keeps the others alive and feeds the watcher's view of the game list. Raised
 * events go into a ledger with the travellers meant to get them. The phases build on each other:
 * late joiners may enter only after the earlier reliable events have arrived, and the exact checks
 * come before anyone leaves.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/game_requests.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_client.hpp"
#include "support/udp_loss_relay.hpp"

// The whole journey of 32 clients through the real server binary: name server, master server,
// game server in a child process, each reached by the address and token the one before handed
// out. Half the runs go through a relay that loses and reorders datagrams.

namespace {

namespace game = support::game;
namespace kind = tavix::ser::message_kind;
namespace vi = tavix::ser::value_index;
using std::chrono::milliseconds;
using support::ServerProcess;
using support::TempDir;
using support::TestClient;
using tavix::ser::Dictionary;
using tavix::ser::Hashtable;
using tavix::ser::Value;

// Traveller k is first assigned to room k % room_count, and travellers 0 to 3 create the rooms.
constexpr int room_count = 4;
// Must stay a multiple of room_count. The last traveller of room r is looked up as first_late + r,
// here 28 + 1 = 29 for room 1, and 29 % 4 is 1 again. With 30 clients the sum would be 27, which
// belongs to room 3.
constexpr int client_count = 32;
// The last client of each room arrives after the cached events were raised.
constexpr int first_late = client_count - room_count;
// Sequence numbers run from 0 to 4. The channel of ev_others alternates with them, so seqs 0, 2, 4
// travel on channel 0 and seqs 1, 3 on channel 1.
constexpr int rounds = 5;
constexpr const char* app_id = "journey";

// Custom event codes of the journey.
constexpr std::uint8_t ev_others = 1;
constexpr std::uint8_t ev_listed = 2;
constexpr std::uint8_t ev_group = 3;
constexpr std::uint8_t ev_cached = 4;
// Stays outside the range ev_others to ev_cached, because scan() counts that range as the reliable
// events and the waits would otherwise depend on events that may be lost.
constexpr std::uint8_t ev_unreliable = 5;
constexpr std::uint8_t group = 7;

std::string room_name(int room) {
    return "journey-" + std::to_string(room);
}

std::uint16_t port_of(const std::string& address) {
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// Integers arrive in different widths, so byte, int16 and int32 are all accepted. Any other type
// gives nullopt, and callers pick a fallback such as -1 that matches no actor.
std::optional<int> as_int(const Value& value) {
    if (const auto* b = value.get_if<vi::byte>()) {
        return *b;
    }
    if (const auto* s = value.get_if<vi::int16>()) {
        return *s;
    }
    if (const auto* i = value.get_if<vi::int32>()) {
        return *i;
    }
    return std::nullopt;
}

// A value that is not a string gives an empty string, so callers test for emptiness instead of
// type.
std::string text_of(const Dictionary& parameters, std::uint8_t key) {
    const auto* text = parameters.get_or_null(key).get_if<vi::string>();
    return text ? *text : std::string();
}

// One client and what the test knows about it. The link is null before the game server accepted
// the client and again after it has gone, so code that reads deliveries must first know that the
// link exists.
struct Traveller {
    // Equals the position in Journey::travellers. Members, receivers and event data all carry this
    // number and are used as subscripts without a lookup.
    int index = 0;
    bool binary_v16 = false;
    bool encrypting = false;
    std::string user;
    std::unique_ptr<TestClient> link;
    // Holds the planned room until walk() replaces it with the id the server answered. After a
    // random join this may be a different room from the planned one, so membership must be read
    // from here and never from index % room_count.
    std::string room;
    int actor = 0;
    // The join answer at the game server.
    Dictionary joined;
    // True from a successful join until the traveller starts to leave. The membership lists and
    // the waits go by this flag, not by the link.
    bool present = false;
    // Deliveries counted so far: the waits ask often, so each delivery is looked at once.
    std::size_t scanned = 0;
    std::size_t reliable_count = 0;
    // A multiset, so that a leave event delivered twice for one actor shows up as a difference.
    std::multiset<int> leaves;
};

// What the journey sends, for the checks: one entry per raised event.
struct Raised {
    // Filled by position in run(), so the order of these fields is part of how entries are
    // written.
    int sender = 0;  // traveller index
    std::uint8_t code = 0;
    std::uint8_t channel = 0;
    int seq = 0;
    bool reliable = true;
    // Fixed when the event is raised. An empty set is valid and means the event must reach nobody.
    std::set<int> receivers;  // traveller indexes
};

// Fixture for both link types; the parameter says whether the traffic passes through the relays.
// The clients' on_pump callbacks hold a pointer to this object, so no client may outlive it.
struct Journey : ::testing::TestWithParam<bool> {
    // Must be declared before wait, whose initializer reads it: members are initialized in
    // declaration order.
    bool lossy = GetParam();
    TempDir dir;
    std::uint16_t name_port = support::free_udp_port();
    std::uint16_t master_port = support::free_udp_port();
    std::uint16_t game_port = support::free_udp_port();
    std::uint16_t http_port = support::free_tcp_port();
    std::unique_ptr<support::UdpLossRelay> name_relay, master_relay, game_relay;
    std::unique_ptr<ServerProcess> process;
    std::uint16_t child_http_port = 0;
    // Limit for one connect, handshake step or answer: 8 seconds on a direct link, 20 seconds
    // under loss, where retransmissions stretch an exchange.
    milliseconds wait{lossy ? 20000 : 8000};

    std::vector<Traveller> travellers{client_count};
    std::unique_ptr<TestClient> watcher;
    // The watcher's view of the lobby's game list: room id → listed.
    std::map<std::string, bool> listed;
    std::vector<Raised> raised;
    std::optional<std::chrono::steady_clock::time_point> last_pump;
    std::vector<long> stalls;

    void SetUp() override {
        // A port probed free may be taken by another process (or by one of our own relays) before
        // the server binds it: then the whole set-up starts again on new ports.
        for (int attempt = 0; attempt < 4; ++attempt) {
            // The old process and relays go before new ports are probed. start() reads the port
            // members again, so the next attempt gets a configuration and relays that match them.
            if (attempt > 0) {
                process.reset();
                name_relay.reset();
                master_relay.reset();
                game_relay.reset();
                name_port = support::free_udp_port();
                master_port = support::free_udp_port();
                game_port = support::free_udp_port();
                http_port = support::free_tcp_port();
                child_http_port = 0;
            }
            start();
            // A failed bind is logged right after its "Starting" line.
            std::this_thread::sleep_for(milliseconds(200));
            // ASSERT inside start() returns only from start(), so its failure has to be asked for
            // here. A fatal failure ends the set-up at once; only a failed bind leads to another
            // attempt.
            if (HasFatalFailure() || !bind_failed()) {
                return;
            }
        }
        FAIL() << "the server could not bind its ports: " << process->out();
    }

    // Looks at both output streams of the current process object. A retry creates a new object, so
    // an earlier attempt's bind failure does not count against it.
    bool bind_failed() const {
        return !support::lines_with(process->out() + process->err(), "Failed to bind").empty();
    }

    // Builds the relays first, since their ports go into the configuration the server reads at
    // start. It returns early without an assertion when a bind failed, leaving SetUp to decide
    // about another attempt.
    void start() {
        if (lossy) {
            tavix::test::LinkConditions loss;
            loss.loss_percent = 10;
            loss.reorder_percent = 5;
            loss.reorder_delay_ms = 20;
            name_relay = std::make_unique<support::UdpLossRelay>(name_port, loss, loss, 2801);
            master_relay = std::make_unique<support::UdpLossRelay>(master_port, loss, loss, 2802);
            game_relay = std::make_unique<support::UdpLossRelay>(game_port, loss, loss, 2803);
        }
        // The master and game servers bind their real ports but announce these front ports.
        // Clients follow the announced addresses, so under loss they reach the relays without any
        // special handling in walk().
        const auto master_front = lossy ? master_relay->port() : master_port;
        const auto game_front = lossy ? game_relay->port() : game_port;
        dir.write("config.yml",
                  "NoBanner: true\n"
                  "HTTP:\n  enabled: true\n  address: 127.0.0.1\n  port: " +
                      std::to_string(http_port) +
                      "\nServers:\n"
                      "  NameServer:\n    - port: " +
                      std::to_string(name_port) +
                      "\n      external_address: 127.0.0.1:" + std::to_string(name_port) +
                      "\n  MasterServer:\n    - port: " + std::to_string(master_port) +
                      "\n      external_address: 127.0.0.1:" + std::to_string(master_front) +
                      "\n  GameServer:\n    - port: " + std::to_string(game_port) +
                      "\n      external_address: 127.0.0.1:" + std::to_string(game_front) +
                      "\n      subprocess: true\n");
        process = std::make_unique<ServerProcess>(dir.path());
        ASSERT_TRUE(process->wait_for_output("Starting NameServer on port " + std::to_string(name_port)))
            << process->out() << process->err();
        // The child logs its own HTTP port; the parent's is the configured one.
        const std::regex listening(R"(Listening on http://127\.0\.0\.1:([0-9]+))");
        // Polls up to 200 times with 50 ms pauses, so at least ten seconds pass before the
        // assertion below fails. The whole output is searched again on each turn, because the line
        // may appear at any time.
        for (int i = 0; i < 200 && child_http_port == 0; ++i) {
            if (bind_failed()) {
                return;  // set up again on new ports
            }
            const auto out = process->out();
            for (auto it = std::sregex_iterator(out.begin(), out.end(), listening);
                 it != std::sregex_iterator(); ++it) {
                const auto port = static_cast<std::uint16_t>(std::stoi((*it)[1].str()));
                // Both processes log the same kind of line. With http_port 8001 and lines for 8001
                // and 8002, only 8002 is taken as the child's.
                if (port != http_port) {
                    child_http_port = port;
                }
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
        ASSERT_NE(child_http_port, 0) << process->out();
        // Waiting for the child's game server last means that a client handed a game address later
        // finds a server that has already announced its start.
        ASSERT_TRUE(process->wait_for_output("Starting GameServer on port " + std::to_string(game_port)))
            << process->out();
    }

    void TearDown() override {
        // A failed assertion leaves run() early with clients still connected. They are destroyed
        // here while the process and the relays still exist.
        for (auto& t : travellers) {
            t.link.reset();
        }
        watcher.reset();
        // The server's whole output, for reading a run afterwards.
        if (const char* path = std::getenv("TAVIX_JOURNEY_SERVER_LOG"); path != nullptr && process) {
            std::ofstream(path) << process->out() << process->err();
        }
    }

    // Needed for the name server only, whose address is not handed out by another server. Any
    // other port is returned unchanged, since addresses from the servers already carry the relay's
    // port.
    std::uint16_t front(std::uint16_t port) const {
        if (!lossy) {
            return port;
        }
        return port == name_port ? name_relay->port() : port;
    }

    // Every wait of one client keeps every other one serviced, as separate client processes would be.
    void pump_others(const TestClient* self) {
        // Long gaps between turns are the test's own stalls: unanswered for that long, the server's
        // side of a connection rightly gives up. Kept for the failure messages.
        const auto now = std::chrono::steady_clock::now();
        // Measured from the start of the previous turn, so a slow turn counts as well as a pause
        // between turns. With turns starting at 1000 ms and 1700 ms, a stall of 700 is kept.
        if (last_pump && now - *last_pump > milliseconds(500)) {
            stalls.push_back(std::chrono::duration_cast<milliseconds>(now - *last_pump).count());
        }
        last_pump = now;
        for (auto& t : travellers) {
            // The client whose wait brought us here is passed as self and skipped, as its own wait
            // is already serving it. A null self serves every open client.
            if (t.link && t.link.get() != self) {
                t.link->pump();
            }
        }
        if (watcher && watcher.get() != self) {
            watcher->pump();
            // Reading the lists on each turn keeps `listed` current during the long walks too, not
            // only in the waits that ask for it.
            take_game_lists();
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }

    void pump_all_for(milliseconds period) {
        const auto end = std::chrono::steady_clock::now() + period;
        while (std::chrono::steady_clock::now() < end) {
            pump_others(nullptr);
        }
    }

    // The condition is tested before the clock, so a result that arrives in the very last turn
    // still counts as success. The condition runs on every turn and should stay cheap, which is
    // why the counters in Traveller advance step by step.
    bool pump_all_until(const std::function<bool()>& done, milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            pump_others(nullptr);
        }
        return true;
    }

    // Returns a client that is connected, initialized and, if wanted, encrypting, or null when any
    // of these steps fails. A half-open client is destroyed on the way out, so callers only test
    // the pointer.
    std::unique_ptr<TestClient> open(std::uint16_t port, bool binary_v16, bool encrypting) {
        tavix::rudp::RudpOptions options;
        // Allows channels 0 to 3; the journey's events use 0, 1 and 2.
        options.channel_count = 4;
        if (lossy) {
            // A client on a bad link keeps retrying longer than the server's peers do, so that a
            // connection that ends under loss is the server's decision, which the log then names.
            options.timeout = 20000;
            options.max_retransmits = 20;
        }
        auto c = std::make_unique<TestClient>(options);
        auto* raw = c.get();
        // Set before connect, so that the other clients are served during the handshake as well.
        // The callback belongs to the client it points to, so the raw pointer cannot outlive its
        // target.
        c->on_pump = [this, raw] { pump_others(raw); };
        if (!c->connect(port, "127.0.0.1", wait)) {
            return nullptr;
        }
        if (!c->init(1, binary_v16 ? 6 : 8, wait)) {
            return nullptr;
        }
        if (encrypting) {
            if (!c->exchange_keys(wait)) {
                return nullptr;
            }
            // Switched on only after the key exchange succeeded, as operations cannot be encrypted
            // before there is a key.
            c->encrypt_operations = true;
        }
        return c;
    }

    // Authenticates with the token of the server before; the token becomes valid once that server
    // has let go of the connection, so a refusal is tried again on a new connection.
    std::unique_ptr<TestClient> authenticated(Traveller& t, std::uint16_t port, const std::string& token,
                                              std::optional<tavix::ser::OperationResponseMessage>& answer) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            auto c = open(port, t.binary_v16, t.encrypting);
            if (c) {
                // The answer is handed out even when it is a refusal, so the caller can print the
                // server's last reason. It is empty if that request timed out or no connection was
                // ever opened.
                answer = c->request(game::op::authenticate, game::authenticate_with_token(token), wait);
                if (answer && answer->return_code == 0) {
                    return c;
                }
            }
            // Other clients are served during the pause. Twenty attempts with 500 ms each allow at
            // least ten seconds for the earlier connection to be released.
            pump_all_for(milliseconds(500));
        }
        return nullptr;
    }

    // Folds each list event into `listed`. An entry that carries key 251 marks the room as
    // removed, any other entry marks it as present, so full lists and later changes can be handled
    // alike.
    void take_game_lists() {
        auto& inbox = watcher->inbox;
        for (auto it = inbox.begin(); it != inbox.end();) {
            if (it->index() != kind::event) {
                ++it;
                continue;
            }
            const auto& event = it->get<kind::event>();
            if (event.code == 230) {
                if (const auto* table = game::table_at(event.parameters, 222)) {
                    for (const auto& [id, entry] : *table) {
                        const auto* name = id.get_if<vi::string>();
                        if (!name) {
                            continue;
                        }
                        const auto* props = entry.get_if<vi::hashtable>();
                        const bool removed = props && *props && (*props)->contains(game::byte(251));
                        // A removed room stays in the map as false. Reading an unknown name
                        // through operator[] also gives false, so "not yet listed" and "gone" look
                        // the same to the waits.
                        listed[*name] = !removed;
                    }
                }
            }
            // Events (lists and statistics) are read here only; answers stay for their waits.
            it = inbox.erase(it);
        }
    }

    // Name server → master server → game server for one traveller.
    void walk(Traveller& t, bool create, bool random) {
        // ASSERT leaves only this function, so each caller must check HasFatalFailure() before
        // going on. The traveller counts as present only when the last step has succeeded.
        SCOPED_TRACE(t.user);
        auto name = open(front(name_port), t.binary_v16, t.encrypting);
        ASSERT_TRUE(name);
        auto named = name->request(game::op::authenticate, game::authenticate(app_id, "1.0", t.user), wait);
        ASSERT_TRUE(named);
        ASSERT_EQ(named->return_code, 0) << named->debug_message.value_or("");
        const auto name_token = text_of(named->parameters, game::key::token);
        const auto master_address = text_of(named->parameters, 230);
        ASSERT_FALSE(name_token.empty());
        // The connection has to end before the token is presented to the next server. The
        // condition below is never true, so the client is pumped for the full 50 ms and the
        // disconnect can go out before the object is destroyed.
        name->disconnect();
        name->pump_until([] { return false; }, milliseconds(50));
        name.reset();

        std::optional<tavix::ser::OperationResponseMessage> authed;
        auto master = authenticated(t, port_of(master_address), name_token, authed);
        ASSERT_TRUE(master) << (authed ? authed->debug_message.value_or("") : std::string("no answer"));
        auto lobby = master->request(229, {}, wait);
        ASSERT_TRUE(lobby);
        ASSERT_EQ(lobby->return_code, 0);

        std::optional<tavix::ser::OperationResponseMessage> sent;
        // Three ways into a room: create it by name, let the server pick one by sending no id, or
        // join by name.
        if (create) {
            sent = master->request(game::op::create_game, {{game::key::game_id, Value(t.room)}}, wait);
        } else if (random) {
            sent = master->request(225, {}, wait);
        } else {
            sent = master->request(game::op::join_game, {{game::key::game_id, Value(t.room)}}, wait);
        }
        ASSERT_TRUE(sent);
        ASSERT_EQ(sent->return_code, 0) << sent->debug_message.value_or("");
        // The server's id wins over the planned name. This is how a random joiner learns its room;
        // if the answer carries no id, the requested name stays in force.
        if (const auto id = text_of(sent->parameters, game::key::game_id); !id.empty()) {
            t.room = id;
        }
        const auto game_address = text_of(sent->parameters, 230);
        const auto game_token = text_of(sent->parameters, game::key::token);
        ASSERT_FALSE(game_token.empty());
        master->disconnect();
        master->pump_until([] { return false; }, milliseconds(50));
        master.reset();

        std::optional<tavix::ser::OperationResponseMessage> at_game;
        // Storing the client in the traveller makes it part of pump_others from here on. The name
        // and master clients above are locals and are served only by their own waits.
        t.link = authenticated(t, port_of(game_address), game_token, at_game);
        ASSERT_TRUE(t.link) << (at_game ? at_game->debug_message.value_or("") : std::string("no answer"));
        // Must be on before the join request, because room events can come in along with the
        // answer and the later checks count them from the first one.
        t.link->record_deliveries = true;
        game::JoinOptions options;
        if (create) {
            // Short lives, so that the rooms are gone soon after the last actor.
            options.empty_room_ttl = 500;
            options.player_ttl = 0;
        }
        // The generous wait of the run: under loss an answer may take seconds.
        auto joined = t.link->request(create ? game::op::create_game : game::op::join_game,
                                      game::join(t.room, options), wait);
        ASSERT_TRUE(joined);
        ASSERT_EQ(joined->return_code, 0) << joined->debug_message.value_or("");
        // Kept because properties set before this join are reported here and not as change events.
        t.joined = joined->parameters;
        t.actor = as_int(joined->parameters.get_or_null(game::key::actor_no)).value_or(0);
        ASSERT_GT(t.actor, 0);
        t.present = true;
    }

    // Why a traveller's send failed: its transport state and last diagnostics, and what the
    // server logged about disconnections.
    std::string why(const Traveller& t) const {
        const auto& peer = *t.link->peer;
        std::string out = t.user + " state " + std::to_string(static_cast<int>(t.link->state())) + ", rtt " +
                          std::to_string(peer.rtt) + "/" + std::to_string(peer.rtt_var) +
                          ", unacknowledged " + std::to_string(peer.resend_list.size()) + ", last ACK " +
                          std::to_string(tavix::rudp::steady_ms() - peer.time_origin - peer.last_ack_time) +
                          " ms ago, datagrams in " + std::to_string(t.link->datagrams_received);
        out += "\n  test stalls (ms):";
        for (const long gap : stalls) {
            out += " " + std::to_string(gap);
        }
        const auto& log = t.link->transport_log;
        // Shows the last three lines: five lines start at index 2. The size test keeps the
        // unsigned subtraction from wrapping when there are three or fewer.
        for (std::size_t i = log.size() > 3 ? log.size() - 3 : 0; i < log.size(); ++i) {
            out += "\n  " + log[i];
        }
        // Connections the server ended other than by a close of either side, and why.
        const auto log_text = process->out() + process->err();
        for (const auto& line : support::lines_with(log_text, "Connection ended")) {
            if (line.find("closed by") == std::string::npos) {
                out += "\n  server: " + line;
            }
        }
        for (const auto& line : support::lines_with(log_text, "Giving up")) {
            out += "\n  server: " + line;
        }
        out += "\n  client transport lines: " + std::to_string(log.size());
        return out;
    }

    // The result is in ascending index order, because travellers are stored by index. The choice
    // of the next two receivers in run() searches this list for the sender's position.
    std::vector<int> members_of(const std::string& room) const {
        std::vector<int> out;
        for (const auto& t : travellers) {
            if (t.present && t.room == room) {
                out.push_back(t.index);
            }
        }
        return out;
    }

    // Actor numbers are unique only within a room, so both must match. Travellers without a link
    // are passed over, and an unknown number such as -1 gives null.
    Traveller* by_actor(const std::string& room, int actor) {
        for (auto& t : travellers) {
            if (t.room == room && t.actor == actor && t.link) {
                return &t;
            }
        }
        return nullptr;
    }

    // Events of `code` a traveller received, as (sender traveller, channel, seq, reliable).
    std::vector<std::tuple<int, int, int, bool>> received(Traveller& t, std::uint8_t code) {
        std::vector<std::tuple<int, int, int, bool>> out;
        for (const auto& d : t.link->deliveries) {
            // Filtering keeps arrival order, which the comparison per sender and channel relies
            // on.
            if (d.message.index() != kind::event || d.message.get<kind::event>().code != code) {
                continue;
            }
            const auto& parameters = d.message.get<kind::event>().parameters;
            const auto data = game::ints_at(parameters, game::key::data);
            // A corrupted event has no well-formed data or names another sender than its stamp.
            const auto* sender =
                by_actor(t.room, as_int(parameters.get_or_null(game::key::actor_no)).value_or(-1));
            // The data names the sender by traveller index, the server's stamp names it by actor
            // number. Both must lead to the same traveller; if not, the entry gets sender -1,
            // which the check in run() rejects.
            if (data.size() != 2 || !sender || sender->index != data[0]) {
                out.emplace_back(-1, d.channel, -1, d.reliable);
                continue;
            }
            out.emplace_back(data[0], d.channel, data[1], d.reliable);
        }
        return out;
    }

    // Counts ledger entries, not distinct events, in the same way as scan() counts deliveries, so
    // the two numbers can be compared directly.
    std::size_t expected_reliable_for(int index) const {
        std::size_t n = 0;
        for (const auto& r : raised) {
            n += r.reliable && r.receivers.contains(index) ? 1 : 0;
        }
        return n;
    }

    static void scan(Traveller& t) {
        const auto& deliveries = t.link->deliveries;
        // Goes on where the last call stopped, so repeated calls in a wait do not read old
        // deliveries again. The counts stay right as long as deliveries are only appended.
        for (; t.scanned < deliveries.size(); ++t.scanned) {
            const auto& m = deliveries[t.scanned].message;
            if (m.index() != kind::event) {
                continue;
            }
            const auto& event = m.get<kind::event>();
            // Duplicates are counted too. The count serves only to decide when to stop waiting;
            // whether each event came exactly once is checked later from the full list.
            if (event.code >= ev_others && event.code <= ev_cached) {
                ++t.reliable_count;
            } else if (event.code == game::ev::leave) {
                t.leaves.insert(as_int(event.parameters.get_or_null(game::key::actor_no)).value_or(-1));
            }
        }
    }

    static std::size_t reliable_received(Traveller& t) {
        scan(t);
        return t.reliable_count;
    }

    void run();
};

void Journey::run() {
    for (int k = 0; k < client_count; ++k) {
        auto& t = travellers[static_cast<std::size_t>(k)];
        t.index = k;
        // Old protocol and encryption fall on different travellers: 1, 5, 9 and so on use the
        // first, 2, 6, 10 and so on the second. Random joins can bring these kinds together in one
        // room.
        t.binary_v16 = k % 4 == 1;
        t.encrypting = k % 4 == 2;
        t.user = "traveller-" + std::to_string(k);
        t.room = room_name(k % room_count);
    }

    // A client that stays in the lobby and follows the game list.
    watcher = open(front(name_port), false, false);
    ASSERT_TRUE(watcher);
    {
        auto named =
            watcher->request(game::op::authenticate, game::authenticate(app_id, "1.0", "watcher"), wait);
        ASSERT_TRUE(named && named->return_code == 0);
        const auto token = text_of(named->parameters, game::key::token);
        const auto master_address = text_of(named->parameters, 230);
        watcher->disconnect();
        watcher.reset();
        // A throwaway traveller with default settings, because authenticated() reads the
        // connection's protocol and encryption from one.
        Traveller w;
        w.user = "watcher";
        std::optional<tavix::ser::OperationResponseMessage> authed;
        watcher = authenticated(w, port_of(master_address), token, authed);
        ASSERT_TRUE(watcher);
        auto lobby = watcher->request(229, {}, wait);
        ASSERT_TRUE(lobby && lobby->return_code == 0);
    }

    // Creators first, then the others: by id or at random.
    for (int k = 0; k < first_late; ++k) {
        auto& t = travellers[static_cast<std::size_t>(k)];
        // Travellers 0 to 3 create. Of 4 to 27, the multiples of three (6, 9, up to 27) join at
        // random and the others by name. Walking in index order also makes a higher index mean a
        // later arrival, which the join check uses.
        walk(t, k < room_count, k >= room_count && k % 3 == 0);
        if (HasFatalFailure()) {
            return;
        }
    }
    ASSERT_TRUE(pump_all_until(
        [&] {
            for (int r = 0; r < room_count; ++r) {
                if (!listed[room_name(r)]) {
                    return false;
                }
            }
            return true;
        },
        milliseconds(20000)))
        << "the master's game list does not show the child's rooms";

    // Interest group: odd travellers listen, even ones raise to it.
    for (auto& t : travellers) {
        // Nothing is awaited here beyond the sending itself, so the pause after the loop gives the
        // server time to apply the change. An event raised to the group too early would miss
        // listeners that the ledger expects.
        if (t.present && t.index % 2 == 1) {
            ASSERT_TRUE(t.link->change_groups(std::vector<std::uint8_t>{group}, std::nullopt)) << why(t);
        }
    }
    pump_all_for(milliseconds(lossy ? 1500 : 300));

    // Properties: every actor names itself, the creators stage their room, all broadcast.
    for (auto& t : travellers) {
        if (!t.present) {
            continue;
        }
        Hashtable own{{Value("k"), Value(t.index)}};
        auto set = t.link->request(game::op::set_properties,
                                   game::set_properties(own, {.actor = t.actor, .broadcast = true}), wait);
        ASSERT_TRUE(set && set->return_code == 0) << why(t);
        // Traveller r created room r, so each room is staged exactly once.
        if (t.index < room_count) {
            // Gives no actor, which makes these the properties of the room and not of a player.
            auto staged = t.link->request(
                game::op::set_properties,
                game::set_properties({{Value("stage"), Value(1)}}, {.broadcast = true}), wait);
            ASSERT_TRUE(staged && staged->return_code == 0);
        }
    }

    // Events: to Others on two channels, to a list of two actors, to the group, and unreliable.
    for (int seq = 0; seq < rounds; ++seq) {
        for (auto& t : travellers) {
            if (!t.present) {
                continue;
            }
            const auto members = members_of(t.room);
            std::set<int> others;
            for (const int m : members) {
                if (m != t.index) {
                    others.insert(m);
                }
            }
            // Carries the sender's index and the round, so a receiver can check the origin and
            // restore the order of each sender's events.
            const auto data = Value(std::vector<int>{t.index, seq});
            const auto channel = static_cast<std::uint8_t>(seq % 2);
            ASSERT_TRUE(t.link->raise_event({.code = ev_others, .receivers = 0, .data = data}, channel))
                << why(t);
            raised.push_back({t.index, ev_others, channel, seq, true, others});

            // The two travellers after this one in the room.
            const auto at = std::find(members.begin(), members.end(), t.index) - members.begin();
            std::vector<int> actors;
            std::set<int> listed_receivers;
            // Wraps around the end of the list: with members 0, 4, 8 and sender 8 at position 2,
            // the steps give positions 0 and 1, hence 0 and 4. The second limit keeps a sender in
            // a small room from listing itself.
            for (std::size_t step = 1; step <= 2 && step < members.size(); ++step) {
                const int m = members[(static_cast<std::size_t>(at) + step) % members.size()];
                actors.push_back(travellers[static_cast<std::size_t>(m)].actor);
                listed_receivers.insert(m);
            }
            ASSERT_TRUE(t.link->raise_event({.code = ev_listed, .actors = actors, .data = data}, 1));
            raised.push_back({t.index, ev_listed, 1, seq, true, listed_receivers});

            if (t.index % 2 == 0) {
                std::set<int> listeners;
                for (const int m : others) {
                    // A room without odd members leaves this set empty, and the event is then
                    // expected at nobody.
                    if (m % 2 == 1) {
                        listeners.insert(m);
                    }
                }
                ASSERT_TRUE(
                    t.link->raise_event({.code = ev_group, .interest_group = group, .data = data}, 0));
                raised.push_back({t.index, ev_group, 0, seq, true, listeners});
            }
            // Travels on channel 2, which none of the reliable events use.
            ASSERT_TRUE(t.link->raise_event({.code = ev_unreliable, .receivers = 0, .data = data}, 2,
                                            tavix::rudp::RudpDelivery::unreliable));
            raised.push_back({t.index, ev_unreliable, 2, seq, false, others});
            t.link->pump();
        }
        pump_all_for(milliseconds(20));
    }
    // Cached events of the creators, which the late joiners get on joining.
    for (int r = 0; r < room_count; ++r) {
        auto& t = travellers[static_cast<std::size_t>(r)];
        std::set<int> receivers;
        for (const int m : members_of(t.room)) {
            if (m != t.index) {
                receivers.insert(m);
            }
        }
        // The late traveller is not a member yet, so it is added by hand: 28 for room 0, up to 31
        // for room 3. The first wait below skips it because it is not present; the second one
        // includes it.
        receivers.insert(first_late + r);
        ASSERT_TRUE(t.link->raise_event(
            {.code = ev_cached, .receivers = 0, .cache = 4, .data = Value(std::vector<int>{t.index, 0})}));
        raised.push_back({t.index, ev_cached, 0, 0, true, receivers});
    }
    // Every reliable event arrives. Under loss a sender's event may reach the server late, so the
    // late joiners set out only once the room had them all: they must get the cached ones only.
    auto all_arrived = [&] {
        // Computed once per call, as the ledger does not change during a wait. Indexed by
        // traveller, absent ones included.
        std::vector<std::size_t> expected;
        for (const auto& t : travellers) {
            expected.push_back(expected_reliable_for(t.index));
        }
        return pump_all_until(
            [&] {
                for (auto& t : travellers) {
                    if (t.present && reliable_received(t) < expected[static_cast<std::size_t>(t.index)]) {
                        return false;
                    }
                }
                return true;
            },
            milliseconds(lossy ? 60000 : 20000));
    };
    ASSERT_TRUE(all_arrived()) << "reliable events are missing";
    for (int k = first_late; k < client_count; ++k) {
        // Joins by name and not at random, since the ledger already expects this traveller in its
        // planned room.
        walk(travellers[static_cast<std::size_t>(k)], false, false);
        if (HasFatalFailure()) {
            return;
        }
    }
    ASSERT_TRUE(all_arrived()) << "cached events are missing";
    // The wait ends as soon as the counts are reached. This extra time lets a duplicate or
    // misdirected event come in, so that the exact comparison below can catch it.
    pump_all_for(milliseconds(lossy ? 2000 : 500));

    for (auto& t : travellers) {
        SCOPED_TRACE(t.user);
        ASSERT_TRUE(t.present);
        for (const auto code : {ev_others, ev_listed, ev_group, ev_cached, ev_unreliable}) {
            SCOPED_TRACE(int(code));
            // (sender, channel) → seqs in arrival order.
            std::map<std::pair<int, int>, std::vector<int>> expected, got;
            // Stays true when the ledger has no entry of this code for the traveller. The received
            // events must then match an empty map, so a late joiner that gets any ev_unreliable
            // event fails.
            bool reliable = true;
            for (const auto& r : raised) {
                if (r.code == code && r.receivers.contains(t.index)) {
                    expected[{r.sender, r.channel}].push_back(r.seq);
                    reliable = r.reliable;
                }
            }
            for (const auto& [sender, channel, seq, was_reliable] : received(t, code)) {
                ASSERT_NE(sender, -1) << "corrupted event";
                got[{sender, channel}].push_back(seq);
                EXPECT_EQ(was_reliable, reliable);
            }
            if (reliable) {
                // Compares sequences per sender and channel, so loss, duplication and wrong order
                // within a channel all show: ev_others on channel 0 must read 0, 2, 4. Order
                // between channels is not compared.
                EXPECT_EQ(got, expected);
            } else {
                // May be missing, never doubled nor from anyone else.
                for (const auto& [from, seqs] : got) {
                    // An unexpected sender or channel creates an empty list here, so each of its
                    // events fails the search below.
                    const auto& sent = expected[from];
                    std::set<int> unique(seqs.begin(), seqs.end());
                    EXPECT_EQ(unique.size(), seqs.size());
                    for (const int s : seqs) {
                        EXPECT_NE(std::find(sent.begin(), sent.end(), s), sent.end());
                    }
                }
            }
        }

        // Join events: one for each actor that came after this one, none for those before.
        std::multiset<int> joins;
        for (const auto& d : t.link->deliveries) {
            if (d.message.index() == kind::event && d.message.get<kind::event>().code == game::ev::join) {
                const int n = as_int(d.message.get<kind::event>().parameters.get_or_null(game::key::actor_no))
                                  .value_or(-1);
                // A traveller's own join is left out, as the expected set holds other actors only.
                if (n != t.actor) {
                    joins.insert(n);
                }
            }
        }
        std::multiset<int> came;
        for (const int m : members_of(t.room)) {
            if (m > t.index) {  // walked after this one
                came.insert(travellers[static_cast<std::size_t>(m)].actor);
            }
        }
        EXPECT_EQ(joins, came);

        // Properties: every other actor's own value, and the room's stage, at every actor; a late
        // joiner has those set before it in its join answer.
        std::map<int, int> named;
        int stage = 0;
        // Starts from the state at the time of joining. The change events read afterwards
        // overwrite it in arrival order, so the final values are what this client believes at the
        // end.
        if (const auto* room = game::table_at(t.joined, game::key::game_properties)) {
            if (auto it = room->find(Value("stage")); it != room->end()) {
                stage = as_int(it->second).value_or(0);
            }
        }
        if (const auto* actors = game::table_at(t.joined, game::key::actor_properties)) {
            for (const auto& [number, props] : *actors) {
                const auto* table = props.get_if<vi::hashtable>();
                if (table && *table) {
                    if (auto it = (*table)->find(Value("k")); it != (*table)->end()) {
                        named[as_int(number).value_or(-1)] = as_int(it->second).value_or(-1);
                    }
                }
            }
        }
        for (const auto& d : t.link->deliveries) {
            if (d.message.index() != kind::event ||
                d.message.get<kind::event>().code != game::ev::properties_changed) {
                continue;
            }
            const auto& parameters = d.message.get<kind::event>().parameters;
            // The room's own properties come without a target actor.
            const int target = as_int(parameters.get_or_null(game::key::target_actor)).value_or(0);
            const auto* props = game::table_at(parameters, game::key::properties);
            ASSERT_TRUE(props);
            if (target == 0) {
                if (auto it = props->find(Value("stage")); it != props->end()) {
                    stage = as_int(it->second).value_or(0);
                }
            } else if (auto it = props->find(Value("k")); it != props->end()) {
                named[target] = as_int(it->second).value_or(-1);
            }
        }
        if (t.index < room_count) {
            stage = 1;  // its own change is not echoed to it
        }
        EXPECT_EQ(stage, 1);
        for (const int m : members_of(t.room)) {
            const auto& other = travellers[static_cast<std::size_t>(m)];
            if (other.index == t.index || other.index >= first_late) {
                continue;  // the late joiners named nobody
            }
            EXPECT_EQ(named[other.actor], other.index) << "actor " << other.actor;
        }
    }

    // Going: a third leave the room, a third disconnect, a third just stop answering.
    std::vector<int> gone;
    for (auto& t : travellers) {
        if (t.index % 2 == 1) {
            continue;  // the odd ones stay to watch
        }
        t.present = false;
        gone.push_back(t.index);
        // The sixteen even travellers split into 6 that leave properly (0, 6, 12 and so on), 5
        // that only disconnect (4, 10, 16 and so on) and 5 that fall silent (2, 8, 14 and so on).
        // The server must report all of them to those who stay.
        switch (t.index % 3) {
            case 0: {
                auto left = t.link->request(game::op::leave_game, {}, wait);
                ASSERT_TRUE(left) << why(t);
                ASSERT_EQ(left->return_code, 0) << t.user << " " << left->debug_message.value_or("");
                t.link->disconnect();
                t.link->pump_until([] { return false; }, milliseconds(50));
                break;
            }
            case 1:
                t.link->disconnect();
                t.link->pump_until([] { return false; }, milliseconds(50));
                break;
            default:
                break;
        }
        // For the silent ones this is the whole departure: the client is dropped without a leave
        // request or a disconnect. It also ends why(t) for this traveller, so messages that use it
        // must come earlier.
        t.link.reset();
    }
    auto leaves_seen = [&](Traveller& t) {
        scan(t);
        return t.leaves;
    };
    auto leaves_expected = [&](const Traveller& t) {
        std::multiset<int> out;
        for (const int g : gone) {
            const auto& other = travellers[static_cast<std::size_t>(g)];
            if (other.room == t.room) {
                out.insert(other.actor);
            }
        }
        return out;
    };
    // A dropped client is noticed by the transport's timeout.
    EXPECT_TRUE(pump_all_until(
        [&] {
            for (auto& t : travellers) {
                // Comparing sizes is enough to end the wait. The sets themselves are compared
                // afterwards, which also finds a wrong actor or a leave reported twice.
                if (t.present && leaves_seen(t).size() < leaves_expected(t).size()) {
                    return false;
                }
            }
            return true;
        },
        milliseconds(30000)));
    pump_all_for(milliseconds(300));
    for (auto& t : travellers) {
        if (t.present) {
            EXPECT_EQ(leaves_seen(t), leaves_expected(t)) << t.user;
        }
    }
    for (auto& t : travellers) {
        if (t.present) {
            // These failures do not end the test, so the remaining travellers still get to leave
            // and the rooms can empty.
            auto left = t.link->request(game::op::leave_game, {}, wait);
            EXPECT_TRUE(left && left->return_code == 0)
                << (left ? std::to_string(left->return_code) + " " + left->debug_message.value_or("")
                         : std::string("no answer"))
                << " " << why(t);
            t.link->disconnect();
            t.link->pump_until([] { return false; }, milliseconds(50));
            t.link.reset();
            t.present = false;
        }
    }

    // The rooms go from the master's list once their short lives are over.
    EXPECT_TRUE(pump_all_until(
        [&] {
            for (int r = 0; r < room_count; ++r) {
                // The rooms were all listed before, so false here means that a removal was
                // received. The watcher must therefore stay connected until this wait is over.
                if (listed[room_name(r)]) {
                    return false;
                }
            }
            return true;
        },
        milliseconds(40000)))
        << "the master's game list keeps rooms that are gone";
    // The watcher goes before the admin checks, because its own connection would keep the
    // connection list from being empty.
    watcher->disconnect();
    watcher->pump_until([] { return false; }, milliseconds(50));
    watcher.reset();

    // Each process's admin API: no connection, no room.
    for (const auto port : {http_port, child_http_port}) {
        SCOPED_TRACE(port);
        // Walks from connections to apps to their lobbies and stops at the first sign of activity.
        // A missing reply also counts as not idle, so it is asked again instead of failing at
        // once.
        auto idle = [&] {
            const auto connections =
                support::parse_http_reply(support::http_get_blocking(port, "/connections"));
            if (!connections || connections->body != "[]") {
                return false;
            }
            const auto apps = support::parse_http_reply(support::http_get_blocking(port, "/apps"));
            if (!apps) {
                return false;
            }
            for (const auto& app : nlohmann::json::parse(apps->body)) {
                const auto lobbies = support::parse_http_reply(
                    support::http_get_blocking(port, "/apps/" + app["id"].get<std::string>() + "/lobbies"));
                if (!lobbies) {
                    return false;
                }
                for (const auto& lobby : nlohmann::json::parse(lobbies->body)) {
                    if (lobby["games_count"].get<int>() != 0) {
                        return false;
                    }
                }
            }
            return true;
        };
        bool done = false;
        // Closing and clean-up may still be under way, so the question is repeated up to 150 times
        // with 200 ms pauses, some 30 seconds besides the requests themselves.
        for (int i = 0; i < 150 && !done; ++i) {
            done = idle();
            if (!done) {
                std::this_thread::sleep_for(milliseconds(200));
            }
        }
        EXPECT_TRUE(done) << support::http_get_blocking(port, "/connections");
    }

    process->signal(SIGINT);
    EXPECT_EQ(process->wait_exit(std::chrono::seconds(20)), 0) << process->err();
    // Read after the process has ended, so messages from the shutdown are searched as well.
    const auto log = process->out() + process->err();
    EXPECT_TRUE(support::lines_with(log, "critical").empty()) << log;
    EXPECT_TRUE(support::lines_with(log, "uncaught").empty()) << log;
    EXPECT_TRUE(support::lines_with(log, "std::terminate").empty()) << log;
}

// The body lives in a fixture method, and the same journey runs once for each parameter value.
TEST_P(Journey, ThirtyTwoClientsFromNameServerToGameServer) {
    run();
}

INSTANTIATE_TEST_SUITE_P(Links, Journey, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // The names become part of the test names, where GoogleTest accepts
                             // only letters, digits and underscores.
                             return info.param ? std::string("TenPercentLoss") : std::string("Clean");
                         });

}  // namespace
