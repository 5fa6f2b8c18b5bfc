// The game server's relay through its handler: one RaiseEvent request from one actor of a room of
// 16, decoded, parsed, routed and serialized once per codec, queued on the 15 other connections'
// transports, and (second variant) packed into datagrams into a capture sink. No sockets: what
// this measures is the server's own work per delivered event.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "serialization/binary_v18.hpp"
#include "support/game_requests.hpp"
#include "support/game_world.hpp"

namespace {

namespace game = support::game;

constexpr int room_size = 16;

// The encoded request: 32 bytes of data to Others, the way a game sends its state.
std::vector<std::uint8_t> raise_request() {
    tavix::ser::Message message;
    auto& request = message.emplace<tavix::ser::message_kind::operation_request>();
    request.opcode = game::op::raise_event;
    request.parameters =
        game::raise({.code = 5, .data = tavix::ser::Value(std::vector<unsigned char>(32, 7))});
    return *tavix::ser::BinaryV18().serialize_message(message);
}

void BM_RaiseEventFanOut(benchmark::State& state) {
    // Requests per flush of the receivers' transports: 0 measures the queueing alone (the flushes
    // run untimed), 1 a datagram per event, 16 the events one service round delivers.
    const auto per_flush = state.range(0);
    const bool pack = per_flush != 0;
    support::LogCapture quiet;
    support::GameWorld world;
    std::vector<support::GameClient> actors;
    for (int i = 0; i < room_size; ++i) {
        actors.push_back(world.seat("u" + std::to_string(i), "bench"));
    }
    for (auto& a : actors) {
        a.take();
    }
    const auto bytes = raise_request();
    const std::span<const std::uint8_t> payload(bytes.data(), bytes.size());
    auto& sender = *actors[0].conn;
    std::int64_t n = 0;
    for (auto _ : state) {
        // Unreliable, as most game traffic: the queues hold nothing waiting for acknowledgement.
        sender.deliver(payload, 0, 0);
        ++n;
        const bool drain = (n % 64) == 0;
        if ((pack && n % per_flush == 0) || drain) {
            if (!pack) {
                state.PauseTiming();
            }
            for (int i = 1; i < room_size; ++i) {
                auto& t = *actors[static_cast<std::size_t>(i)].conn->transport;
                t.flush(false, t.time_origin + t.now_ms());
            }
            if (drain) {
                for (auto& a : actors) {
                    a.conn->sink.sent.clear();
                }
            }
            if (!pack) {
                state.ResumeTiming();
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * (room_size - 1));
    state.counters["events_per_request"] = room_size - 1;
}
BENCHMARK(BM_RaiseEventFanOut)->ArgName("requests_per_flush")->Arg(0)->Arg(1)->Arg(16);

// SetProperties of one custom key on the room, broadcast to the 15 others.
void BM_SetPropertiesFanOut(benchmark::State& state) {
    support::LogCapture quiet;
    support::GameWorld world;
    std::vector<support::GameClient> actors;
    for (int i = 0; i < room_size; ++i) {
        actors.push_back(world.seat("u" + std::to_string(i), "bench"));
    }
    tavix::ser::Message message;
    auto& request = message.emplace<tavix::ser::message_kind::operation_request>();
    request.opcode = game::op::set_properties;
    int value = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        request.parameters =
            game::set_properties(support::table({{tavix::ser::Value("score"), tavix::ser::Value(++value)}}));
        actors[0].conn->deliver(message);
        if ((++n % 64) == 0) {
            state.PauseTiming();
            for (auto& a : actors) {
                a.take();
            }
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetPropertiesFanOut);

}  // namespace
