// The master server under load, on a real server manager with in-process connections: the
// game-list push to a lobby full of connections whose rooms keep changing, and the room selection
// of JoinRandomGame in a lobby of 10,000 rooms.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app.hpp"
#include "handler_masterserver.hpp"
#include "lobby.hpp"
#include "peer.hpp"
#include "support/master_world.hpp"
#include "tavix/server/peer_persistence.hpp"

namespace {

using support::MasterWorld;
using tavix::ser::Dictionary;
using tavix::ser::Hashtable;
using tavix::ser::Value;

Value byte(unsigned char b) {
    return Value(b);
}

// 1,000 connections in one default lobby of 500 rooms. One iteration is one second of the server
// (four slow updates of 251 ms):
// every room changes once, a tenth are removed and made again, then the clock moves one second
// and the manager ticks, so every connection gets its push (the interval is lowered to 1 s). The
// time per iteration is the server's CPU per second. With `phases` 4 the connections' pushes fall
// in four different slow updates, so four different deltas are built each second.
void BM_GameListPush(benchmark::State& state) {
    support::LogCapture quiet;
    const auto saved_interval = server::MasterServerHandler::push_interval_ns;
    server::MasterServerHandler::push_interval_ns = 1'000'000'000;
    {
        MasterWorld world;
        auto app = world.app();
        auto lobby = world.lobby(app);
        std::vector<std::shared_ptr<server::Game>> rooms;
        for (int i = 0; i < 500; ++i) {
            rooms.push_back(world.room("room-" + std::to_string(i), app));
            rooms.back()->max_players = 8;
        }
        std::vector<MasterWorld::Client*> clients;
        const int phases = static_cast<int>(state.range(0));
        for (int i = 0; i < 1000; ++i) {
            auto& client = world.authenticated("user-" + std::to_string(i), false);
            client.request(229);
            client.handler().last_push -= (i % phases) * 251'000'000LL;
            client.connection->acknowledge_all();
            client.inbox.clear();
            clients.push_back(&client);
        }
        world.manager->tick();
        std::size_t second = 0;
        for (auto _ : state) {
            ++second;
            for (std::size_t i = 0; i < rooms.size(); ++i) {
                rooms[i]->set_properties(support::table({{byte(255), byte(second % 2 == 0 ? 8 : 9)}}));
            }
            for (std::size_t i = second % 10; i < rooms.size(); i += 10) {
                const auto id = rooms[i]->id;
                rooms[i].reset();
                auto made = lobby->create_game(id, support::room_server_address, false);
                rooms[i] = *made;
                rooms[i]->created = true;
            }
            // Four slow updates a second, as the server runs them.
            for (int tick = 0; tick < 4; ++tick) {
                world.clock.advance_ms(251);
                world.manager->tick();
            }
            state.PauseTiming();
            for (auto* client : clients) {
                client->connection->acknowledge_all();
            }
            state.ResumeTiming();
        }
    }
    server::MasterServerHandler::push_interval_ns = saved_interval;
}
BENCHMARK(BM_GameListPush)->ArgName("phases")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// A default lobby of 10,000 rooms of 16 places: 0 to 16 actors (a fifth full), default flags, and
// one reserved place in every seventh room. The actors are connections without a transport.
struct RandomJoinWorld {
    support::LogCapture quiet;
    MasterWorld world;
    std::shared_ptr<server::App> app = world.app();
    std::vector<std::shared_ptr<server::Game>> rooms;
    std::vector<std::shared_ptr<server::Peer>> actors;
    std::vector<std::unique_ptr<server::PeerPersistent>> reservations;
    MasterWorld::Client* client = nullptr;

