/*
 * Builds raw datagrams from command lists and drives two kinds of client over real UDP sockets.
 * The raw client polls before it reads and hands bytes back untouched, while the other feeds
 * whatever it reads into a transport peer, whose time is only what the caller passes in.
 */
#include "support/rudp_loopback.hpp"

#include <poll.h>

#include <array>

namespace tavix::test {

std::vector<uint8_t> encode_datagram(const rudp::RudpDatagramHeader& header,
                                     std::span<const rudp::RudpCommand> commands) {
    // The pieces are spans and own nothing, so the header buffer and the commands must stay alive
    // until the loop below has copied the bytes out.
    std::vector<std::span<const uint8_t>> pieces(rudp::compute_fragment_count(commands));
    std::vector<uint8_t> headers(rudp::compute_headers_size(header, commands));
    rudp::create_packet(header, commands, pieces, headers);
    std::vector<uint8_t> out;
    for (auto piece : pieces) {
        out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

bool wait_readable(const rudp::UdpSocket& socket, int timeout_ms) {
    pollfd p{socket.handle(), POLLIN, 0};
    // A timeout gives 0 and an error gives -1, and both count as not readable.
    return ::poll(&p, 1, timeout_ms) == 1;
}

RawUdpClient::RawUdpClient() {
    socket_->bind(0, false);
    // Non-blocking, so a read cannot hang if the datagram that poll announced is gone by then.
    socket_->set_non_blocking(true);
}

bool RawUdpClient::send(std::span<const uint8_t> bytes) {
    return socket_->send_to(bytes, server);
}

std::optional<std::vector<uint8_t>> RawUdpClient::receive(int timeout_ms) {
    if (!wait_readable(*socket_, timeout_ms)) {
        return std::nullopt;
    }
    std::vector<uint8_t> buffer(2048);
    rudp::RudpEndpoint from;
    rudp::ReceiveResult r = socket_->receive_from(buffer.data(), buffer.size(), from);
    if (!r.has_datagram()) {
        return std::nullopt;
    }
    buffer.resize(r.size);
    return buffer;
}

std::vector<std::vector<uint8_t>> RawUdpClient::drain(int quiet_ms) {
    std::vector<std::vector<uint8_t>> out;
    // Each datagram restarts the quiet wait: with 20 ms, arrivals at 0, 15 and 30 ms are all kept
    // and the call ends near 50 ms.
    while (auto d = receive(quiet_ms)) {
        out.push_back(std::move(*d));
    }
    return out;
}

LoopbackClient::LoopbackClient(const rudp::RudpOptions& options) : sink(socket), peer(options) {
    // The callback captures this object's address, so the client must stay where it was built.
    peer.on_command = [this](rudp::RudpCommand&& c) { received.push_back(std::move(c)); };
}

bool LoopbackClient::connect(uint16_t port, uint32_t steady_now_ms) {
    return peer.connect(sink, "127.0.0.1", port, steady_now_ms);
}

void LoopbackClient::pump(uint32_t steady_now_ms) {
    std::array<uint8_t, 1500> buffer;
    for (;;) {
        rudp::RudpEndpoint from;
        rudp::ReceiveResult r = socket.receive_from(buffer.data(), buffer.size(), from);
        if (!r.has_datagram()) {
            break;
        }
        peer.receive_datagram(std::span<const uint8_t>(buffer.data(), r.size), steady_now_ms);
    }
    // Service comes last, so it works on the state that the waiting datagrams left behind.
    peer.service(steady_now_ms);
}

}  // namespace tavix::test
