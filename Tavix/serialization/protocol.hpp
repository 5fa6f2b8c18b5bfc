#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "serialization/byte_reader.hpp"
#include "serialization/crypto_context.hpp"
#include "serialization/error.hpp"
#include "serialization/message.hpp"
#include "serialization/value.hpp"

namespace tavix::ser {

// The codec of one connection (or, for the process links, of all of them): messages and single Values
// to bytes and back, plus the connection's key exchange and payload cipher.
//
// Client frames are: 0xF3, then the message kind in the low seven bits with the encrypted flag in bit 7,
// then the payload. The payload is the kind's body, or that body through encrypt_payload when the flag is
// set; the two header bytes are never encrypted.
class IProtocol {
  public:
    IProtocol() = default;
    virtual ~IProtocol() = default;
    IProtocol(const IProtocol&) = delete;
    IProtocol& operator=(const IProtocol&) = delete;

    // 0 BinaryV18, 1 BinaryV16, 2 IPCBinary: callers index caches of encoded bytes by it.
    virtual uint16_t protocol_type() const = 0;
    virtual Result<std::vector<unsigned char>> serialize_message(const Message& message) const = 0;
    virtual Result<Message> deserialize_message(std::span<const unsigned char> frame) const = 0;
    virtual Result<void> serialize_value(std::vector<unsigned char>& out, const Value& value,
                                         int depth) const = 0;
    virtual Result<Value> deserialize_value(ByteReader& reader, int depth) const = 0;

    // Client side: the request frame carrying the own public value.
    virtual Result<std::vector<unsigned char>> make_key_exchange_request();
    // Client side: derives the key from the server's answer.
    virtual Result<void> handle_key_exchange_response(const InternalOperationResponseMessage& response);
    // Server side: every failure becomes a return code of the answer, so the result always has a value.
    virtual Result<InternalOperationResponseMessage> handle_key_exchange_request(
        const InternalOperationRequestMessage& request);

    // The bytes to place after a client frame's header.
    Result<std::vector<unsigned char>> encrypt_payload(uint8_t kind, bool encrypted,
                                                       std::span<const unsigned char> body) const;
    // The body to parse from the bytes after a client frame's header. The kind is not range-checked here,
    // so an encrypted frame of an unknown kind reports the cipher's outcome.
    Result<std::vector<unsigned char>> decrypt_payload(uint8_t kind, bool encrypted,
                                                       std::span<const unsigned char> payload) const;
    bool has_shared_key() const { return crypto_.key_derived(); }
    // Whether an exchange is under way (its library state exists); false for a fresh codec.
    bool has_crypto_state() const { return crypto_.has_state(); }
    // Forgets the key and any exchange under way, as a newly built codec of the same kind would be.
    void reset_crypto() { crypto_.reset(); }

  protected:
    // The codec's one piece of state; empty (a few bytes) until the first exchange, wiped with the codec.
    CryptoContext crypto_;
};

// The codec for a client's protocol version, or none; the caller treats none as a protocol mismatch.
std::unique_ptr<IProtocol> make_protocol(uint8_t protocol_major, uint8_t protocol_minor);
// The `protocol_type` of the codec make_protocol would return, without building one; none likewise.
std::optional<uint16_t> protocol_type_of(uint8_t protocol_major, uint8_t protocol_minor);

}  // namespace tavix::ser
