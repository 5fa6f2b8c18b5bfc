/*
 * Runs the key exchange and payload encryption for the codecs, and picks a codec from a client's
 * version. The client sends its public value, the server answers with its own, and each side
 * derives a key into crypto_, which the payload functions then use. One codec object has to serve
 * the whole exchange, because the key pair made for the request is needed again when the answer
 * arrives.
 */
#include "serialization/protocol.hpp"

#include "serialization/binary_v16.hpp"
#include "serialization/binary_v18.hpp"

#include <string>
#include <utility>

namespace tavix::ser {

namespace {

constexpr uint8_t key_exchange_opcode = 0;
constexpr unsigned char public_key_parameter = 1;

// Kinds 0 and 1 (init, init response) are exchanged before any key can exist.
constexpr bool is_init_kind(uint8_t kind) {
    return kind < 2;
}

// Only a byte array counts: a parameter 1 of any other alternative is treated as absent.
const std::vector<unsigned char>* find_public_key(const Dictionary& parameters) {
    auto it = parameters.find(public_key_parameter);
    if (it == parameters.end()) {
        return nullptr;
    }
    // The result points into the dictionary's own entry, so it is usable only while that
    // dictionary lives unchanged.
    return it->second.get_if<9>();
}

// Echoes the opcode and tells the failures apart by code: 1 for another opcode, 2 for no client
// key, 3 for a failed derivation, 4 when the own public value can't be had.
InternalOperationResponseMessage refusal(uint8_t opcode, int16_t return_code, std::string reason) {
    InternalOperationResponseMessage response;
    response.opcode = opcode;
    response.return_code = return_code;
    response.debug_message = std::move(reason);
    return response;
}

}  // namespace

Result<std::vector<unsigned char>> IProtocol::encrypt_payload(uint8_t kind, bool encrypted,
                                                              std::span<const unsigned char> body) const {
    // Tested before the kind, so plain init messages pass and a plain body needs no key.
    if (!encrypted) {
        return std::vector<unsigned char>(body.begin(), body.end());
    }
    if (is_init_kind(kind)) {
        return make_error(error_code::malformed, "init/initresponse cannot be encrypted");
    }
    return crypto_.encrypt(body);
}

Result<std::vector<unsigned char>> IProtocol::decrypt_payload(uint8_t kind, bool encrypted,
                                                              std::span<const unsigned char> payload) const {
    if (!encrypted) {
        return std::vector<unsigned char>(payload.begin(), payload.end());
    }
    if (is_init_kind(kind)) {
        return make_error(error_code::malformed, "init/initresponse marked encrypted");
    }
    return crypto_.decrypt(payload);
}

Result<InternalOperationResponseMessage> IProtocol::handle_key_exchange_request(
    const InternalOperationRequestMessage& request) {
    if (request.opcode != key_exchange_opcode) {
        return refusal(request.opcode, 1, "unsupported internal opcode");
    }
    // Looked up before public_key() runs, so a request without a key is refused before any key
    // pair is made for it.
    const std::vector<unsigned char>* client_public = find_public_key(request.parameters);
    if (client_public == nullptr) {
        return refusal(request.opcode, 2, "missing client public key param 1");
    }
    // The first exchange on a codec seeds the generator and makes the server's key pair here.
    auto server_public = crypto_.public_key();
    if (!server_public) {
        return refusal(request.opcode, 4, std::move(server_public.error().message));
    }
    if (auto derived = crypto_.derive_key(*client_public); !derived) {
        return refusal(request.opcode, 3, std::move(derived.error().message));
    }
    // The server has its key by now, but the client can derive one only from the value in this
    // answer, so the answer must travel unencrypted.
    InternalOperationResponseMessage response;
    response.opcode = request.opcode;
    response.return_code = 0;
    response.parameters[public_key_parameter] = Value(std::move(*server_public));
    return response;
}

Result<std::vector<unsigned char>> IProtocol::make_key_exchange_request() {
    auto own_public = crypto_.public_key();
    if (!own_public) {
        return tl::unexpected(std::move(own_public.error()));
    }
    InternalOperationRequestMessage request;
    request.opcode = key_exchange_opcode;
    request.parameters[public_key_parameter] = Value(std::move(*own_public));
    Message message(std::move(request));
    // The server can't have the key yet: it needs the public value in this very frame to derive
    // it.
    message.encrypted = false;
    return serialize_message(message);
}

Result<void> IProtocol::handle_key_exchange_response(const InternalOperationResponseMessage& response) {
    if (response.opcode != key_exchange_opcode) {
        return make_error(error_code::bad_key_response, "wrong opcode in encryption response");
    }
    // A refusal carries no key to use; its debug message is not passed on in the error.
    if (response.return_code != 0) {
        return make_error(error_code::bad_key_response, "encryption response return_code != 0");
    }
    const std::vector<unsigned char>* server_public = find_public_key(response.parameters);
    if (server_public == nullptr) {
        return make_error(error_code::bad_key_response, "missing server public key param 1");
    }
    return crypto_.derive_key(*server_public);
}

// Both numbers must match exactly: 1.8 gives 0 and 1.6 gives 1, while 1.7 and 2.8 give none. Type
// 2 never comes from here, as no client version maps to it.
std::optional<uint16_t> protocol_type_of(uint8_t protocol_major, uint8_t protocol_minor) {
    if (protocol_major != 1) {
        return std::nullopt;
    }
    switch (protocol_minor) {
        case 8:
            return uint16_t{0};
        case 6:
            return uint16_t{1};
        default:
            return std::nullopt;
    }
}

std::unique_ptr<IProtocol> make_protocol(uint8_t protocol_major, uint8_t protocol_minor) {
    // 0xFFFF equals no case label, so an unknown version falls to the default and yields a null
    // pointer.
    switch (protocol_type_of(protocol_major, protocol_minor).value_or(0xFFFF)) {
        case 0:
            return std::make_unique<BinaryV18>();
        case 1:
            return std::make_unique<BinaryV16>();
        default:
            return nullptr;
    }
}

}  // namespace tavix::ser
