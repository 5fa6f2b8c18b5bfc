#pragma once

// Everything that crosses a client connection or a process link is one Message: one of ten kinds
// plus the encrypted flag. The kind index is the kind byte of every wire format: never reorder.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "serialization/value.hpp"
#include "tavix/ref_variant.hpp"

namespace tavix::ser {

class Message;

// The defaults are what a client that names nothing sends: protocol 1.8 (BinaryV18).
struct InitMessage {
    uint8_t protocol_major = 1;
    uint8_t protocol_minor = 8;
    uint8_t init_b2 = 15;
    bool init_flag = false;
    uint8_t client_version_major = 4;
    uint8_t client_version_minor = 1;
    uint8_t client_version_revision = 6;
    uint8_t client_version_build = 8;
    std::string app_id;

    friend bool operator==(const InitMessage&, const InitMessage&) = default;
};

struct InitResponseMessage {
    friend bool operator==(const InitResponseMessage&, const InitResponseMessage&) = default;
};

struct DisconnectMessage {
    int16_t code = 0;
    std::optional<std::string> message;
    Dictionary parameters;

    friend bool operator==(const DisconnectMessage&, const DisconnectMessage&) = default;
};

struct InternalOperationRequestMessage {
    uint8_t opcode = 0;
    Dictionary parameters;

    friend bool operator==(const InternalOperationRequestMessage&,
                           const InternalOperationRequestMessage&) = default;
};

struct InternalOperationResponseMessage {
    uint8_t opcode = 0;
    int16_t return_code = 0;
    std::optional<std::string> debug_message;
    Dictionary parameters;

    friend bool operator==(const InternalOperationResponseMessage&,
                           const InternalOperationResponseMessage&) = default;
};

struct GenericValueMessage {
    Value value;

    friend bool operator==(const GenericValueMessage&, const GenericValueMessage&) = default;
};

struct RawMessage {
    std::vector<unsigned char> data;

    friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

using MessageBase = ref_variant<Message,
                                InitMessage,                       // 0
                                InitResponseMessage,               // 1
                                OperationRequestMessage,           // 2
                                OperationResponseMessage,          // 3
                                EventMessage,                      // 4
                                DisconnectMessage,                 // 5
                                InternalOperationRequestMessage,   // 6
                                InternalOperationResponseMessage,  // 7
                                GenericValueMessage,               // 8
                                RawMessage>;                       // 9

class Message : public MessageBase {
  public:
    using MessageBase::MessageBase;
    using MessageBase::operator=;

    // The handlers build every response this way.
    OperationResponseMessage& emplace_operation_response(const OperationResponseMessage& response);

    // Takes value by the Value move rule: an owning Value moves its alternative in (pass it with
    // std::move), a referencing Value stays a reference to the same object.
    GenericValueMessage& emplace_generic_value(Value value);

    // Received: the body arrived encrypted. To send: asks the codec to encrypt the body.
    bool encrypted = false;
};

// Message kinds by name, for code that switches on Message::index().
namespace message_kind {
inline constexpr std::size_t init = 0;
inline constexpr std::size_t init_response = 1;
inline constexpr std::size_t operation_request = 2;
inline constexpr std::size_t operation_response = 3;
inline constexpr std::size_t event = 4;
inline constexpr std::size_t disconnect = 5;
inline constexpr std::size_t internal_operation_request = 6;
inline constexpr std::size_t internal_operation_response = 7;
inline constexpr std::size_t generic_value = 8;
inline constexpr std::size_t raw = 9;
inline constexpr std::size_t count = 10;
}  // namespace message_kind

static_assert(Message::alternative_count == message_kind::count);

}  // namespace tavix::ser
