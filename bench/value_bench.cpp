#include <benchmark/benchmark.h>

#include "property_table.hpp"
#include "serialization/value.hpp"

namespace {

using tavix::ser::Value;

// Copying a Value that holds a table only shares it (one reference-count increment).
void BM_ValueCopySharedPropertyTable(benchmark::State& state) {
    Value props{bench::make_property_table(static_cast<int>(state.range(0)))};
    for (auto _ : state) {
        Value copy = props;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_ValueCopySharedPropertyTable)->Arg(64)->Arg(1024);

// A deep copy of the table, as when a room snapshot is taken.
void BM_ValueCopyPropertyTableEntries(benchmark::State& state) {
    auto table = bench::make_property_table(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Value copy{std::make_shared<tavix::ser::Hashtable>(*table)};
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ValueCopyPropertyTableEntries)->Arg(64)->Arg(1024);

void BM_ValueHashPropertyTable(benchmark::State& state) {
    Value props{bench::make_property_table(static_cast<int>(state.range(0)))};
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavix::ser::ValueHash{}(props));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ValueHashPropertyTable)->Arg(64)->Arg(1024);

}  // namespace
