#include <benchmark/benchmark.h>

#include <vector>

#include "serialization/crypto_context.hpp"

namespace {

using tavix::ser::CryptoContext;

// Cost of one typical message body on an encrypted connection: one cipher set-up per direction.
void BM_EncryptDecrypt200(benchmark::State& state) {
    CryptoContext server;
    CryptoContext client;
    auto client_public = client.public_key();
    auto server_public = server.public_key();
    if (!client_public || !server_public || !server.derive_key(*client_public) ||
        !client.derive_key(*server_public)) {
        state.SkipWithError("key exchange failed");
        return;
    }
    const std::vector<unsigned char> body(200, 0x42);
    for (auto _ : state) {
        auto encrypted = client.encrypt(body);
        auto decrypted = server.decrypt(*encrypted);
        benchmark::DoNotOptimize(decrypted);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_EncryptDecrypt200);

// Cost per connection of a first exchange: both sides seed, make a key pair and derive the key.
void BM_FullExchange(benchmark::State& state) {
    for (auto _ : state) {
        CryptoContext server;
        CryptoContext client;
        auto client_public = client.public_key();
        auto server_public = server.public_key();
        auto server_key = server.derive_key(*client_public);
        auto client_key = client.derive_key(*server_public);
        benchmark::DoNotOptimize(server_key);
        benchmark::DoNotOptimize(client_key);
    }
}
BENCHMARK(BM_FullExchange)->Unit(benchmark::kMicrosecond);

// Cost of the server side alone on a codec that already has its key pair: one exponentiation.
void BM_ServerDeriveOnly(benchmark::State& state) {
    CryptoContext server;
    CryptoContext client;
    auto client_public = client.public_key();
    if (!client_public || !server.public_key()) {
        state.SkipWithError("key pair failed");
        return;
    }
    for (auto _ : state) {
        auto derived = server.derive_key(*client_public);
        benchmark::DoNotOptimize(derived);
    }
}
BENCHMARK(BM_ServerDeriveOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