    explicit RandomJoinWorld(int count, std::uint8_t lobby_type) {
        std::mt19937 random(7);
        auto lobby = world.lobby(app, lobby_type == 2 ? "sql" : "", lobby_type);
        for (int i = 0; i < count; ++i) {
            auto made = lobby->create_game("room-" + std::to_string(i), support::room_server_address, false);
            auto room = *made;
            room->created = true;
            room->set_properties(support::table(
                {{byte(255), byte(16)}, {Value("k"), Value(i % 5)}, {Value("C0"), Value(i % 5)}}));
            const int players = i % 5 == 0 ? 16 : static_cast<int>(random() % 16);
            for (int p = 0; p < players; ++p) {
                auto peer = std::make_shared<server::Peer>();
                peer->persistent = server::make_persistent_peer();
                peer->persistent->user_id = "p" + std::to_string(i) + "-" + std::to_string(p);
                peer->persistent->app = app;
                room->add_peer(room->make_peer(peer));
                actors.push_back(std::move(peer));
            }
            if (i % 7 == 0 && players < 16) {
                auto record = server::make_persistent_peer();
                record->user_id = "reserver" + std::to_string(i);
                room->reserve(*record);
                reservations.push_back(std::move(record));
            }
            rooms.push_back(room);
        }
        client = &world.authenticated("seeker", false);
    }
};

// The selection alone, the work the lobby's size weighs on.
void BM_SelectRandomGame(benchmark::State& state) {
    static RandomJoinWorld* shared = nullptr;
    if (shared == nullptr) {
        shared = new RandomJoinWorld(10000, 0);
    }
    auto& w = *shared;
    Dictionary parameters{{223, byte(static_cast<unsigned char>(state.range(0)))}};
    if (state.range(1) != 0) {
        parameters[248] = Value(std::make_shared<Hashtable>(Hashtable{{Value("k"), Value(3)}}));
    }
    tavix::ser::OperationRequestMessage request{225, parameters};
    auto model = server::models::JoinRandomGameModel::parse(request);
    auto lobby = w.app->get_lobby({"", 0});
    auto& handler = w.client->handler();
    for (auto _ : state) {
        benchmark::DoNotOptimize(handler.select_random_game(*lobby, *model));
    }
}
BENCHMARK(BM_SelectRandomGame)
    ->ArgNames({"mode", "one_key_filter"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({0, 1})
    ->Args({2, 1})
    ->Unit(benchmark::kMicrosecond);

// The whole JoinRandomGame request on the handler: parse, select, reserve, record and answer. The
// same connection asks every time, so its one reservation moves instead of filling rooms.
void BM_JoinRandomGameRequest(benchmark::State& state) {
    static RandomJoinWorld* shared = nullptr;
    if (shared == nullptr) {
        shared = new RandomJoinWorld(10000, 0);
    }
    auto& w = *shared;
    const tavix::ser::OperationRequestMessage request{
        225, {{223, byte(static_cast<unsigned char>(state.range(0)))}}};
    auto& handler = w.client->handler();
    tavix::rudp::RudpCommandHeader header;
    std::size_t sent = 0;
    for (auto _ : state) {
        auto copy = request;
        handler.HandleOperationRequest(std::move(copy), false, header);
        if (++sent % 256 == 0) {
            state.PauseTiming();
            w.client->connection->acknowledge_all();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_JoinRandomGameRequest)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// An SQL lobby of 1,000 rooms: the filter's query, then the first result that admits the client.
void BM_SelectRandomGameSql(benchmark::State& state) {
    static RandomJoinWorld* shared = nullptr;
    if (shared == nullptr) {
        shared = new RandomJoinWorld(1000, 2);
    }
    auto& w = *shared;
    tavix::ser::OperationRequestMessage request{225, {{245, Value("C0 = 1")}}};
    auto model = server::models::JoinRandomGameModel::parse(request);
    auto lobby = w.app->get_lobby({"sql", 2});
    auto& handler = w.client->handler();
    for (auto _ : state) {
        benchmark::DoNotOptimize(handler.select_random_game(*lobby, *model));
    }
}
BENCHMARK(BM_SelectRandomGameSql)->Unit(benchmark::kMicrosecond);

}  // namespace
