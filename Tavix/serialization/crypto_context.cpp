/*
 * Runs the Diffie-Hellman exchange of a connection, turns the agreed secret into an AES key and
 * encrypts or decrypts message bodies with it. A usual exchange goes from public_key, which seeds
 * the generator and makes the key pair on demand, to derive_key, which needs that seeding done,
 * and then to encrypt and decrypt, which share the cipher method. The random generator is shared
 * by the contexts of a thread, while each context holds its own key and, during an exchange, a
 * CryptoState. Library failures come back as error results with the library's description, and a
 * successful derive_key releases the exchange state.
 */
#include "serialization/crypto_context.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include <fmt/format.h>
#include <mbedtls/cipher.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/dhm.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

namespace tavix::ser {

namespace {

// The 768-bit MODP prime of the first Oakley group, big-endian.
constexpr unsigned char dh_prime[96] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x3A, 0x36, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// Clients use 22, not the group's published generator 2.
constexpr int dh_generator = 22;

// Passed without its terminator: exactly 13 bytes.
constexpr char drbg_personalisation[] = "tavix-dh-seed";
// sizeof counts the terminating zero, so 14 - 1 = 13 bytes reach the seeding call.
static_assert(sizeof(drbg_personalisation) - 1 == 13);

// Encryption and decryption must both start from these bytes, because the cipher output carries no
// IV of its own.
constexpr unsigned char zero_iv[CryptoContext::block_size] = {};

// Frees a big number on every return path. The init in the constructor has to come first, since
// the library may only free or fill an initialised number.
struct MpiGuard {
    mbedtls_mpi value;
    MpiGuard() { mbedtls_mpi_init(&value); }
    ~MpiGuard() { mbedtls_mpi_free(&value); }
    MpiGuard(const MpiGuard&) = delete;
    MpiGuard& operator=(const MpiGuard&) = delete;
};

// Wipes a buffer of secret bytes on every path out of a scope.
struct WipeGuard {
    // Borrowed, not owned: the buffer must be declared before its guard, so that the guard is
    // destroyed first, and must not be reallocated while the guard lives.
    unsigned char* data;
    size_t size;
    ~WipeGuard() { mbedtls_platform_zeroize(data, size); }
};

// The entropy collector and the generator drawn from it. One per thread: the server is
// single-threaded, so this is one per process there, and a test that runs codecs on two threads
// cannot race on it.
struct SharedRandom {
    // Once seeded, the generator keeps a pointer to this collector for later reseeding. The
    // collector therefore has to stay at the same address and outlive the generator, which is why
    // this type cannot be copied and frees the generator first.
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context ctr_drbg;
    bool seeded = false;

    SharedRandom() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&ctr_drbg);
    }
    ~SharedRandom() {
        mbedtls_ctr_drbg_free(&ctr_drbg);
        mbedtls_entropy_free(&entropy);
    }
    SharedRandom(const SharedRandom&) = delete;
    SharedRandom& operator=(const SharedRandom&) = delete;

    // 0 once seeded; the library's code of a failed seeding otherwise.
    int seed() {
        // A generator that is already seeded must not be seeded again without being freed, so
        // later callers on the thread leave here at no cost.
        if (seeded) {
            return 0;
        }
        const int ret = mbedtls_ctr_drbg_seed(&ctr_drbg, mbedtls_entropy_func, &entropy,
                                              reinterpret_cast<const unsigned char*>(drbg_personalisation),
                                              sizeof(drbg_personalisation) - 1);
        if (ret != 0) {
            // Start the next attempt from a clean generator rather than a half-seeded one.
            mbedtls_ctr_drbg_free(&ctr_drbg);
            mbedtls_ctr_drbg_init(&ctr_drbg);
            return ret;
        }
        seeded = true;
        return 0;
    }
};

// Built on first use only: a process that never exchanges keys never sets up the entropy source.
SharedRandom& shared_random() {
    thread_local SharedRandom random;
    return random;
}

