#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "support/link_simulator.hpp"

namespace support {

// A UDP relay between clients and one server port on 127.0.0.1, run in its own thread. Clients
// send to `port()`; each client endpoint gets its own socket towards the server, so the server
// still sees one endpoint per client. Both directions go through one seeded link simulator, which
// drops, duplicates, delays and reorders by its conditions.
class UdpLossRelay {
  public:
    UdpLossRelay(std::uint16_t server_port, const tavix::test::LinkConditions& to_server,
                 const tavix::test::LinkConditions& to_client, std::uint32_t seed);
    ~UdpLossRelay();
    UdpLossRelay(const UdpLossRelay&) = delete;
    UdpLossRelay& operator=(const UdpLossRelay&) = delete;

    // The port clients send to.
    std::uint16_t port() const { return port_; }
    // Client endpoints seen so far.
    std::size_t clients() const;
    tavix::test::LinkCounters counters() const;

  private:
    // Node 0 is the server; client i is node i + 1.
    struct Client {
        sockaddr_in address{};
        int socket = -1;
    };

    void run();
    int client_node(const sockaddr_in& from);
    static std::uint32_t now_ms();

    std::uint16_t server_port_;
    std::uint16_t port_ = 0;
    int front_ = -1;
    mutable std::mutex mutex_;
    tavix::test::LinkSimulator link_;
    tavix::test::LinkConditions to_server_;
    std::vector<Client> clients_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace support
