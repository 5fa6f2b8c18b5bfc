/*
 * Both functions build the chosen alternative inside the Message; the response is copied, the
 * generic value moved in from its by-value parameter.
 */
#include "serialization/message.hpp"

#include <utility>

namespace tavix::ser {

OperationResponseMessage& Message::emplace_operation_response(const OperationResponseMessage& response) {
    return emplace<message_kind::operation_response>(response);
}

GenericValueMessage& Message::emplace_generic_value(Value value) {
    return emplace<message_kind::generic_value>(GenericValueMessage{std::move(value)});
}

}  // namespace tavix::ser