// Atomic because contexts on different threads add to it. Relaxed order is enough, as no other
// data depends on the count.
std::atomic<std::uint64_t> exponentiation_count{0};

}  // namespace

std::uint64_t CryptoContext::exponentiations() {
    return exponentiation_count.load(std::memory_order_relaxed);
}

// Exists from the first key pair, or from a failed seeding that needs a place for its text, until
// derive_key succeeds or the context is reset. dh_ready turns true only after the whole key pair
// is made, so a half-built context is never reused.
struct CryptoState {
    mbedtls_dhm_context dhm;
    bool dh_ready = false;
    std::string last_error;

    CryptoState() { mbedtls_dhm_init(&dhm); }
    // The library wipes every number it frees: own secret exponent, shared secret and the rest.
    ~CryptoState() { mbedtls_dhm_free(&dhm); }
    CryptoState(const CryptoState&) = delete;
    CryptoState& operator=(const CryptoState&) = delete;
};

CryptoContext::CryptoContext() = default;

CryptoContext::~CryptoContext() {
    wipe_key();
}

// Copying the key array leaves the bytes in the source, so the source is wiped explicitly. The
// state pointer needs no such step, because moving it leaves null behind.
CryptoContext::CryptoContext(CryptoContext&& other) noexcept
    : key_(other.key_),
      key_derived_(other.key_derived_),
      rng_seeded_(other.rng_seeded_),
      usable_(other.usable_),
      state_(std::move(other.state_)) {
    other.wipe_key();
    other.rng_seeded_ = false;
    other.usable_ = false;
}

CryptoContext& CryptoContext::operator=(CryptoContext&& other) noexcept {
    // Without this test a self-move would wipe the context's own key before copying it.
    if (this != &other) {
        wipe_key();
        key_ = other.key_;
        key_derived_ = other.key_derived_;
        rng_seeded_ = other.rng_seeded_;
        usable_ = other.usable_;
        // Releases the state this context held before, and its destructor frees the numbers of an
        // unfinished exchange.
        state_ = std::move(other.state_);
        other.wipe_key();
        other.rng_seeded_ = false;
        other.usable_ = false;
    }
    return *this;
}

// Zeroes through the library call because a plain memset on memory that is about to die may be
// optimised away.
void CryptoContext::wipe_key() {
    mbedtls_platform_zeroize(key_.data(), key_.size());
    key_derived_ = false;
}

void CryptoContext::reset() {
    wipe_key();
    state_.reset();
    rng_seeded_ = false;
    // Makes a moved-from context usable again; apart from assigning a usable context to it, this
    // is the way back.
    usable_ = true;
}

Result<void> CryptoContext::check_usable() const {
    if (!usable_) {
        return make_error(error_code::crypto_not_ready, "Crypto context uninitialized");
    }
    return {};
}

bool CryptoContext::dh_ready() const {
    return state_ && state_->dh_ready;
}

// The reference points into the state record when there is one, so copy the text before calling
// derive_key or reset, which can release the record. The static empty string serves contexts
// without a record.
const std::string& CryptoContext::last_error() const {
    static const std::string none;
    return state_ ? state_->last_error : none;
}

std::string CryptoContext::format_error(std::string_view text, int library_code) {
    char description[256] = {};
    mbedtls_strerror(library_code, description, sizeof(description));
    return fmt::format("{}: {} (ret={})", text, description, library_code);
}

// The flag belongs to this context and the generator to the thread: a second context on the same
// thread still passes through here, but the shared seed call then returns 0 at once.
Result<void> CryptoContext::seed_rng() {
    if (auto usable = check_usable(); !usable) {
        return usable;
    }
    if (rng_seeded_) {
        return {};
    }
    if (const int ret = shared_random().seed(); ret != 0) {
        rng_seeded_ = false;
        // The record may not exist this early, so it is created just to keep the error text.
        // init_dh later reuses it for the key pair.
        if (!state_) {
            state_ = std::make_unique<CryptoState>();
        }
        state_->last_error = format_error("RNG seed failed", ret);
        return make_error(error_code::crypto_failed, state_->last_error);
    }
    rng_seeded_ = true;
    if (state_) {
        state_->last_error.clear();
    }
    return {};
}

