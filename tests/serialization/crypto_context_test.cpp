#include "serialization/crypto_context.hpp"

#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>

#include <string>
#include <vector>

#include "support/hex_bytes.hpp"
#include "support/oakley_prime.hpp"

namespace {

using tavix::ser::CryptoContext;
using tavix::ser::Error;
using tavix::test::from_hex;
using tavix::test::minus_small;
using tavix::test::oakley1_prime;
using tavix::test::to_hex;
using Bytes = std::vector<unsigned char>;

Bytes to_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes sha256(const Bytes& input) {
    Bytes digest(32);
    EXPECT_EQ(mbedtls_sha256_ret(input.data(), input.size(), digest.data(), 0), 0);
    return digest;
}

// An AES-256-CBC reference built from the bare block cipher, independent of the cipher layer the
// context uses; it is itself pinned to the NIST vectors below.
Bytes reference_cbc_encrypt(const Bytes& key, Bytes iv, const Bytes& blocks) {
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    EXPECT_EQ(mbedtls_aes_setkey_enc(&aes, key.data(), 256), 0);
    Bytes out;
    for (size_t offset = 0; offset + 16 <= blocks.size(); offset += 16) {
        unsigned char block[16];
        for (size_t i = 0; i < 16; ++i) {
            block[i] = blocks[offset + i] ^ iv[i];
        }
        unsigned char encrypted[16];
        EXPECT_EQ(mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, block, encrypted), 0);
        out.insert(out.end(), encrypted, encrypted + 16);
        iv.assign(encrypted, encrypted + 16);
    }
    mbedtls_aes_free(&aes);
    return out;
}

Bytes reference_payload_encrypt(const Bytes& key, Bytes body) {
    const size_t pad = 16 - body.size() % 16;
    body.insert(body.end(), pad, static_cast<unsigned char>(pad));
    return reference_cbc_encrypt(key, Bytes(16, 0), body);
}

Bytes key_of(const CryptoContext& context) {
    return Bytes(context.key().begin(), context.key().end());
}

// Runs a full exchange between two fresh contexts.
void exchange(CryptoContext& server, CryptoContext& client) {
    auto client_public = client.public_key();
    ASSERT_TRUE(client_public) << client_public.error().message;
    auto server_public = server.public_key();
    ASSERT_TRUE(server_public) << server_public.error().message;
    ASSERT_TRUE(server.derive_key(*client_public));
    ASSERT_TRUE(client.derive_key(*server_public));
}

