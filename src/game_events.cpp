// Room events and the footprint check, as the game-server handler needs them until the rooms'
// own event code lands. Every definition here is weak: once the room code defines these members,
// the linker takes those and this file can go.

#include <memory>
#include <utility>
#include <vector>

#include "app.hpp"
#include "logger.hpp"
#include "peer.hpp"
#include "serialization/message.hpp"
#include "tavix/server/game.hpp"

namespace server {

namespace {

using tavix::ser::Hashtable;
using tavix::ser::Value;

// Flat charge per stored event, added on top of its cached bytes or data: 10 events cost 2720
// bytes before any content is measured.
constexpr std::size_t cached_event_bytes = 272;

// Builds a fresh message from the event on each call. The sender goes into parameter 254,
// replacing any entry already there, and the data goes into 245 only when it is not null.
// Delivery, channel and receivers are not part of the bytes.
tavix::ser::Result<std::vector<std::uint8_t>> serialize_event(const Event& event,
                                                              const tavix::ser::IProtocol& codec) {
    tavix::ser::Message message;
    auto& body = message.emplace<tavix::ser::message_kind::event>();
    body.code = event.code;
    body.parameters = event.parameters;
    body.parameters[254] = Value(event.sender);
    if (event.data.index() != tavix::ser::value_index::null) {
        body.parameters[245] = event.data;
    }
    return codec.serialize_message(message);
}

// Adds one table to the running total and returns true once a limit is passed. It leaves
// total.measurement_limit_exceeded alone, so the caller has to set it.
bool measure_table(const Hashtable& table, tavix::ser::FootprintLimits limits, tavix::ser::Footprint& total) {
    // Only the remaining budget is handed on, so measuring can stop early. With a limit of 1000
    // and 700 already counted, the table gets 300; with 1200 counted it gets 0 instead of a
    // difference below zero.
    const auto left_bytes = limits.bytes > total.bytes ? limits.bytes - total.bytes : 0;
    const auto left_complexity =
        limits.complexity > total.complexity ? limits.complexity - total.complexity : 0;
    const auto part = tavix::ser::measure_footprint(table, {left_bytes, left_complexity});
    total.bytes = tavix::ser::saturating_add(total.bytes, part.bytes);
    total.complexity = tavix::ser::saturating_add(total.complexity, part.complexity);
    return part.measurement_limit_exceeded || total.bytes > limits.bytes ||
           total.complexity > limits.complexity;
}

}  // namespace

[[gnu::weak]] Event Event::properties_changed(const Game& game, std::int32_t sender,
                                              const Hashtable& properties, std::int32_t target_actor) {
    Event event;
    event.code = GameEventCode::PropertiesChanged;
    event.sender = sender;
    event.delivery = 1;
    event.channel = 0;
    // With All the sender gets its own change back; with Others broadcast_event skips the actor
    // whose id equals sender.
    event.receivers = (game.flags & GameFlag::EchoPropertyChanges) != 0 ? tavix::ReceiverGroup::All
                                                                        : tavix::ReceiverGroup::Others;
    // A target of 0 means no particular actor, and parameter 253 is then left out.
    if (target_actor != 0) {
        event.parameters[253] = Value(target_actor);
    }
    // The event gets its own Hashtable, so entries later added to or removed from the caller's
    // table do not show up in it.
    event.parameters[251] = Value(std::make_shared<Hashtable>(properties));
    return event;
}

// Serializes once per protocol type and reuses the bytes, so a broadcast to 20 peers on one
// protocol does the work once. Set code, sender, parameters and data before the first call: a
// filled slot is returned as it is, and later changes to them do not reach it.
[[gnu::weak]] tavix::ser::Result<std::vector<std::uint8_t>> Event::get_cached_data(
    Event& event, const tavix::ser::IProtocol& codec) {
    const auto index = codec.protocol_type();
    // An index outside the array must not touch cached_data, so such a protocol is served
    // uncached, at the cost of serializing on every call.
    if (index >= cache_count) {
        make_logger("Event::get_cached_data")
            ->warn(
                "Trying to use protocol index {}, but maximum cache index is {}! THIS IS A BUG IN TAVIX "
                "SERVER, PLEASE REPORT!",
                index, cache_count - 1);
        return serialize_event(event, codec);
    }
    auto& cached = event.cached_data[index];
    // An empty slot means not serialized yet. A failure leaves it empty, so the next call tries
    // again.
    if (!cached.empty()) {
        return cached;
    }
    auto bytes = serialize_event(event, codec);
    if (bytes) {
        cached = *bytes;
    }
    return bytes;
}

[[gnu::weak]] void Game::send_event(Event& event, const GamePeer& actor) {
    // The peer is held weakly; locking keeps the connection alive through the send, and a peer
    // that is already gone is skipped quietly.
    const auto connection = actor.peer.lock();
    if (!connection) {
        return;
    }
    auto bytes = Event::get_cached_data(event, *connection->protocol);
    if (!bytes) {
        connection->logger->warn("Failed to serialize event: {}", bytes.error().message);
        return;
    }
    connection->send(*bytes,
                     tavix::rudp::RudpSendOptions{
                         event.channel, tavix::rudp::to_delivery(static_cast<std::uint8_t>(event.delivery))});
}

[[gnu::weak]] void Game::broadcast_event(Event& event) {
    // Unset receivers become Others. This is written back to the event, and it must come before
    // the std::get below, which would throw on monostate.
    if (std::holds_alternative<std::monostate>(event.receivers)) {
        event.receivers = tavix::ReceiverGroup::Others;
    }
    const auto wants = [&event](const GamePeer& actor) {
        // Interest group 0 reaches everyone; any other group reaches only actors that have its bit
        // set. This filter applies to explicit actor sets and the master client too.
        return event.interest_group == 0 || actor.interest_groups.test(event.interest_group);
    };
    if (const auto* set = std::get_if<Event::ActorSet>(&event.receivers)) {
        for (const auto number : *set) {
            // Numbers with no matching actor are passed over. A sender listed in the set does
            // receive its own event.
            if (const auto* actor = find_actor(number); actor != nullptr && wants(*actor)) {
                send_event(event, *actor);
            }
        }
        return;
    }
    const auto group = std::get<tavix::ReceiverGroup::Enum>(event.receivers);
    if (group == tavix::ReceiverGroup::MasterClient) {
        if (const auto* actor = find_actor(master_client_id); actor != nullptr && wants(*actor)) {
            send_event(event, *actor);
        }
        return;
    }
    for (const auto& actor : peers) {
        if (group == tavix::ReceiverGroup::Others && actor.actor_id == event.sender) {
            continue;
        }
        if (wants(actor)) {
            send_event(event, actor);
        }
    }
}

// Sends the stored events to one actor, in order. An event that fails to serialize is logged and
// skipped, so true means the connection was there, not that every event went out.
[[gnu::weak]] bool Game::flood_events(const GamePeer& actor) {
    const auto connection = actor.peer.lock();
    if (!connection) {
        return false;
    }
    std::size_t count = 0;
    for (auto& event : events) {
        // Actors do not get their own events back. Sender 0 is exempt, so those events go to
        // everyone.
        if (event.sender != 0 && event.sender == actor.actor_id) {
            continue;
        }
        ++count;
        auto bytes = Event::get_cached_data(event, *connection->protocol);
        if (!bytes) {
            connection->logger->warn("Failed to serialize flooded event: {}", bytes.error().message);
            continue;
        }
        connection->send(
            *bytes, tavix::rudp::RudpSendOptions{
                        event.channel, tavix::rudp::to_delivery(static_cast<std::uint8_t>(event.delivery))});
    }
    connection->logger->info("Client successfully flooded with {} events", count);
    return true;
}

// Sums an estimate of the game's size and returns as soon as a limit is passed, so an exceeded
// result is a partial count. Reaching a limit exactly is still allowed.
[[gnu::weak]] tavix::ser::Footprint Game::measure_footprint(tavix::ser::FootprintLimits limits) const {
    tavix::ser::Footprint total;
    const auto over = [&] { return total.bytes > limits.bytes || total.complexity > limits.complexity; };
    const auto add = [&](std::uint64_t bytes) {
        total.bytes = tavix::ser::saturating_add(total.bytes, bytes);
        // This overwrites the flag from the totals alone, so when a nested measurement reports an
        // overrun the function must return at once, or the next add could clear it.
        total.measurement_limit_exceeded = over();
        return total.measurement_limit_exceeded;
    };
    // Capacity counts allocated slots, used or not: a 10-character id and room for 4 keys give 10
    // + 96 = 106 bytes.
    if (add(id.size() + 24 * lobby_property_keys.capacity())) {
        return total;
    }
    for (const auto& user : expected_users) {
        if (add(user.size() + 24)) {
            return total;
        }
    }
    for (const auto& name : lobby_property_keys) {
        if (add(name.size())) {
            return total;
        }
    }
    if (!properties.empty() && measure_table(properties, limits, total)) {
        total.measurement_limit_exceeded = true;
        return total;
    }
    for (const auto& actor : peers) {
        if (!actor.props.empty() && measure_table(actor.props, limits, total)) {
            total.measurement_limit_exceeded = true;
            return total;
        }
    }
    if (add(tavix::ser::saturating_mul(cached_event_bytes, events.size()))) {
        return total;
    }
    for (const auto& event : events) {
        bool any = false;
        for (const auto& bytes : event.cached_data) {
            if (!bytes.empty()) {
                any = true;
                if (add(bytes.size())) {
                    return total;
                }
            }
        }
        // Data is measured only while no protocol slot is filled, since cached bytes already
        // include it. Each filled slot counts separately.
        if (!any && event.data.index() != tavix::ser::value_index::null) {
            const auto left_bytes = limits.bytes > total.bytes ? limits.bytes - total.bytes : 0;
            const auto left_complexity =
                limits.complexity > total.complexity ? limits.complexity - total.complexity : 0;
            const auto part = tavix::ser::measure_footprint(event.data, {left_bytes, left_complexity});
            total.bytes = tavix::ser::saturating_add(total.bytes, part.bytes);
            total.complexity = tavix::ser::saturating_add(total.complexity, part.complexity);
            if (part.measurement_limit_exceeded || over()) {
                total.measurement_limit_exceeded = true;
                return total;
            }
        }
    }
    return total;
}

[[gnu::weak]] void Game::check_footprint_limits(spdlog::logger& logger) {
    // Once tripped, the check never runs its shutdown again.
    if (footprint_exceeded) {
        return;
    }
    const auto& settings = app().settings;
    if (settings.max_room_footprint_bytes == 0 && settings.max_room_footprint_complexity == 0) {
        return;
    }
    tavix::ser::FootprintLimits limits;
    // A setting of 0 means no limit of that kind, so the default in FootprintLimits stays. Copying
    // the 0 would make any non-empty game exceed it.
    if (settings.max_room_footprint_bytes != 0) {
        limits.bytes = settings.max_room_footprint_bytes;
    }
    if (settings.max_room_footprint_complexity != 0) {
        limits.complexity = settings.max_room_footprint_complexity;
    }
    const auto measured = measure_footprint(limits);
    if (!measured.measurement_limit_exceeded) {
        return;
    }
    // Kicked handlers let go of the room inside the disconnect: it must last until this returns.
    const auto self = shared_from_this();
    // Set before the broadcast and the close, so a check reached from inside them returns at once.
    footprint_exceeded = true;
    logger.warn("Game '{}' exceeded room footprint limits (bytes={}, complexity={})", id, measured.bytes,
                measured.complexity);
    Event notice;
    notice.code = GameEventCode::FootprintExceeded;
    notice.sender = 0;
    notice.delivery = 1;
    notice.channel = 0;
    notice.receivers = tavix::ReceiverGroup::All;
    notice.parameters[218] = Value("Room closed because of exceeding footprint limits");
    // The notice goes out before the room is closed or its peers are kicked, while they are still
    // in the list to receive it.
    broadcast_event(notice);
    if (settings.max_room_footprint_exceed_action == 2) {
        hide_close_and_kick();
    } else {
        close();
    }
}

}  // namespace server
