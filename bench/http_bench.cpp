// Admin API figures: the router and the compact dump of large answers, the worst batch the limits
// allow, and admin requests over loopback while game clients keep a port busy, with the tick's
// busy time against its budget.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_server.hpp"
#include "support/http_client.hpp"
#include "support/room_world.hpp"
#include "support/server_process.hpp"
#include "support/test_client.hpp"

namespace {

using nlohmann::json;
using support::byte_key;
using tavix::ser::Value;

// `rooms` rooms in lobby "main" type 0 of app "app", each publishing three lobby properties.
std::vector<std::shared_ptr<server::Game>> fill_lobby(support::RoomWorld& world,
                                                      const std::shared_ptr<server::App>& app,
                                                      const std::string& lobby_name, int rooms,
                                                      int first_id = 0) {
    auto lobby = world.lobby(app, lobby_name, 0);
    std::vector<std::shared_ptr<server::Game>> held;
    for (int i = 0; i < rooms; ++i) {
        auto game =
            lobby->create_game("room-" + std::to_string(first_id + i), support::room_server_address, false);
        if (!game) {
            break;
        }
        (*game)->created = true;
        (*game)->set_properties(
            support::table({{Value("map"), Value("desert-" + std::to_string(i % 7))},
                            {Value("mode"), Value(i % 3)},
                            {Value("rank"), Value(1000 + i)},
                            {byte_key(250), Value(std::vector<std::string>{"map", "mode", "rank"})},
                            {byte_key(255), byte_key(8)}}));
        held.push_back(*game);
    }
    return held;
}

// Times the router and the compact dump of one path; the reply's size.
std::size_t time_api(benchmark::State& state, server::HttpServer& http, const std::string& path) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto text = server::dump_json(http.handle_api(path));
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    return bytes;
}

// The listing of a 1,000-room lobby: routed, built and dumped.
void BM_ApiLobbyListing(benchmark::State& state) {
    support::RoomWorld world;
    server::HttpServer http(*world.manager);
    auto app = world.app("app", "1.0");
    const auto rooms = fill_lobby(world, app, "main", static_cast<int>(state.range(0)));
    state.counters["reply_bytes"] = double(time_api(state, http, "/apps/app/lobbies/main0/games"));
    state.counters["rooms"] = double(rooms.size());
}
BENCHMARK(BM_ApiLobbyListing)->ArgName("rooms")->Arg(1000)->Unit(benchmark::kMillisecond);

// A room detail with a large property table.
void BM_ApiRoomDetail(benchmark::State& state) {
    support::RoomWorld world;
    server::HttpServer http(*world.manager);
    auto app = world.app("app", "1.0");
    auto room = world.room("big", app);
    tavix::ser::Hashtable props;
    for (int i = 0; i < state.range(0); ++i) {
        props.insert_or_assign(Value("key-" + std::to_string(i)),
                               Value("value of property " + std::to_string(i)));
    }
    room->set_properties(props);
    state.counters["reply_bytes"] = double(time_api(state, http, "/apps/app/games/big"));
}
BENCHMARK(BM_ApiRoomDetail)->ArgName("props")->Arg(5000)->Unit(benchmark::kMillisecond);

// The worst batch over a 1,000-room lobby: 25 steps, each fanning out 50 times over the lobby's
// whole listing (the fan-out goes over the app's 50 lobbies, all of type 0, and names the big
// lobby each time). Without the result cap that gathers the listing 1,200 times; with it the
// batch ends once the cap is passed.
void BM_BatchWorstCase(benchmark::State& state) {
    support::RoomWorld world;
    server::HttpServer http(*world.manager);
    auto app = world.app("app", "1.0");
    const auto rooms = fill_lobby(world, app, "main", 1000);
    std::vector<std::shared_ptr<server::Lobby>> lobbies;
    for (int l = 0; l < 49; ++l) {
        lobbies.push_back(world.lobby(app, "lobby" + std::to_string(l), 0));
    }
    if (state.range(0) == 0) {
        http.batch_result_limit_bytes = std::numeric_limits<std::size_t>::max();
    }
    json steps = json::array({{{"path", "/apps/app/lobbies"}}});
    for (int i = 1; i < 25; ++i) {
        steps.push_back({{"path", "/apps/app/lobbies/main{$steps/0/*/type}/games"}});
    }
    const json body = {{"steps", steps}};
    std::size_t bytes = 0;
    std::uint64_t calls = 0;
    std::size_t entries = 0;
    for (auto _ : state) {
        const auto before = http.api_calls;
        const auto text = server::dump_json(http.handle_batch(body));
        calls = http.api_calls - before;
        bytes = text.size();
        entries = json::parse(text).size();
    }
    state.counters["router_calls"] = double(calls);
    state.counters["reply_bytes"] = double(bytes);
    state.counters["steps_run"] = double(entries);
    state.counters["rooms"] = double(rooms.size());
}
BENCHMARK(BM_BatchWorstCase)->ArgName("capped")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);

