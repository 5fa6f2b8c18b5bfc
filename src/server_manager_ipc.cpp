// The server manager's side of child processes: starting and configuring a child, reading the
// links on both sides and relaying messages over them.

#include <exception>
#include <string>
#include <utility>

#include "server_manager.hpp"
#include "subprocess.hpp"

namespace server {

ServerManagerConfig ServerManager::receive_config(IPC& parent_link) {
    return receive_child_config(parent_link, config_wait_ms);
}

void ServerManager::setup_subprocess(const ServerConfig& entry) {
    logger->info("Setting up {} on port {} as a subprocess", server_type_name(entry.type), entry.port);
    if (!handle_start_subprocess) {
        logger->error("handle_start_subprocess is not configured! Cannot start subprocess for port {}",
                      entry.port);
        return;
    }
    if (children.contains(entry.port)) {
        // One link per port: a second child for the port could never be told apart from the first.
        logger->error("A subprocess already serves port {}; the entry is not started again", entry.port);
        return;
    }
    auto pair = IPC::create_pair();
    if (!pair) {
        logger->error("Failed to create IPC socket pair for port {}", entry.port);
        return;
    }
    const std::uint16_t port = entry.port;
    IPC& link = children.emplace(port, std::move(*pair)).first->second;
    selector.add(
        link.socket, [this, port](SockSelector::Socket) { read_child_link(port); },
        SockSelector::default_flags);

    // A copy: the starter may be replaced while it runs.
    const auto start = handle_start_subprocess;
    start(std::to_string(link.child_socket));
    link.close_child();

    const auto config = make_child_config({.servers = servers,
                                           .enable_ipv6 = enable_ipv6,
                                           .max_connections = max_connections,
                                           .max_game_peers = max_game_peers,
                                           .tick_time_budget = tick_time_budget,
                                           .max_room_footprint_bytes = max_room_footprint_bytes,
                                           .max_room_footprint_complexity = max_room_footprint_complexity,
                                           .max_room_footprint_exceed_kill = max_room_footprint_exceed_kill,
                                           .settings_database = settings_database,
                                           .http_config = http_config},
                                          entry, link.socket);
    const auto fd = link.socket;
    auto message = make_config_message(config);
    if (!message) {
        logger->error("Failed to serialize config for subprocess on port {}: {}", port,
                      message.error().message);
        // Closing the link ends the child's wait at once instead of after its timeout.
        selector.remove(fd);
        link = IPC(IPC::invalid_socket);
        return;
    }
    try {
        link.send(*message);
    } catch (const std::exception& e) {
        // A child that never got its configuration is of no use; the other ports are served on.
        logger->error("Failed to send config to subprocess on port {}: {}", port, e.what());
        selector.remove(fd);
        link = IPC(IPC::invalid_socket);
    }
}

void ServerManager::on_ipc_message(IPC& source, const tavix::ser::Message& message) {
    current_ipc_source = &source;
    // Only event messages synchronise; every other kind is dropped.
    if (message.index() == tavix::ser::message_kind::event) {
        handle_ipc_sync(message.get<tavix::ser::message_kind::event>());
    }
}

void ServerManager::handle_ipc_sync(const tavix::ser::EventMessage& message) {
    // Rooms and persistent peers apply their own synchronisation events here; until they exist
    // every event is ignored.
    (void)message;
}

void ServerManager::send_on_link(IPC& link, const tavix::ser::Message& message, std::string_view which) {
    const auto fd = link.socket;
    try {
        link.send(message);
    } catch (const std::exception& e) {
        // Contained per link: one broken link must not end the publisher nor starve the others.
        logger->error("Failed to send IPC message to {}: {}", which, e.what());
        if (!link.connected()) {
            selector.remove(fd);
        }
    }
}

void ServerManager::broadcast_ipc(const tavix::ser::Message& message, bool to_parent, bool to_children) {
    if (to_parent && &parent_ipc != current_ipc_source && parent_ipc.connected()) {
        send_on_link(parent_ipc, message, "parent");
    }
    if (to_children) {
        for (auto& [port, link] : children) {
            if (&link != current_ipc_source && link.connected()) {
                send_on_link(link, message, "subprocess on port " + std::to_string(port));
            }
        }
    }
}

std::optional<std::string> ServerManager::apply_link_messages(IPC& link, std::string_view which) {
    std::optional<std::string> failure;
    while (link.connected()) {
        std::optional<tavix::ser::Message> message;
        try {
            message = link.receive();
        } catch (const std::exception& e) {
            if (link.connected()) {
                // One frame that does not decode is dropped; the next one may well.
                logger->warn("Dropped a message from {}: {}", which, e.what());
                continue;
            }
            failure = e.what();
            break;
        }
        if (!message) {
            break;
        }
        // Contained per message: one that cannot be applied must not cost the ones after it.
        try {
            on_ipc_message(link, *message);
        } catch (const std::exception& e) {
            logger->error("Failed to apply a message from {}: {}", which, e.what());
        }
        current_ipc_source = nullptr;
    }
    current_ipc_source = nullptr;
    return failure;
}

void ServerManager::read_child_link(std::uint16_t port) {
    const auto it = children.find(port);
    if (it == children.end()) {
        return;
    }
    const auto fd = it->second.socket;
    if (const auto failure = apply_link_messages(it->second, "subprocess on port " + std::to_string(port))) {
        logger->error("Lost the link to subprocess on port {}: {}", port, *failure);
        selector.remove(fd);
    }
}

void ServerManager::drain_parent_ipc() {
    // A failed parent link needs nothing here: the tick stops the loop once it finds it unconnected.
    if (parent_ipc.connected()) {
        apply_link_messages(parent_ipc, "the parent");
    }
}

void ServerManager::service_ipc_links() {
    // A child's link can report its end before the child can be collected, so ended children are
    // looked for on every tick, not only when a link fails.
    reap_subprocesses();
    // Bytes a full socket did not take are sent on as soon as it has room, not only with the next
    // message.
    auto flush = [this](IPC& link, std::string_view which) {
        const auto fd = link.socket;
        try {
            link.flush();
        } catch (const std::exception& e) {
            logger->error("Failed to send IPC message to {}: {}", which, e.what());
            selector.remove(fd);
        }
    };
    if (parent_ipc.has_pending_send()) {
        flush(parent_ipc, "parent");
    }
    for (auto& [port, link] : children) {
        if (link.has_pending_send()) {
            flush(link, "subprocess on port " + std::to_string(port));
        }
    }
}

}  // namespace server
