// Applications and their settings: the registry look-up every authentication makes, and the two
// settings queries on a real file, which run only when an App is created or a provider is asked.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "server_manager.hpp"
#include "support/log_capture.hpp"
#include "support/server_connection.hpp"
#include "support/server_process.hpp"
#include "support/settings_db.hpp"

namespace {

struct Fixture {
    support::TempDir dir;
    std::string file = dir.path() + "/settings.db";
    std::unique_ptr<server::ServerManager> manager;

    Fixture() {
        auto config = support::quiet_config();
        config.SettingsDatabase = file;
        manager = std::make_unique<server::ServerManager>(std::move(config));
        support::run_sql(file,
                         "INSERT INTO app_settings (appid, max_peers) VALUES ('game', 100), ('unknown', 1);"
                         "INSERT INTO auth_providers (appid, auth_type, secret) VALUES ('game', 1, 'x'),"
                         "('unknown', 2, NULL);");
    }
};

// `App::get` of a live App among `range(0)` live Apps. The counter shows how many settings
// queries the whole run made: one per App, whatever the number of calls.
void BM_AppGetLive(benchmark::State& state) {
    support::LogCapture quiet;
    Fixture f;
    std::vector<std::shared_ptr<server::App>> held;
    const auto live = static_cast<int>(state.range(0));
    for (int i = 0; i < live - 1; ++i) {
        held.push_back(server::App::get(*f.manager, "app-" + std::to_string(i), "1.0"));
    }
    const std::string id = "game";
    const std::string version = "1.0";
    held.push_back(server::App::get(*f.manager, id, version));
    const auto queries_before = f.manager->settings->app_settings_queries;
    std::uint64_t calls = 0;
    for (auto _ : state) {
        auto app = server::App::get(*f.manager, id, version);
        benchmark::DoNotOptimize(app.get());
        ++calls;
    }
    state.counters["get_calls"] = static_cast<double>(calls);
    state.counters["settings_queries"] =
        static_cast<double>(f.manager->settings->app_settings_queries - queries_before);
}
BENCHMARK(BM_AppGetLive)->Arg(1)->Arg(1000);

// 10,000 `App::get` calls while a holder keeps the App: exactly one settings read.
void BM_AppGetTenThousandWhileHeld(benchmark::State& state) {
    support::LogCapture quiet;
    for (auto _ : state) {
        state.PauseTiming();
        Fixture f;
        const auto before = f.manager->settings->app_settings_queries;
        state.ResumeTiming();
        auto holder = server::App::get(*f.manager, "game", "1.0");
        for (int i = 0; i < 10'000; ++i) {
            benchmark::DoNotOptimize(server::App::get(*f.manager, "game", "1.0").get());
        }
        state.PauseTiming();
        state.counters["settings_queries"] =
            static_cast<double>(f.manager->settings->app_settings_queries - before);
        holder.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AppGetTenThousandWhileHeld)->Iterations(5)->Unit(benchmark::kMicrosecond);

void BM_GetAppSettings(benchmark::State& state) {
    support::LogCapture quiet;
    Fixture f;
    const std::string id = state.range(0) == 0 ? "game" : "other";  // 1: through the fallback
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.manager->settings->get_app_settings(id));
    }
}
BENCHMARK(BM_GetAppSettings)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_GetAuthProvider(benchmark::State& state) {
    support::LogCapture quiet;
    Fixture f;
    const std::uint8_t type = state.range(0) == 0 ? 1 : 2;  // 1: through the fallback
    const std::string id = "game";
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.manager->settings->get_auth_provider(id, type));
    }
}
BENCHMARK(BM_GetAuthProvider)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
