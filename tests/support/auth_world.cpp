/*
 * Builds a server manager inside the test process and gives tests the steps of an authentication
 * exchange against it. Nothing runs in the background here: the manager advances when a client
 * pumps or when settle() ticks it. A test usually takes a connected client, sends parameters made
 * by auth_parameters() through authenticate(), then checks the answer or waits for the disconnect.
 */
#include "support/auth_world.hpp"

#include <utility>

#include "support/server_connection.hpp"
#include "support/settings_db.hpp"

namespace support {

AuthWorld::AuthWorld(const std::function<void(server::ServerManagerConfig&)>& configure, bool with_database)
    : database_path(dir.path() + "/settings.db"), name_port(free_udp_port()), master_port(free_udp_port()) {
    auto config = quiet_config();
    auto master = entry_of(server::ServerType::MasterServer, master_port);
    master.external_address = master_address;
    config.servers = {entry_of(server::ServerType::NameServer, name_port), master};
    if (with_database) {
        config.SettingsDatabase = database_path;
    }
    // Runs after the defaults are in place, so a test can override any of them, and before the
    // move, after which the configuration belongs to the manager.
    if (configure) {
        configure(config);
    }
    manager = std::make_unique<server::ServerManager>(std::move(config));
    manager->socket_wait_ms = 1;
}

AuthWorld::~AuthWorld() = default;

std::unique_ptr<TestClient> AuthWorld::client() {
    auto c = std::make_unique<TestClient>();
    // The hook keeps a pointer to this world, so a client must not pump after the world is gone.
    c->on_pump = [this] { manager->tick(); };
    return c;
}

std::unique_ptr<TestClient> AuthWorld::connected_client() {
    auto c = client();
    if (!c->connect(name_port)) {
        return nullptr;
    }
    return c;
}

void AuthWorld::sql(const std::string& text) const {
    run_sql(database_path, text);
}

// Gives up after 100 ticks without reporting it, and does not sleep between them.
void AuthWorld::settle() {
    for (int i = 0; i < 100; ++i) {
        manager->tick();
        bool waiting = false;
        for (const auto& handler : manager->handlers) {
            waiting =
                waiting || handler->peer->rudp_peer->state == tavix::rudp::RudpConnectionState::disconnected;
        }
        if (!waiting) {
            return;
        }
    }
}

tavix::ser::Dictionary auth_parameters(const std::string& app_id, std::optional<std::string> version,
                                       std::optional<std::uint8_t> auth_type,
                                       std::optional<std::string> user_id) {
    tavix::ser::Dictionary parameters{{224, tavix::ser::Value(app_id)}};
    // An absent optional leaves its key out altogether, which differs from sending an empty string
    // or 0.
    if (version) {
        parameters[220] = tavix::ser::Value(std::move(*version));
    }
    if (auth_type) {
        parameters[217] = tavix::ser::Value(*auth_type);
    }
    if (user_id) {
        parameters[225] = tavix::ser::Value(std::move(*user_id));
    }
    return parameters;
}

std::optional<tavix::ser::OperationResponseMessage> authenticate(TestClient& client,
                                                                 tavix::ser::Dictionary parameters,
                                                                 std::uint8_t opcode, bool encrypted) {
    // No value can mean a failed send as well as a missing answer.
    if (!client.send_operation(opcode, std::move(parameters), encrypted)) {
        return std::nullopt;
    }
    return client.wait_response(opcode);
}

bool wait_disconnected(TestClient& client) {
    // Looks at the client's own state, so the close must have reached the client within three
    // seconds.
    return client.pump_until([&] { return client.state() == tavix::rudp::RudpConnectionState::disconnected; },
                             std::chrono::milliseconds(3000));
}

}  // namespace support
