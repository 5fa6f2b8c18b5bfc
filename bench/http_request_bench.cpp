// The admin API parses every request it serves; these show the cost of one typical request.
#include <benchmark/benchmark.h>

#include <limits>
#include <string_view>

#include "serialization/http_request.hpp"
#include "serialization/string_utils.hpp"

namespace {

// Ends in an empty line with no body, so a parse covers the request line and seven headers.
constexpr std::string_view admin_request =
    "GET /apps/my-app/1.0/lobbies?type=0&limit=50&offset=0 HTTP/1.1\r\n"
    "Host: 127.0.0.1:5088\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: application/json, text/plain, */*\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Connection: keep-alive\r\n"
    "Referer: http://127.0.0.1:5088/\r\n"
    "\r\n";

// Content-Length has to match the body byte for byte when the JSON is edited: 34 for the first
// entry with its bracket and comma, 39 for the second with its comma, 17 for the last with its
// bracket, 90 in all.
constexpr std::string_view batch_request =
    "POST /batch HTTP/1.1\r\n"
    "Host: 127.0.0.1:5088\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 90\r\n"
    "\r\n"
    "[{\"method\":\"GET\",\"path\":\"/stats\"},{\"method\":\"GET\",\"path\":\"/connections\"},"
    "{\"path\":\"/apps\"}]";

void BM_ParseAdminGet(benchmark::State& state) {
    for (auto _ : state) {
        auto request = tavix::ser::parse_http_request(admin_request);
        // Makes the result count as used, so the optimizer cannot drop the parse being timed.
        benchmark::DoNotOptimize(request);
    }
    // Total over all iterations, which the library divides by time into bytes per second; size()
    // leaves out the literal's terminating null.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * admin_request.size()));
}
BENCHMARK(BM_ParseAdminGet);

void BM_ParseBatchPost(benchmark::State& state) {
    for (auto _ : state) {
        auto request = tavix::ser::parse_http_request(batch_request);
        benchmark::DoNotOptimize(request);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch_request.size()));
}
BENCHMARK(BM_ParseBatchPost);

// The router splits every path at '/'.
void BM_SplitRoutePath(benchmark::State& state) {
    constexpr std::string_view path = "/apps/my-app/1.0/lobbies/default/0/games";
    // No byte count is set after this loop, so the result is time per split of a path with seven
    // slashes.
    for (auto _ : state) {
        auto parts = tavix::ser::split_string(path, '/', std::numeric_limits<std::size_t>::max());
        benchmark::DoNotOptimize(parts);
    }
}
BENCHMARK(BM_SplitRoutePath);

}  // namespace
