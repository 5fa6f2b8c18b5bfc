#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "handler_base.hpp"
#include "lobby_index.hpp"
#include "serialization/value.hpp"
#include "tavix/server/master_server_models.hpp"

namespace server {

class Game;
class Lobby;

// The handler of every connection on a master-server port: authentication with a token for the
// next server, lobbies with their game lists and statistics, and sending clients to rooms.
class MasterServerHandler : public HandlerBase {
  public:
    // A change a left lobby still owed the client: a room to list as it is at the push, or the id
    // of a room that went (or was hidden).
    using GameListUpdate = std::variant<std::weak_ptr<Game>, std::string>;
    using LobbyResult = tl::expected<std::shared_ptr<Lobby>, tavix::ser::OperationResponseMessage>;
    using LobbyFilter = std::function<bool(const Lobby&)>;

    // How far apart the statistics pushes are; benchmarks lower it.
    static inline std::int64_t push_interval_ns = 5'001'000'000;
    // The most rooms one game list carries.
    static constexpr std::size_t game_list_limit = 500;
    // The most user ids one FindFriends may ask about.
    static constexpr std::size_t find_friends_limit = 1000;
    // How often a generated room id that is taken is drawn again.
    static constexpr int suffix_attempts = 100;

    MasterServerHandler(ServerManager& server_manager, std::shared_ptr<Peer> peer);
    ~MasterServerHandler() override;

    void HandleTick() override;
    void HandleOperationRequest(tavix::ser::OperationRequestMessage&& request, bool encrypted,
                                const tavix::rudp::RudpCommandHeader& header) override;

    LobbyResult resolve_lobby(const tavix::ser::OperationRequestMessage& request);
    void join_lobby(std::shared_ptr<Lobby> lobby);
    void leave_lobby();
    void send_app_stats();
    tavix::ser::Dictionary build_lobby_stats(const LobbyFilter& filter = {}) const;
    void send_lobby_stats();
    void send_game_list();
    // At most 500 visible rooms of the joined lobby: open with places, open and full, closed; by id
    // within each.
    std::shared_ptr<tavix::ser::Hashtable> build_game_list() const;

    // The room JoinRandomGame sends the client to, or none. In an SQL lobby the query's errors
    // leave as std::exception.
    std::shared_ptr<Game> select_random_game(Lobby& lobby, const models::JoinRandomGameModel& model);

    // The lobby the connection is in and its place in the lobby's change journal; the reader
    // must not move while registered.
    struct JoinedLobby {
        std::shared_ptr<Lobby> lobby;
        LobbyIndex::Reader reader;
    };
    std::unique_ptr<JoinedLobby> joined_lobby;
    std::int64_t last_push = 0;
    // Only what a left lobby still owed; in a lobby the journal holds the changes.
    std::vector<GameListUpdate> pending_updates;

  private:
    // The operation's own model, then the lobby; the first failure is answered and gives none.
    template <class Model>
    std::optional<std::pair<Model, std::shared_ptr<Lobby>>> model_and_lobby(
        const tavix::ser::OperationRequestMessage& request);

    void authenticate_request(tavix::ser::OperationRequestMessage& request, bool encrypted,
                              const tavix::rudp::RudpCommandHeader& header);
    void join_lobby_request(const tavix::ser::OperationRequestMessage& request);
    void leave_lobby_request();
    void get_lobby_stats(const tavix::ser::OperationRequestMessage& request);
    void get_game_list(const tavix::ser::OperationRequestMessage& request);
    void create_game_request(const tavix::ser::OperationRequestMessage& request, bool encrypted);
    void join_game_request(const tavix::ser::OperationRequestMessage& request, bool encrypted);
    void join_random_game_request(const tavix::ser::OperationRequestMessage& request, bool encrypted);
    void find_friends(const tavix::ser::OperationRequestMessage& request);

    // Room creation in `lobby`; the refusal under the request's own code.
    tl::expected<std::shared_ptr<Game>, tavix::ser::OperationResponseMessage> create_room(
        Lobby& lobby, std::string id, std::uint8_t opcode);
    // The client's user id, "#" and four digits, drawn again while the id is taken in the App.
    std::string generated_room_id() const;
    // Reserve (unless created), record the room, tell the other processes, answer.
    void redirect(const std::shared_ptr<Game>& room, std::uint8_t opcode, bool created, bool with_id,
                  bool encrypted);

    void send_event(std::uint8_t code, tavix::ser::Dictionary parameters, tavix::rudp::RudpDelivery delivery);
    void send_pending_updates();
};

// `name`, "#" and four random decimal digits.
std::string random_game_suffix(std::string_view name);

// The generator of those digits: mt19937 seeded once from the system's random source.
std::mt19937& suffix_generator();
// Tests set it to force the next four-digit numbers (0 to 9999); empty draws from the generator.
extern std::function<unsigned()> suffix_draw_hook;

// The generator of random matchmaking: made at the first random selection of the process and
// seeded with the low 32 bits of the requester's bytes sent.
std::mt19937& matchmaking_generator(std::uint32_t seed_if_new);

}  // namespace server