// Calling this again while a pair is ready changes nothing, so the public value already handed out
// stays valid. After a failure dh_ready is still false, and the next call starts over.
Result<void> CryptoContext::init_dh() {
    if (auto usable = check_usable(); !usable) {
        return usable;
    }
    if (dh_ready()) {
        return {};
    }
    if (auto seeded = seed_rng(); !seeded) {
        return seeded;
    }
    if (!state_) {
        state_ = std::make_unique<CryptoState>();
    }
    mbedtls_dhm_context& dhm = state_->dhm;
    // An earlier attempt may have failed halfway, so the context is emptied before the group is
    // loaded again.
    mbedtls_dhm_free(&dhm);
    mbedtls_dhm_init(&dhm);

    MpiGuard prime;
    MpiGuard generator;
    if (int ret = mbedtls_mpi_read_binary(&prime.value, dh_prime, sizeof(dh_prime)); ret != 0) {
        return make_error(error_code::key_exchange_failed, format_error("Failed to load DH param P", ret));
    }
    if (int ret = mbedtls_mpi_lset(&generator.value, dh_generator); ret != 0) {
        return make_error(error_code::key_exchange_failed, format_error("Failed to load DH param G", ret));
    }
    // The library copies both numbers into the context, so the guards may free theirs on return.
    // It also sets dhm.len to the byte size of the prime, 96 here, which the steps below rely on.
    if (int ret = mbedtls_dhm_set_group(&dhm, &prime.value, &generator.value); ret != 0) {
        return make_error(error_code::key_exchange_failed, format_error("Failed to set DH group", ret));
    }
    // The exponent is requested with the modulus size, so the library draws it uniformly from [2, P-2].
    unsigned char scratch[sizeof(dh_prime)];
    const int exponent_size = static_cast<int>(dhm.len);
    // Counted before the call, so an attempt that fails is included too.
    exponentiation_count.fetch_add(1, std::memory_order_relaxed);
    if (int ret = mbedtls_dhm_make_public(&dhm, exponent_size, scratch, dhm.len, mbedtls_ctr_drbg_random,
                                          &shared_random().ctr_drbg);
        ret != 0) {
        return make_error(error_code::key_exchange_failed,
                          format_error("Failed to generate DH public key", ret));
    }
    state_->dh_ready = true;
    return {};
}

// Returns the same value on each call until derive_key succeeds; after that a call makes a new
// pair. Fetch and send the value before deriving, because the pair it belongs to is gone
// afterwards.
Result<std::vector<unsigned char>> CryptoContext::public_key() {
    if (auto ready = init_dh(); !ready) {
        return tl::unexpected(std::move(ready.error()));
    }
    MpiGuard own_public;
    if (int ret = mbedtls_mpi_copy(&own_public.value, &state_->dhm.GX); ret != 0) {
        return make_error(error_code::key_exchange_failed,
                          format_error("Failed to retrieve DH public value", ret));
    }
    // The minimal length, without leading zero bytes: a value whose top byte is zero comes out as
    // 95 bytes instead of 96. Readers must not assume a fixed length.
    const size_t size = mbedtls_mpi_size(&own_public.value);
    if (size == 0) {
        return make_error(error_code::key_exchange_failed, "DH public key size is invalid (0)");
    }
    std::vector<unsigned char> out(size);
    if (int ret = mbedtls_mpi_write_binary(&own_public.value, out.data(), out.size()); ret != 0) {
        return make_error(error_code::key_exchange_failed,
                          format_error("Failed to serialize DH public key", ret));
    }
    return out;
}