// Guards against a wrong hash variant (SHA-224) or call mode in the key derivation.
TEST(CryptoNistVectors, Sha256ShortMessages) {
    struct Case {
        Bytes message;
        const char* digest;
    };
    const Case cases[] = {
        {Bytes{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {from_hex("d3"), "28969cdfa74a12c82f3bad960b0b000aca2ac329deea5c2328ebc6f2ba9802c1"},
        {from_hex("11af"), "5ca7133fa735326081558ac312c620eeca9970d1e70a4b95533d956f072d1f98"},
        {to_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {to_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_hex(sha256(c.message)), c.digest) << to_hex(c.message);
    }
}

// Pins the reference CBC to the published AES-256 vectors (zero-IV CAVP known-answer tests and the
// four-block CBC example), so the context cannot pass by agreeing with a wrong reference.
TEST(CryptoNistVectors, Aes256CbcReference) {
    struct Case {
        const char* name;
        const char* key;
        const char* iv;
        const char* plain;
        const char* cipher;
    };
    const char* zero_key = "0000000000000000000000000000000000000000000000000000000000000000";
    const char* zero_block = "00000000000000000000000000000000";
    const Case cases[] = {
        {"zero key, zero block", zero_key, zero_block, zero_block, "dc95c078a2408989ad48a21492842087"},
        {"VarKey count 0", "8000000000000000000000000000000000000000000000000000000000000000", zero_block,
         zero_block, "e35a6dcb19b201a01ebcfa8aa22b5759"},
        {"VarTxt count 0", zero_key, zero_block, "80000000000000000000000000000000",
         "ddc6bf790c15760d8d9aeb6f9a75fd4e"},
        {"CBC-AES256 four blocks", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
         "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(to_hex(reference_cbc_encrypt(from_hex(c.key), from_hex(c.iv), from_hex(c.plain))),
                  to_hex(from_hex(c.cipher)))
            << c.name;
    }
}

// A client value of 22 is the generator to the power 1, so the shared secret equals the server's public
// value: the key must be SHA-256 of exactly those bytes, and the cipher must match the reference
// AES-256-CBC with PKCS7 and a zero IV. Guards against a wrong generator, hash input, mode, key size or IV.
TEST(CryptoContext, KeyAndCipherMatchIndependentReference) {
    CryptoContext server;
    auto server_public = server.public_key();
    ASSERT_TRUE(server_public);
    ASSERT_TRUE(server.derive_key(from_hex("16")));
    EXPECT_EQ(to_hex(key_of(server)), to_hex(sha256(*server_public)));

    for (size_t length : {0u, 1u, 15u, 16u, 17u, 200u}) {
        Bytes body(length);
        for (size_t i = 0; i < length; ++i) {
            body[i] = static_cast<unsigned char>(i * 7 + 3);
        }
        auto encrypted = server.encrypt(body);
        ASSERT_TRUE(encrypted);
        EXPECT_EQ(to_hex(*encrypted), to_hex(reference_payload_encrypt(key_of(server), body))) << length;
    }
}

// The prime must be exactly the published one: the library accepts peer values in [2, P-2] only.
TEST(CryptoContext, PeerRangeMatchesPublishedPrime) {
    CryptoContext server;
    ASSERT_TRUE(server.public_key());
    EXPECT_TRUE(server.derive_key(minus_small(oakley1_prime, 2)));
    EXPECT_TRUE(server.derive_key(from_hex("02")));
    EXPECT_FALSE(server.derive_key(minus_small(oakley1_prime, 1)));
}

TEST(CryptoContext, FullExchangeAgreesOnKey) {
    CryptoContext server;
    CryptoContext client;
    EXPECT_FALSE(server.key_derived());
    exchange(server, client);
    EXPECT_TRUE(server.key_derived());
    EXPECT_TRUE(client.key_derived());
    EXPECT_EQ(to_hex(key_of(server)), to_hex(key_of(client)));
    EXPECT_TRUE(server.rng_seeded());
    // The exchange's state (own secret exponent included) is gone once the key is derived.
    EXPECT_FALSE(server.dh_ready());
    EXPECT_FALSE(server.has_state());
    EXPECT_FALSE(client.has_state());
    EXPECT_EQ(server.last_error(), "");

    // Public values travel as minimal big-endian integers of at most the modulus size.
    auto server_public = server.public_key();
    ASSERT_TRUE(server_public);
    EXPECT_LE(server_public->size(), 96u);
    EXPECT_NE(server_public->front(), 0);
}

// The key pair lives only until its key is derived: a second exchange makes a new one, agrees on a
// new key, and the first key stays in force until then.
TEST(CryptoContext, SecondExchangeMakesNewKeyPairAndReplacesKey) {
    CryptoContext server;
    CryptoContext first_client;
    CryptoContext second_client;
    ASSERT_TRUE(server.public_key());
    const Bytes first_public = *server.public_key();
    const Bytes first_client_public = *first_client.public_key();
    ASSERT_TRUE(first_client.derive_key(first_public));
    ASSERT_TRUE(server.derive_key(first_client_public));
    const Bytes first_key = key_of(server);
    EXPECT_EQ(to_hex(first_key), to_hex(key_of(first_client)));

    const Bytes second_public = *server.public_key();
    EXPECT_NE(to_hex(second_public), to_hex(first_public));
    EXPECT_TRUE(server.has_state());
    EXPECT_EQ(to_hex(key_of(server)), to_hex(first_key));
    const Bytes second_client_public = *second_client.public_key();
    ASSERT_TRUE(second_client.derive_key(second_public));
    ASSERT_TRUE(server.derive_key(second_client_public));
    EXPECT_EQ(to_hex(key_of(server)), to_hex(key_of(second_client)));
    EXPECT_NE(to_hex(key_of(server)), to_hex(first_key));
}

// A context that never exchanges keys (most connections) holds no library state at all; reset
// returns a used one to that.
TEST(CryptoContext, StateExistsOnlyDuringAnExchange) {
    CryptoContext context;
    EXPECT_FALSE(context.has_state());
    EXPECT_FALSE(context.encrypt(Bytes{1}));
    EXPECT_FALSE(context.has_state());
    ASSERT_TRUE(context.public_key());
    EXPECT_TRUE(context.has_state());
    EXPECT_TRUE(context.dh_ready());

    CryptoContext client;
    exchange(context, client);
    EXPECT_FALSE(context.has_state());
    EXPECT_TRUE(context.key_derived());

    context.reset();
    EXPECT_FALSE(context.key_derived());
    EXPECT_FALSE(context.rng_seeded());
    EXPECT_FALSE(context.has_state());
    EXPECT_EQ(context.encrypt(Bytes{1}).error().code, 8);
    // Still usable after the reset: a new exchange works.
    CryptoContext other;
    exchange(context, other);
    EXPECT_EQ(to_hex(key_of(context)), to_hex(key_of(other)));
}

TEST(CryptoContext, RoundTripAndCiphertextLength) {
    CryptoContext server;
    CryptoContext client;
    exchange(server, client);
    for (size_t length : {0u, 1u, 15u, 16u, 17u, 1000u}) {
        Bytes body(length);
        for (size_t i = 0; i < length; ++i) {
            body[i] = static_cast<unsigned char>(i ^ 0x5A);
        }
        auto encrypted = client.encrypt(body);
        ASSERT_TRUE(encrypted) << length;
        EXPECT_EQ(encrypted->size(), 16 * (length / 16 + 1)) << length;
        auto decrypted = server.decrypt(*encrypted);
        ASSERT_TRUE(decrypted) << length;
        EXPECT_EQ(*decrypted, body) << length;
    }
}

// A truncated or corrupted ciphertext must come back as the cipher's Error, never as data or a crash,
// and must not disturb the key.
TEST(CryptoContext, BadCiphertextIsAnErrorAndKeepsKey) {
    CryptoContext server;
    CryptoContext client;
    exchange(server, client);
    const Bytes key = key_of(server);
    const Bytes good = *client.encrypt(Bytes(16, 0xAB));  // second block is pure padding
    ASSERT_EQ(good.size(), 32u);

    const std::string full_block =
        "Decrypt finish failed (possible bad key or corrupt data): "
        "CIPHER - Decryption of block requires a full block (ret=-25216)";
    const std::string bad_padding =
        "Decrypt finish failed (possible bad key or corrupt data): "
        "CIPHER - Input data contains invalid padding and is rejected (ret=-25088)";
    // Flipping a byte of the first block flips the same byte of the padding block after it.
    auto flip_padding = [&](unsigned char delta) {
        Bytes bytes = good;
        bytes[15] ^= delta;
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes input;
        std::string text;
    };
    const Case cases[] = {
        {"empty", Bytes{}, full_block},
        {"15 bytes", Bytes(15, 0x11), full_block},
        {"one byte short", Bytes(good.begin(), good.end() - 1), full_block},
        {"one byte long",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }(),
         full_block},
        {"padding byte zero", flip_padding(0x10), bad_padding},
        {"padding byte above block", flip_padding(0x01), bad_padding},
    };
    for (const Case& c : cases) {
        auto result = server.decrypt(c.input);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), (Error{9, c.text})) << c.name;
    }
    EXPECT_TRUE(server.key_derived());
    EXPECT_EQ(to_hex(key_of(server)), to_hex(key));
    EXPECT_TRUE(server.decrypt(good));
}

