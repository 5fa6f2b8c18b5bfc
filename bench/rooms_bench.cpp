// Rooms and persistent records on a real server manager with server-side connections: the cost of
// an actor joining and leaving, of the record store, and the memory a client adds as a stored
// record and as an actor.

#include <malloc.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/ipc_peers.hpp"
#include "support/room_world.hpp"
#include "tavix/server/peer_persistence.hpp"

namespace {

using support::RoomWorld;

// Resident set size in bytes, from /proc/self/statm.
double rss_bytes() {
    long pages_total = 0;
    long pages_resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) {
            pages_resident = 0;
        }
        std::fclose(f);
    }
    return static_cast<double>(pages_resident) * 4096.0;
}

double heap_bytes() {
    return static_cast<double>(mallinfo2().uordblks);
}

// One actor joins a room of 15 and leaves it again, publishing both changes to one lobby listener
// and, linked, as room-state messages to a parent process (read off the link outside the timing).
void BM_JoinLeaveRoomOf16(benchmark::State& state) {
    support::LogCapture quiet;
    const bool linked = state.range(0) != 0;
    tavix::test::ParentChildLinks links;
    RoomWorld world(support::room_config(),
                    linked ? std::move(links.child) : server::IPC(server::IPC::invalid_socket));
    auto app = world.app();
    auto room = world.room("bench", app);
    int updates = 0;
    room->lobby->add_listener({[&](const std::shared_ptr<server::Game>&) { ++updates; }, nullptr});
    std::vector<std::shared_ptr<server::Peer>> peers;
    for (int i = 0; i < 15; ++i) {
        peers.push_back(world.connect("u" + std::to_string(i), app));
        world.seat(*room, peers.back());
    }
    auto joiner = world.connect("joiner", app);
    std::size_t rounds = 0;
    for (auto _ : state) {
        auto actor = room->make_peer(joiner);
        room->add_peer(std::move(actor));
        room->remove_peer(joiner.get());
        if (linked && ++rounds % 64 == 0) {
            state.PauseTiming();
            world.manager->parent_ipc.flush();
            while (links.parent.receive_frame()) {
            }
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(updates);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JoinLeaveRoomOf16)->ArgName("linked")->Arg(0)->Arg(1);

// The store with `n` records already in it: storing one, taking the newest and the oldest by token.
void BM_PersistentStore(benchmark::State& state) {
    support::LogCapture quiet;
    RoomWorld world;
    auto app = world.app();
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < n; ++i) {
        auto record = server::make_persistent_peer();
        record->app = app;
        tokens.push_back(record->token);
        server::store_persistent_peer(*world.manager, std::move(record));
    }
    const bool oldest = state.range(1) != 0;
    for (auto _ : state) {
        // Take one (linear search from the oldest) and store it back at the end.
        const auto token = oldest ? world.manager->persistent_peers.front().token
                                  : world.manager->persistent_peers.back().token;
        auto record = server::take_persistent_peer(*world.manager, token, false);
        server::store_persistent_peer(*world.manager, std::move(record));
    }
    state.SetLabel(oldest ? "take oldest + store" : "take newest + store");
}
BENCHMARK(BM_PersistentStore)
    ->ArgNames({"records", "oldest"})
    ->Args({1000, 0})
    ->Args({100000, 0})
    ->Args({100000, 1});

// 100,000 records stored over 10 s on the injected clock; the tick sweeps them as they come due.
// Reports the sweep cost per expired record and the worst lateness in ticks.
void BM_PersistentExpiry(benchmark::State& state) {
    support::LogCapture quiet;
    for (auto _ : state) {
        state.PauseTiming();
        auto world = std::make_unique<RoomWorld>();
        auto app = world->app();
        constexpr int total = 100000;
        for (int i = 0; i < total; ++i) {
            auto record = server::make_persistent_peer();
            record->app = app;
            server::store_persistent_peer(*world->manager, std::move(record));
            if (i % 1000 == 999) {
                world->clock.advance_ms(100);
            }
        }
        world->clock.advance_ms(30'000 - 10'000);
        std::size_t late = 0;
        state.ResumeTiming();
        // One sweep per simulated 1 ms tick until the store is empty.
        while (!world->manager->persistent_peers.empty()) {
            world->clock.advance_ms(1);
            server::expire_persistent_peers(*world->manager);
            // Everything due at this tick is gone by its end.
            const auto now = world->manager->elapsed_ms();
            const auto& expiries = world->manager->persistent_peers.expiries();
            if (!expiries.empty() && expiries.front().due_ms < now) {
                ++late;
            }
        }
        state.PauseTiming();
        state.counters["late_sweeps"] = static_cast<double>(late);
        app.reset();
        world.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_PersistentExpiry)->Unit(benchmark::kMillisecond)->Iterations(3);

// Memory per client: `n` connected clients, each with a record attached (mode 1), or also seated
// as actors in rooms of 16 (mode 2); mode 0 is the bare connection, for the difference.
void BM_ClientMemory(benchmark::State& state) {
    support::LogCapture quiet;
    const int mode = static_cast<int>(state.range(0));
    auto measure = [&](int clients) {
        auto world = std::make_unique<RoomWorld>();
        auto app = world->app();
        std::vector<std::shared_ptr<server::Game>> rooms;
        malloc_trim(0);
        const double rss0 = rss_bytes();
        const double heap0 = heap_bytes();
        for (int i = 0; i < clients; ++i) {
            auto peer =
                mode == 0 ? world->connect_anonymous() : world->connect("user-" + std::to_string(i), app);
            if (mode == 2) {
                if (i % 16 == 0) {
                    rooms.push_back(world->room("room-" + std::to_string(i / 16), app));
                }
                world->seat(*rooms.back(), peer);
            }
        }
        const std::pair<double, double> used{rss_bytes() - rss0, heap_bytes() - heap0};
        rooms.clear();
        app.reset();
        world.reset();
        return used;
    };
    std::pair<double, double> small{};
    std::pair<double, double> large{};
    for (auto _ : state) {
        small = measure(1000);
        large = measure(10000);
    }
    state.counters["rss_per_client_B"] = (large.first - small.first) / 9000.0;
    state.counters["heap_per_client_B"] = (large.second - small.second) / 9000.0;
    state.SetLabel(mode == 0   ? "connection"
                   : mode == 1 ? "connection + record"
                               : "connection + record + actor");
}
BENCHMARK(BM_ClientMemory)
    ->ArgName("mode")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// One event from one actor to the 15 others of a room of 16, up to the transports' send queues:
// routing, the one serialization and the 15 sends. Unreliable, so that flushing the queues (outside
// the timing) leaves nothing held for acknowledgement.
void BM_EventFanOut(benchmark::State& state) {
    support::LogCapture quiet;
    RoomWorld world;
    auto app = world.app();
    auto room = world.room("fanout", app);
    std::vector<std::shared_ptr<server::Peer>> peers;
    for (int i = 0; i < 16; ++i) {
        peers.push_back(world.connect("u" + std::to_string(i), app));
        world.seat(*room, peers.back());
    }
    // Without transports (disconnected peers send nothing) the figure is the room's own share.
    const bool room_only = state.range(0) != 0;
    if (room_only) {
        for (auto& c : world.connections) {
            c->transport->on_state_change = nullptr;
            c->transport->disconnect(true);
        }
    }
    auto data = tavix::ser::Value(std::vector<unsigned char>(64, 7));
    std::size_t sent = 0;
    for (auto _ : state) {
        server::Event event;
        event.code = 1;
        event.sender = 1;
        event.delivery = 0;
        event.receivers = tavix::ReceiverGroup::Others;
        event.data = data;
        room->broadcast_event(event);
        if (++sent % 256 == 0 && !room_only) {
            state.PauseTiming();
            for (auto& c : world.connections) {
                c->transport->flush(false, support::ServerConnection::origin_ms + 20);
                c->sink.sent.clear();
            }
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * 15);
    state.counters["ns_per_delivery"] =
        benchmark::Counter(static_cast<double>(state.iterations() * 15),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EventFanOut)->ArgName("room_only")->Arg(0)->Arg(1);

// One custom property change followed by the footprint check, as SetProperties runs it; in a small
// room and in one filled to about 90% of the default limits (750,000 bytes, 75,000 complexity).
void BM_FootprintCheckPerPropertyChange(benchmark::State& state) {
    support::LogCapture quiet;
    RoomWorld world;
    auto app = world.app();
    app->settings.max_room_footprint_bytes = 750000;
    app->settings.max_room_footprint_complexity = 75000;
    auto room = world.room("fp", app);
    for (int i = 0; i < 8; ++i) {
        world.seat(*room, world.connect("u" + std::to_string(i), app));
        room->set_actor_properties(i + 1, support::table({{"name", tavix::ser::Value("player")}}));
    }
    const bool near_limits = state.range(0) != 0;
    if (near_limits) {
        for (int i = 0;; ++i) {
            const auto fp = room->measure_footprint({});
            if (fp.bytes > 675000 || fp.complexity > 67500) {
                break;
            }
            room->properties.insert_or_assign(tavix::ser::Value("key-" + std::to_string(i)),
                                              tavix::ser::Value(std::string(100, 'v')));
        }
    }
    const auto fp = room->measure_footprint({});
    int value = 0;
    for (auto _ : state) {
        room->set_properties(support::table({{"score", tavix::ser::Value(++value)}}));
        room->check_footprint_limits(*world.manager->logger);
    }
    if (room->footprint_exceeded) {
        state.SkipWithError("the room passed its limits");
    }
    state.counters["room_bytes"] = static_cast<double>(fp.bytes);
    state.counters["room_complexity"] = static_cast<double>(fp.complexity);
}
BENCHMARK(BM_FootprintCheckPerPropertyChange)->ArgName("near_limits")->Arg(0)->Arg(1);

}  // namespace
