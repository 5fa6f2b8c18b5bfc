// Parsing a JoinOrCreateGame request into its model view: the cost per parse and the heap
// allocations per parse (counter allocs_per_parse), for a request that passes and for one whose
// first parameter has the wrong type (the answer's text is formatted).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "serialization/value.hpp"
#include "support/allocation_counter.hpp"
#include "tavix/server/game_server_models.hpp"

namespace {

using server::models::JoinOrCreateGameModel;
using tavix::ser::OperationRequestMessage;
using tavix::ser::Value;

OperationRequestMessage join_request() {
    auto properties = std::make_shared<tavix::ser::Hashtable>();
    properties->emplace(Value(static_cast<unsigned char>(255)), Value(static_cast<unsigned char>(8)));
    properties->emplace(Value("map"), Value("harbour"));
    auto actor = std::make_shared<tavix::ser::Hashtable>();
    actor->emplace(Value(static_cast<unsigned char>(255)), Value("player one"));
    OperationRequestMessage request;
    request.opcode = 226;
    request.parameters[255] = Value("a room name of some length");
    request.parameters[250] = Value(true);
    request.parameters[215] = Value(static_cast<unsigned char>(1));
    request.parameters[204] = Value(std::vector<std::string>{"plugin"});
    request.parameters[248] = Value(std::move(properties));
    request.parameters[249] = Value(std::move(actor));
    request.parameters[235] = Value(30000);
    request.parameters[191] = Value(3);
    return request;
}

void report(benchmark::State& state, std::size_t allocations) {
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["allocs_per_parse"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

void BM_JoinOrCreateGameParse(benchmark::State& state) {
    const OperationRequestMessage request = join_request();
    if (!JoinOrCreateGameModel::parse(request)) {
        state.SkipWithError("the request does not parse");
        return;
    }
    const std::size_t before = support::heap_allocations();
    for (auto _ : state) {
        auto view = JoinOrCreateGameModel::parse(request);
        benchmark::DoNotOptimize(view);
    }
    report(state, support::heap_allocations() - before);
}
BENCHMARK(BM_JoinOrCreateGameParse);

// GameId as an int32: the parse fails on the first declared parameter and formats its answer.
void BM_JoinOrCreateGameParseTypeMismatch(benchmark::State& state) {
    OperationRequestMessage request = join_request();
    request.parameters[255] = Value(7);
    const std::size_t before = support::heap_allocations();
    for (auto _ : state) {
        auto answer = JoinOrCreateGameModel::parse(request);
        benchmark::DoNotOptimize(answer);
    }
    report(state, support::heap_allocations() - before);
}
BENCHMARK(BM_JoinOrCreateGameParseTypeMismatch);

}  // namespace