// The key is replaced only in the last steps, so a failure leaves an earlier key in force. It also
// keeps a finished key pair, so another peer value can be tried against the same public key.
Result<void> CryptoContext::derive_key(std::span<const unsigned char> peer_public) {
    if (auto usable = check_usable(); !usable) {
        return usable;
    }
    // Tested before init_dh, which would otherwise seed on its own: seed_rng, init_dh or
    // public_key must have succeeded on this context first.
    if (!rng_seeded_) {
        return make_error(error_code::crypto_not_ready, "RNG not ready");
    }
    if (peer_public.empty()) {
        return make_error(error_code::key_exchange_failed, "Peer public key is empty");
    }
    if (auto ready = init_dh(); !ready) {
        return ready;
    }
    mbedtls_dhm_context& dhm = state_->dhm;
    // Rejects a value longer than the modulus, here more than 96 bytes.
    if (int ret = mbedtls_dhm_read_public(&dhm, peer_public.data(), peer_public.size()); ret != 0) {
        return make_error(error_code::key_exchange_failed,
                          format_error("Failed to read peer public key", ret));
    }
    const size_t modulus_size = dhm.len;
    if (modulus_size == 0) {
        return make_error(error_code::key_exchange_failed, "DH modulus length is 0");
    }

    // The calculation refuses an output buffer smaller than the modulus, so the full size is
    // reserved even when the secret turns out shorter.
    std::vector<unsigned char> secret(modulus_size, 0);
    WipeGuard wipe_secret{secret.data(), secret.size()};
    size_t secret_size = 0;
    exponentiation_count.fetch_add(1, std::memory_order_relaxed);
    const int calc_ret = mbedtls_dhm_calc_secret(&dhm, secret.data(), secret.size(), &secret_size,
                                                 mbedtls_ctr_drbg_random, &shared_random().ctr_drbg);
    // The library keeps its own copy of the secret; it is recomputed on every exchange, so drop it now.
    mbedtls_mpi_free(&dhm.K);
    mbedtls_mpi_init(&dhm.K);
    if (calc_ret != 0) {
        return make_error(error_code::key_exchange_failed,
                          format_error("Failed to calculate shared secret", calc_ret));
    }
    // Also protects the hashing below, where last - 1 is a valid position only if there is at
    // least one byte.
    if (secret_size == 0 || secret_size > secret.size()) {
        return make_error(error_code::key_exchange_failed, "Calculated secret length is invalid");
    }

    // Hash the secret as a minimal big-endian integer; zero is the single byte 0x00.
    const unsigned char* first = secret.data();
    const unsigned char* last = secret.data() + secret_size;
    // Skips leading zeros so that both sides hash the same bytes whether or not the secret is
    // padded: 00 00 5A 01 is hashed as 5A 01.
    const unsigned char* significant = std::find_if(first, last, [](unsigned char b) { return b != 0; });
    if (significant == last) {
        significant = last - 1;
    }
    std::array<unsigned char, key_size> digest{};
    WipeGuard wipe_digest{digest.data(), digest.size()};
    // The final 0 selects SHA-256 rather than SHA-224, giving the 32 bytes that key_size expects.
    if (int ret = mbedtls_sha256_ret(significant, static_cast<size_t>(last - significant), digest.data(), 0);
        ret != 0) {
        return make_error(error_code::crypto_failed, format_error("KDF (SHA256) failed", ret));
    }
    std::memcpy(key_.data(), digest.data(), key_size);
    key_derived_ = true;
    // The exchange is over: its state (own secret exponent included) is wiped and released, and a
    // later exchange starts from a new key pair.
    state_.reset();
    return {};
}

Result<std::vector<unsigned char>> CryptoContext::encrypt(std::span<const unsigned char> plain) const {
    // A moved-from or reset context stops here too, because wipe_key clears this flag.
    if (!key_derived_) {
        return make_error(error_code::crypto_not_ready, "Encryption disabled: Shared key not derived");
    }
    return cipher(Direction::encrypt, plain);
}

