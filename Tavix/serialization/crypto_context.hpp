#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "serialization/error.hpp"

namespace tavix::ser {

// The library state of one exchange (the Diffie-Hellman context) lives in its own record so that the
// mbedtls headers stay out of every codec user. The entropy collector and the CTR-DRBG are not in it:
// one pair serves the whole thread (the server is single-threaded), seeded once, because setting up
// the entropy collector alone costs a third of a millisecond and 38 KB.
struct CryptoState;

// Key agreement and payload cipher of one client connection.
//
// The exchange is finite-field Diffie-Hellman over the 768-bit Oakley group 1 prime with generator 22;
// the key is SHA-256 of the shared secret; bodies are AES-256-CBC with PKCS7 padding and an all-zero IV,
// without a MAC. Group, IV and the missing MAC are fixed by what clients speak: this obfuscates payloads,
// it does not authenticate them.
//
// Everything costly is built lazily: a context that never exchanges keys holds only the bytes of this
// object. The state record appears with the first key pair and goes as soon as the key is derived, so
// an established connection keeps just its key; a later exchange makes a new key pair.
class CryptoContext {
  public:
    static constexpr size_t key_size = 32;
    static constexpr size_t block_size = 16;

    CryptoContext();
    ~CryptoContext();

    // A moved-from context has no state record and refuses every step with "Crypto context uninitialized".
    CryptoContext(CryptoContext&& other) noexcept;
    CryptoContext& operator=(CryptoContext&& other) noexcept;
    CryptoContext(const CryptoContext&) = delete;
    CryptoContext& operator=(const CryptoContext&) = delete;

    Result<void> seed_rng();
    Result<void> init_dh();
    Result<std::vector<unsigned char>> public_key();
    Result<void> derive_key(std::span<const unsigned char> peer_public);

    Result<std::vector<unsigned char>> encrypt(std::span<const unsigned char> plain) const;
    Result<std::vector<unsigned char>> decrypt(std::span<const unsigned char> cipher_text) const;

    bool key_derived() const { return key_derived_; }
    // Only meaningful while key_derived() is true. Never log it.
    std::span<const unsigned char, key_size> key() const { return key_; }

    // This context has had the shared generator seeded for it.
    bool rng_seeded() const { return rng_seeded_; }
    bool dh_ready() const;
    // Text of the last failed seeding, "" when seeding succeeded or was never tried.
    const std::string& last_error() const;
    // Whether the library state record exists (between making a key pair and deriving the key).
    bool has_state() const { return state_ != nullptr; }
    // Back to a fresh context: key and exchange state wiped and released.
    void reset();

    // "<text>: <library description> (ret=<code>)".
    static std::string format_error(std::string_view text, int library_code);

    // Modular exponentiations run by every context of the process so far (key pairs and shared
    // secrets): the cost a client can make the server pay.
    static std::uint64_t exponentiations();

  private:
    enum class Direction { encrypt, decrypt };

    Result<std::vector<unsigned char>> cipher(Direction direction,
                                              std::span<const unsigned char> input) const;
    void wipe_key();
    Result<void> check_usable() const;

    std::array<unsigned char, key_size> key_{};
    bool key_derived_ = false;
    bool rng_seeded_ = false;
    // False only in a moved-from context.
    bool usable_ = true;
    std::unique_ptr<CryptoState> state_;
};

}  // namespace tavix::ser
