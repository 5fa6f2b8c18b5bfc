// Any operation request a client can send, parsed with every model: no parse may throw; a
// failure must be the -2 answer for the first failing parameter in declaration order, with the
// fault the parameter's own entry shows; a success must hold exactly what the table holds, by
// reference where the field is a reference.
//
// Input: a BinaryV18 frame; frames that are not operation requests end at once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "authentication_models.hpp"
#include "serialization/binary_v18.hpp"
#include "serialization/message.hpp"
#include "tavix/server/game_server_models.hpp"
#include "tavix/server/master_server_models.hpp"

namespace {

using namespace server::models;
using tavix::ser::Dictionary;
using tavix::ser::OperationRequestMessage;
using tavix::ser::Value;

// abort() ends the run whatever the build flags, where assert would vanish under NDEBUG and let a
// broken rule pass.
void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Returns nullptr only when the key is absent; a key that holds a null value still gives a
// pointer. The pointer leads into the table itself, which lets check_field compare addresses.
const Value* entry(const Dictionary& parameters, unsigned char key) {
    const auto it = parameters.find(key);
    return it == parameters.end() ? nullptr : &it->second;
}

// What this one parameter's entry alone makes of the parse: nothing, or the failure text.
template <class P>
std::optional<std::string> failure_of(const Dictionary& parameters) {
    const Value* value = entry(parameters, P::key);
    const auto text = [](Fault fault, std::uint8_t received) {
        return parameter_error_text(fault, received, P::name, P::key, P::wire::text);
    };
    // An absent key and an explicit null are both accepted for an optional parameter, but a
    // required one reports them as different faults: None here, InvalidNull below.
    if (value == nullptr) {
        return P::required ? std::optional(text(Fault::None, 0)) : std::nullopt;
    }
    if (value->index() == tavix::ser::value_index::null) {
        return P::required ? std::optional(text(Fault::InvalidNull, 0)) : std::nullopt;
    }
    if (value->index() != P::wire::index) {
        return text(Fault::TypeMismatch, static_cast<std::uint8_t>(value->index()));
    }
    // The enum test must come last: only after the index check is the entry known to hold the wire
    // type that get reads as a byte. The fault then carries that byte, while TypeMismatch carries
    // the type index.
    if constexpr (std::is_enum_v<typename P::type>) {
        const unsigned char byte = value->get<unsigned char>();
        if (!is_valid(static_cast<typename P::type>(byte))) {
            return text(Fault::InvalidEnum, byte);
        }
    }
    return std::nullopt;
}

// Checks one field of a successful parse. An absent entry and a null entry both count as not
// given, so the field must then show its default.
template <class View, std::size_t I>
void check_field(const View& view, const Dictionary& parameters) {
    using P = typename View::template parameter<I>;
    using T = typename P::type;
    const auto& field = view.template at<I>();
    const Value* value = entry(parameters, P::key);
    const bool given = value != nullptr && value->index() != tavix::ser::value_index::null;
    if constexpr (P::scalar) {
        if (!given) {
            require(field == P::initial());
        } else if constexpr (P::nullable) {
            require(field.has_value() && *field == static_cast<T>(*value->get_if<P::wire::index>()));
        } else {
            require(field == static_cast<T>(*value->get_if<P::wire::index>()));
        }
    } else if constexpr (P::nullable) {
        // A nullable reference field is a pointer, so equality here means the same object in the
        // table, or nullptr when nothing was given. An equal copy would fail.
        require(field == (given ? value->get_if<P::wire::index>() : nullptr));
    } else {
        // Compares addresses, not contents: the field must refer to the table's object, or to the
        // one default_object() when the entry is missing or null.
        require(&field == (given ? value->get_if<P::wire::index>() : &P::default_object()));
    }
}

template <class Model, std::size_t... I>
void check(const OperationRequestMessage& request, std::index_sequence<I...>) {
    const auto parsed = Model::parse(request);
    // The comma fold runs in index order, and once expected is set it is kept. If parameters 1 and
    // 3 both fail, expected is the text for 1 and failure_of is not called for 3.
    std::optional<std::string> expected;
    ((expected = expected ? expected : failure_of<typename Model::template parameter<I>>(request.parameters)),
     ...);
    if (!expected) {
        // Must come before the fields are checked, since *parsed is valid only on success.
        require(parsed.has_value());
        (check_field<Model, I>(*parsed, request.parameters), ...);
        return;
    }
    require(!parsed.has_value());
    const auto& answer = parsed.error();
    require(answer.opcode == request.opcode && answer.return_code == -2 && answer.parameters.empty());
    require(answer.debug_message == expected);
}

// Each model parses the same request whatever its opcode, so the outcome may depend on the
// parameters alone.
template <class... Models>
void check_all(const OperationRequestMessage& request) {
    (check<Models>(request, std::make_index_sequence<Models::size>{}), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const tavix::ser::BinaryV18 codec;
    const auto message = codec.deserialize_message(std::span<const unsigned char>(data, size));
    if (!message || message->index() != tavix::ser::message_kind::operation_request) {
        return 0;
    }
    // A reference into message, so the fields that parsed views refer to stay alive and keep their
    // addresses through all checks.
    const auto& request = message->get<tavix::ser::message_kind::operation_request>();
    check_all<RaiseEventModel, JoinOrCreateGameModel, SetPropertiesModel, ChangeGroupsModel, LobbyStatsModel,
              LobbyFilterModel, GameListModel, CreateGameModel, JoinGameModel, JoinRandomGameModel,
              FindFriendsModel, LobbyModel, TokenModel, AuthenticateModel>(request);
    return 0;
}