// The listing's parts: the router building the answer, and the dump alone.
void BM_ApiLobbyListingParts(benchmark::State& state) {
    support::RoomWorld world;
    server::HttpServer http(*world.manager);
    auto app = world.app("app", "1.0");
    const auto rooms = fill_lobby(world, app, "main", 1000);
    const auto answer = http.handle_api("/apps/app/lobbies/main0/games");
    for (auto _ : state) {
        if (state.range(0) == 0) {
            auto built = http.handle_api("/apps/app/lobbies/main0/games");
            benchmark::DoNotOptimize(built);
        } else {
            auto text = server::dump_json(answer);
            benchmark::DoNotOptimize(text.data());
        }
    }
}
BENCHMARK(BM_ApiLobbyListingParts)->ArgName("dump_only")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Admin requests per second over loopback from concurrent clients (a page, /stats, a 100-room
// listing in turn) while game clients keep a port busy; the manager ticks in this thread at its
// real wait limit. The tick's busy time (max and 99th percentile) is read from its own metric.
void BM_AdminRequestsUnderLoad(benchmark::State& state) {
    support::LogCapture quiet;
    const auto udp_port = support::free_udp_port();
    auto config = support::room_config();
    config.HTTP = server::HttpServerConfig{true, "127.0.0.1", 0};
    server::ServerConfig entry;
    entry.type = server::ServerType::NameServer;
    entry.port = udp_port;
    config.servers.push_back(entry);
    auto manager = std::make_unique<server::ServerManager>(config);
    manager->socket_wait_ms = server::ServerManager::socket_wait_limit_ms;
    for (auto& [p, server] : manager->rudp_servers) {
        server.limits.max_connects_per_source_per_second = 1'000'000;
        server.options.max_commands_per_second = 100'000'000;
    }
    const auto http_port = manager->http_server->local_port();
    auto app = server::App::get(*manager, "app", "1.0");
    auto lobby = app->get_lobby({"main", 0});
    std::vector<std::shared_ptr<server::Game>> rooms;
    for (int i = 0; i < 100; ++i) {
        auto game = lobby->create_game("room-" + std::to_string(i), support::room_server_address, false);
        (*game)->created = true;
        rooms.push_back(*game);
    }

    std::vector<std::unique_ptr<support::TestClient>> players;
    for (int i = 0; i < static_cast<int>(state.range(1)); ++i) {
        auto c = std::make_unique<support::TestClient>();
        c->on_pump = [&manager] { manager->tick(); };
        if (!c->connect(udp_port)) {
            state.SkipWithError("game client could not connect");
            return;
        }
        c->on_pump = nullptr;
        players.push_back(std::move(c));
    }

    const std::vector<std::string> paths = {"/", "/stats/busy_time/avg/1000",
                                            "/apps/app/lobbies/main0/games"};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> answered{0};
    std::atomic<std::uint64_t> failed{0};
    const auto first_sample = manager->busy_time.samples().size();
    std::vector<std::thread> admins;
    for (int t = 0; t < static_cast<int>(state.range(0)); ++t) {
        admins.emplace_back([&, t] {
            for (std::size_t i = static_cast<std::size_t>(t); !stop; ++i) {
                const auto reply = support::http_get_blocking(http_port, paths[i % paths.size()]);
                const auto parsed = support::parse_http_reply(reply);
                (parsed && parsed->status == 200 ? answered : failed)++;
            }
        });
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
            manager->tick();
            for (auto& p : players) {
                p->send_operation(99);
                p->pump();
            }
        }
    }
    stop = true;
    // Requests still on their way need the server to finish.
    const auto drain = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - drain < std::chrono::milliseconds(500)) {
        manager->tick();
    }
    for (auto& t : admins) {
        t.join();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<std::uint32_t> busy;
    const auto& samples = manager->busy_time.samples();
    for (auto i = first_sample; i < samples.size(); ++i) {
        busy.push_back(static_cast<std::uint32_t>(samples[i].value));
    }
    std::sort(busy.begin(), busy.end());
    state.counters["requests_per_s"] = double(answered) / seconds;
    state.counters["failed"] = double(failed);
    state.counters["ticks"] = double(busy.size());
    state.counters["busy_max_us"] = busy.empty() ? 0 : double(busy.back());
    state.counters["busy_p99_us"] = busy.empty() ? 0 : double(busy[busy.size() * 99 / 100]);
    state.counters["budget_us"] = double(manager->tick_time_budget);
}
BENCHMARK(BM_AdminRequestsUnderLoad)
    ->ArgNames({"admin_clients", "game_clients"})
    ->Args({4, 50})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