Result<std::vector<unsigned char>> CryptoContext::decrypt(std::span<const unsigned char> cipher_text) const {
    if (!key_derived_) {
        return make_error(error_code::crypto_not_ready, "Decryption disabled: Shared key not derived");
    }
    return cipher(Direction::decrypt, cipher_text);
}

// Builds a new library context for each call, so no chaining state passes from one message to the
// next and messages can be processed in any order.
Result<std::vector<unsigned char>> CryptoContext::cipher(Direction direction,
                                                         std::span<const unsigned char> input) const {
    const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_256_CBC);
    if (info == nullptr) {
        return make_error(error_code::crypto_failed, "MBEDTLS_CIPHER_AES_256_CBC algorithm unavailable");
    }
    struct CipherGuard {
        mbedtls_cipher_context_t ctx;
        CipherGuard() { mbedtls_cipher_init(&ctx); }
        ~CipherGuard() { mbedtls_cipher_free(&ctx); }
    } guard;
    mbedtls_cipher_context_t* ctx = &guard.ctx;
    const bool encrypting = direction == Direction::encrypt;

    if (int ret = mbedtls_cipher_setup(ctx, info); ret != 0) {
        return make_error(error_code::crypto_failed, format_error("Cipher setup failed", ret));
    }
    if (int ret = mbedtls_cipher_set_padding_mode(ctx, MBEDTLS_PADDING_PKCS7); ret != 0) {
        return make_error(error_code::crypto_failed, format_error("Failed to set padding mode", ret));
    }
    // The library takes the key length in bits: 32 * 8 = 256. The direction has to match, since
    // decryption uses a different key schedule.
    if (int ret = mbedtls_cipher_setkey(ctx, key_.data(), static_cast<int>(key_size * 8),
                                        encrypting ? MBEDTLS_ENCRYPT : MBEDTLS_DECRYPT);
        ret != 0) {
        return make_error(error_code::crypto_failed, format_error("Failed to set AES key", ret));
    }
    if (int ret = mbedtls_cipher_set_iv(ctx, zero_iv, sizeof(zero_iv)); ret != 0) {
        return make_error(error_code::crypto_failed, format_error("Failed to set IV", ret));
    }
    if (int ret = mbedtls_cipher_reset(ctx); ret != 0) {
        return make_error(error_code::crypto_failed, format_error("Cipher reset failed", ret));
    }

    std::vector<unsigned char> out;
    try {
        // PKCS7 adds 1 to 16 bytes, so one extra block is enough: 16 bytes of input become 32, 20
        // become 32, and empty input becomes 16. Decryption never needs more than its input, but
        // the library asks for this margin in both directions.
        out.resize(input.size() + block_size);
    } catch (const std::bad_alloc&) {
        return make_error(error_code::crypto_failed, "Failed to allocate buffer for encryption/decryption");
    }
    size_t update_size = 0;
    if (int ret = mbedtls_cipher_update(ctx, input.data(), input.size(), out.data(), &update_size);
        ret != 0) {
        return make_error(error_code::crypto_failed,
                          format_error(encrypting ? "Encrypt update failed" : "Decrypt update failed", ret));
    }
    size_t finish_size = 0;
    // Writes the last block behind what update produced. For 20 bytes of plain text update writes
    // 16 and finish 16. When decrypting, update holds back the final block so that finish can
    // strip the padding; input that is not a multiple of 16 or has malformed padding fails here.
    if (int ret = mbedtls_cipher_finish(ctx, out.data() + update_size, &finish_size); ret != 0) {
        return make_error(
            9, format_error(encrypting ? "Encrypt finish failed"
                                       : "Decrypt finish failed (possible bad key or corrupt data)",
                            ret));
    }
    // Cuts the buffer to the bytes really written, which drops the spare room and, after
    // decryption, the padding.
    out.resize(update_size + finish_size);
    return out;
}

}  // namespace tavix::ser
