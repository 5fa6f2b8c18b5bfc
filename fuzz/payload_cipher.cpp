// Feeds untrusted bytes to the two crypto steps a client can reach: the peer public value of a key
// exchange and the payload of an encrypted frame.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "serialization/crypto_context.hpp"

namespace {

using tavix::ser::CryptoContext;

// Seeding and the key pair are costly, so each context serves every input. Peer values go to their own
// context, since a successful derivation replaces the key the decryption inputs are run against.
CryptoContext make_keyed_context() {
    CryptoContext made;
    const unsigned char generator_value[] = {0x16};
    if (!made.public_key() || !made.derive_key(generator_value)) {
        std::abort();
    }
    return made;
}

CryptoContext& exchange_context() {
    static CryptoContext context = make_keyed_context();
    return context;
}

CryptoContext& cipher_context() {
    static CryptoContext context = make_keyed_context();
    return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::span<const unsigned char> input(data + 1, size - 1);
    if (data[0] == 0) {
        // A rejected peer value must leave the key in force.
        CryptoContext& context = exchange_context();
        std::array<unsigned char, CryptoContext::key_size> saved{};
        std::copy(context.key().begin(), context.key().end(), saved.begin());
        if (!context.derive_key(input)) {
            if (!context.key_derived() || !std::equal(saved.begin(), saved.end(), context.key().begin())) {
                std::abort();
            }
        }
        return 0;
    }
    CryptoContext& context = cipher_context();
    auto plain = context.decrypt(input);
    if (plain) {
        // With a fixed key and IV the cipher is a bijection: a valid ciphertext re-encrypts to itself.
        auto again = context.encrypt(*plain);
        if (!again || !std::equal(again->begin(), again->end(), input.begin(), input.end())) {
            std::abort();
        }
    }
    return 0;
}
