#include <benchmark/benchmark.h>

#include "property_table.hpp"
#include "serialization/footprint.hpp"

namespace {

// Runs on every property change of a room, so it must stay cheap on a full table (~100 KB).
void BM_FootprintRoomPropertyTable(benchmark::State& state) {
    auto table = bench::make_property_table(static_cast<int>(state.range(0)));
    const tavix::ser::FootprintLimits limits{};
    tavix::ser::Footprint last = tavix::ser::measure_footprint(*table, limits);
    for (auto _ : state) {
        last = tavix::ser::measure_footprint(*table, limits);
        benchmark::DoNotOptimize(last);
    }
    state.counters["footprint_bytes"] = static_cast<double>(last.bytes);
    state.counters["complexity"] = static_cast<double>(last.complexity);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FootprintRoomPropertyTable)->Arg(256);

// An oversized table is rejected by the complexity pre-check without visiting its entries.
void BM_FootprintEarlyStop(benchmark::State& state) {
    auto table = bench::make_property_table(static_cast<int>(state.range(0)));
    const tavix::ser::FootprintLimits limits{1u << 20, 1000};
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavix::ser::measure_footprint(*table, limits));
    }
}
BENCHMARK(BM_FootprintEarlyStop)->Arg(256);

}  // namespace
