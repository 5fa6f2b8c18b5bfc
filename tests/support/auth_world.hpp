#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "serialization/value.hpp"
#include "server_manager.hpp"
#include "support/server_process.hpp"
#include "support/test_client.hpp"

namespace support {

// A name server in this process on a free port, with a MasterServer entry whose external address
// clients are handed, and a settings database the test writes. Clients tick the manager while
// they wait.
struct AuthWorld {
    static constexpr const char* master_address = "198.51.100.7:5055";

    // `configure` may change the configuration before the manager is built.
    explicit AuthWorld(const std::function<void(server::ServerManagerConfig&)>& configure = {},
                       bool with_database = true);
    ~AuthWorld();

    std::unique_ptr<TestClient> client();
    // A connected client; null when it could not connect.
    std::unique_ptr<TestClient> connected_client();
    // Runs SQL on the settings database.
    void sql(const std::string& text) const;
    // Ticks until no handler waits for its removal.
    void settle();

    TempDir dir;
    std::string database_path;
    std::uint16_t name_port = 0;
    std::uint16_t master_port = 0;
    std::unique_ptr<server::ServerManager> manager;
};

// The parameters of an Authenticate with an application; absent optionals are left out.
tavix::ser::Dictionary auth_parameters(const std::string& app_id, std::optional<std::string> version = "1.0",
                                       std::optional<std::uint8_t> auth_type = std::nullopt,
                                       std::optional<std::string> user_id = std::nullopt);

// Sends Authenticate (230 unless told otherwise) and waits for its answer.
std::optional<tavix::ser::OperationResponseMessage> authenticate(TestClient& client,
                                                                 tavix::ser::Dictionary parameters,
                                                                 std::uint8_t opcode = 230,
                                                                 bool encrypted = false);

// Pumps until the server has closed the connection.
bool wait_disconnected(TestClient& client);

}  // namespace support