TEST(CryptoContext, NoKeyRefusesCipher) {
    CryptoContext context;
    EXPECT_EQ(context.encrypt(Bytes{1, 2}).error(),
              (Error{8, "Encryption disabled: Shared key not derived"}));
    EXPECT_EQ(context.decrypt(Bytes(16)).error(), (Error{8, "Decryption disabled: Shared key not derived"}));
    // derive_key never seeds on its own: a context without its own key pair cannot derive.
    EXPECT_EQ(context.derive_key(from_hex("16")).error(), (Error{8, "RNG not ready"}));
    EXPECT_FALSE(context.rng_seeded());
}

TEST(CryptoContext, MovedFromContextIsUninitialized) {
    CryptoContext source;
    CryptoContext client;
    exchange(source, client);
    CryptoContext target(std::move(source));
    EXPECT_TRUE(target.key_derived());
    EXPECT_EQ(to_hex(key_of(target)), to_hex(key_of(client)));

    const Error uninitialized{8, "Crypto context uninitialized"};
    EXPECT_FALSE(source.key_derived());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(source.seed_rng().error(), uninitialized);
    EXPECT_EQ(source.init_dh().error(), uninitialized);
    EXPECT_EQ(source.public_key().error(), uninitialized);
    EXPECT_EQ(source.derive_key(from_hex("16")).error(), uninitialized);
    EXPECT_EQ(source.encrypt(Bytes{}).error().code, 8);
}

// Peer values the library refuses are reported with its description and code, and a failed derivation
// leaves the key already in force.
TEST(CryptoContext, BadPeerValuesKeepPreviousKey) {
    CryptoContext server;
    CryptoContext client;
    exchange(server, client);
    const Bytes key = key_of(server);

    const std::string read_failed = "Failed to read peer public key: DHM - Bad input parameters (ret=-12416)";
    const std::string calc_failed =
        "Failed to calculate shared secret: DHM - Bad input parameters (ret=-12416)";
    struct Case {
        const char* name;
        Bytes peer;
        std::string text;
    };
    const Case cases[] = {
        {"empty", Bytes{}, "Peer public key is empty"},
        {"97 bytes", Bytes(97, 0x01), read_failed},
        {"zero", from_hex("00"), calc_failed},
        {"one", from_hex("01"), calc_failed},
        {"P - 1", minus_small(oakley1_prime, 1), calc_failed},
        {"P", oakley1_prime, calc_failed},
        {"all ones", Bytes(96, 0xFF), calc_failed},
    };
    for (const Case& c : cases) {
        auto result = server.derive_key(c.peer);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), (Error{12, c.text})) << c.name;
        EXPECT_TRUE(server.key_derived()) << c.name;
        EXPECT_EQ(to_hex(key_of(server)), to_hex(key)) << c.name;
    }
}

TEST(CryptoContext, FormatErrorLayout) {
    EXPECT_EQ(CryptoContext::format_error("Failed to read peer public key", -12416),
              "Failed to read peer public key: DHM - Bad input parameters (ret=-12416)");
}

}  // namespace
