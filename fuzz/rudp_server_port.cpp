// The server of one UDP port, the first code every datagram meets, fed over loopback by 24 real
// sockets on eight addresses (127.0.0.2-9): Connects with any mtu, channel count and challenge,
// ACKs, data, Disconnects, garbage and oversized datagrams, with time passing in between. What
// must hold, checked after every datagram against a model of the port's rules:
// - each drop counter moves exactly when the model says (oversized, undecodable, unknown sender,
//   peer limit, connect rate per source address per second), and only an admitted Connect from
//   an endpoint without a peer makes a peer, with the mtu and channel count asked for as the peer
//   bounds them;
// - the peer table stays consistent under churn: both maps hold the same peers, ids are unique
//   and never above the limit, a peer is found under its own endpoint and id;
// - every datagram the port sends to a source decodes, fits that peer's mtu and carries its id
//   and the challenge of its Connect.
//
// Input: [peer limit, 1 byte][connects per source per second, 1 byte], then operations of one
// byte (the source in bits 3-7) followed by their arguments (see the switch).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "support/canonical.hpp"
#include "support/datagrams.hpp"
#include "transport/rudp_protocol.hpp"
#include "transport/rudp_server.hpp"

namespace {

using namespace tavix::rudp;
using fuzz_support::require;

constexpr size_t address_count = 8;
constexpr size_t sockets_per_address = 3;

struct Source {
    int fd = -1;
    RudpEndpoint endpoint;
    uint8_t address = 0;
    // What this source's client side knows: the challenge it connected with and the id it got.
    uint32_t challenge = 0;
    uint16_t peer_id = 0xFFFF;
    // The id and challenge before the last Connect: a datagram of that peer may still be on its way.
    std::pair<uint16_t, uint32_t> earlier{0xFFFF, 0};
    uint32_t next_seq = 1;
    bool active = false;                                         // sent to the port of this input
    std::vector<std::pair<RudpCommandHeader, uint32_t>> to_ack;  // reliable commands and their sent times
};

// Made once: binding 24 sockets per input would cost more than the input.
std::vector<Source>& sources() {
    static std::vector<Source> made = [] {
        std::vector<Source> out;
        for (size_t a = 0; a < address_count; ++a) {
            for (size_t i = 0; i < sockets_per_address; ++i) {
                Source s;
                s.address = static_cast<uint8_t>(a);
                s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(0x7F000002u + static_cast<uint32_t>(a));
                require(s.fd >= 0 && ::bind(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
                        "source socket");
                socklen_t length = sizeof address;
                ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&address), &length);
                s.endpoint = RudpEndpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&address), length);
                out.push_back(std::move(s));
            }
        }
        return out;
    }();
    return made;
}

// What waits on a source socket from the given port (0: from anywhere). A port of an earlier
// input may still have datagrams on the way.
std::vector<std::vector<uint8_t>> receive_all(int fd, uint16_t from_port = 0) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) {
            return out;
        }
        if (from_port == 0 || ntohs(from.sin_port) == from_port) {
            out.emplace_back(buffer.begin(), buffer.begin() + n);
        }
    }
}

std::vector<uint8_t> encode(uint16_t peer_id, uint32_t challenge, uint32_t sent_time,
                            std::span<const RudpCommand> commands) {
    RudpDatagramHeader header;
    header.peer_id = peer_id;
    header.sent_time = sent_time;
    header.challenge = challenge;
    return fuzz_support::encode_datagram(header, commands);
}

RudpCommand command(RudpCommandType type, uint8_t channel, uint32_t seq,
                    std::span<const uint8_t> payload = {}) {
    RudpCommandHeader h;
    h.type = type;
    h.channel_id = channel;
    h.flags = command_flag_reliable;
    h.reliable_seq = seq;
    return RudpCommand(h, payload);
}

class Port {
  public:
    Port(size_t max_peers, uint32_t connects_per_second) {
        RudpOptions options;
        options.time_base = 1;
        server_ = std::make_unique<RudpServer>(options);
        server_->limits.max_peers = max_peers;
        server_->limits.max_connects_per_source_per_second = connects_per_second;
        server_->clock_us = [this] { return uint64_t{now_} * 1000; };
        server_->on_peer = [this](std::shared_ptr<RudpPeer> peer) {
            require(server_->find_peer(peer->peer_id) == peer, "connected peer not in the table");
        };
        require(server_->bind(0, false), "bind");
        destination_ = RudpEndpoint::parse("127.0.0.1", server_->local_port());
        for (Source& s : sources()) {
            if (s.active) {
                receive_all(s.fd);  // what an earlier port sent
            }
            s.active = false;
            s.challenge = 0;
            s.peer_id = 0xFFFF;
            s.earlier = {0xFFFF, 0};
            s.next_seq = 1;
            s.to_ack.clear();
        }
    }

    // Sends one datagram from the source, lets the port read it and checks the outcome.
    void send(Source& source, const std::vector<uint8_t>& bytes) {
        source.active = true;
        auto expected = server_->drop_counts;
        const auto existing = server_->peers_by_endpoint.find(source.endpoint);
        const bool had_peer = existing != server_->peers_by_endpoint.end();
        bool creates = false;
        std::optional<ConnectParameters> asked;
        uint32_t challenge = 0;
        if (bytes.size() > k_max_mtu) {
            ++expected[static_cast<size_t>(RudpServerDrop::truncated)];
        } else {
            try {
                const RudpDatagram datagram = decode_datagram(bytes);
                const auto connect = std::find_if(
                    datagram.commands.begin(), datagram.commands.end(),
                    [](const RudpCommand& c) { return c.header.type == RudpCommandType::Connect; });
                if (!had_peer && connect == datagram.commands.end()) {
                    ++expected[static_cast<size_t>(RudpServerDrop::unknown_sender)];
                } else if (!had_peer && server_->peer_count() >= max_peers()) {
                    ++expected[static_cast<size_t>(RudpServerDrop::peer_limit)];
                } else if (!had_peer && !admit(source.address)) {
                    ++expected[static_cast<size_t>(RudpServerDrop::connect_rate)];
                } else if (!had_peer) {
                    creates = true;
                    asked = read_connect_payload(connect->payload());
                    challenge = datagram.header.challenge;
                }
            } catch (const ProtocolError&) {
                ++expected[static_cast<size_t>(RudpServerDrop::undecodable)];
            }
        }
        // The id a new peer gets: the next one not held by a live peer (ids wrap).
        uint16_t next_id = server_->next_peer_id;
        while (server_->peers_by_id.contains(next_id)) {
            ++next_id;
        }
        const size_t peers_before = server_->peer_count();
        require(::sendto(source.fd, bytes.data(), bytes.size(), 0, destination_.sockaddr_ptr(),
                         static_cast<socklen_t>(destination_.length)) == static_cast<ssize_t>(bytes.size()),
                "send to the port");
        // Loopback hands the datagram over in the kernel's own time, which under load can come
        // after sendto returns.
        pollfd readable{static_cast<int>(server_->socket.handle()), POLLIN, 0};
        require(::poll(&readable, 1, 5000) == 1, "the datagram never reached the port");
        server_->service_self(now_);
        require(server_->drop_counts == expected, "drop counters differ from the port's rules");
        if (creates) {
            // Known to the source from the port's VerifyConnect, even if the peer is gone again.
            source.earlier = {source.peer_id, source.challenge};
            source.challenge = challenge;
            source.peer_id = next_id;
            const auto made = server_->peers_by_endpoint.find(source.endpoint);
            // It may have been ended at once by a Disconnect or a limit in the same datagram.
            if (made != server_->peers_by_endpoint.end()) {
                const RudpPeer& peer = *made->second;
                require(peer.connect_id == challenge && peer.peer_id == next_id, "peer challenge or id");
                if (asked) {
                    require(peer.options.mtu == clamp_mtu(asked->mtu) &&
                                peer.options.channel_count ==
                                    std::min(asked->channel_count, peer.options.max_channel_count),
                            "peer mtu or channel count");
                }
            } else {
                require(server_->peer_count() <= peers_before, "a peer made and lost from the table");
            }
        } else if (!had_peer) {
            require(server_->peers_by_endpoint.find(source.endpoint) == server_->peers_by_endpoint.end(),
                    "a peer made without an admitted Connect");
        }
        check_table();
        collect_replies();
    }

    void pass_time(uint32_t ms) {
        now_ += ms;
        uint32_t budget = 1000000;
        server_->service_peers(budget, now_);
        check_table();
        collect_replies();
    }

    uint32_t now() const { return now_; }

  private:
    size_t max_peers() const { return std::min<size_t>(server_->limits.max_peers, 65535); }

    bool admit(uint8_t address) {
        const uint32_t second = now_ / 1000;
        if (second != second_) {
            second_ = second;
            connects_.clear();
        }
        uint32_t& count = connects_[address];
        if (count >= server_->limits.max_connects_per_source_per_second) {
            return false;
        }
        ++count;
        return true;
    }

    void check_table() const {
        require(server_->peers_by_id.size() == server_->peers_by_endpoint.size(), "the two peer maps differ");
        require(server_->peer_count() <= max_peers(), "more peers than the limit");
        for (const auto& [id, peer] : server_->peers_by_id) {
            require(peer && peer->peer_id == id, "peer id");
            const auto by_endpoint = server_->peers_by_endpoint.find(peer->remote);
            require(by_endpoint != server_->peers_by_endpoint.end() && by_endpoint->second == peer,
                    "peer not under its endpoint");
        }
    }

    // What the port sent to each source: whole datagrams of that source's peer.
    void collect_replies() {
        for (Source& s : sources()) {
            if (!s.active) {
                continue;  // the port sends only to endpoints that sent to it
            }
            for (const auto& bytes : receive_all(s.fd, server_->local_port())) {
                const auto peer = server_->peers_by_endpoint.find(s.endpoint);
                RudpDatagram datagram;
                try {
                    datagram = decode_datagram(bytes);
                } catch (const ProtocolError&) {
                    require(false, "the port sent a datagram that does not decode");
                }
                const std::pair<uint16_t, uint32_t> sender{datagram.header.peer_id,
                                                           datagram.header.challenge};
                require(sender == std::pair{s.peer_id, s.challenge} || sender == s.earlier, "reply header");
                if (peer != server_->peers_by_endpoint.end()) {
                    require(bytes.size() <= peer->second->options.mtu, "reply larger than the mtu");
                }
                for (const RudpCommand& c : datagram.commands) {
                    if ((c.header.flags & command_flag_reliable) != 0) {
                        s.to_ack.emplace_back(c.header, datagram.header.sent_time);
                    }
                }
            }
        }
    }

    std::unique_ptr<RudpServer> server_;
    RudpEndpoint destination_;
    uint32_t now_ = 5000;
    uint32_t second_ = 0;
    std::map<uint8_t, uint32_t> connects_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    Port port(1 + data[0] % 8, data[1] % 5);
    auto& all = sources();
    size_t pos = 2;
    auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
    // Two bytes, high first: its own statements, since the operands of | have no order.
    auto next16 = [&]() -> size_t {
        const size_t high = next();
        return high << 8 | next();
    };
    auto next32 = [&]() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v = v << 8 | next();
        }
        return v;
    };
    for (size_t ops = 0; pos < size && ops < 200; ++ops) {
        const uint8_t op = next();
        Source& source = all[(op >> 3) % all.size()];
        switch (op & 7) {
            case 0: {  // Connect: mtu (2 bytes), channel count, challenge (4 bytes)
                const uint16_t mtu = static_cast<uint16_t>(next16());
                const uint8_t channels = next();
                const uint32_t challenge = next32();
                const auto payload = make_connect_payload(mtu, channels);
                const RudpCommand c = command(RudpCommandType::Connect, k_system_channel, 1, payload);
                port.send(source, encode(0xFFFF, challenge, port.now(), std::span(&c, 1)));
                break;
            }
            case 1: {  // ACK everything reliable the port sent this source
                std::vector<RudpCommand> acks;
                for (const auto& [header, sent_time] : source.to_ack) {
                    if (acks.size() < max_commands_per_datagram) {
                        acks.push_back(make_ack(header, sent_time));
                    }
                }
                source.to_ack.clear();
                if (!acks.empty()) {
                    port.send(source, encode(source.peer_id, source.challenge, port.now(), acks));
                }
                break;
            }
            case 2: {  // reliable data on a channel: channel, length, bytes
                const uint8_t channel = next() % 4;
                const size_t asked = next();  // read before the room left is taken
                const size_t length = std::min<size_t>(asked, size - std::min(pos, size));
                const RudpCommand c = command(RudpCommandType::Reliable, channel, source.next_seq++,
                                              std::span<const uint8_t>(data + pos, length));
                pos += length;
                port.send(source, encode(source.peer_id, source.challenge, port.now(), std::span(&c, 1)));
                break;
            }
            case 3: {  // Disconnect
                const RudpCommand c =
                    command(RudpCommandType::Disconnect, k_system_channel, source.next_seq++);
                port.send(source, encode(source.peer_id, source.challenge, port.now(), std::span(&c, 1)));
                break;
            }
            case 4: {  // raw bytes: length (2 bytes, up to 1299), bytes
                const size_t asked = next16() % 1300;
                const size_t length = std::min(asked, size - std::min(pos, size));
                port.send(source, std::vector<uint8_t>(data + pos, data + pos + length));
                pos += length;
                break;
            }
            case 5:
                port.pass_time(uint32_t{next()} * 10);
                break;
            case 6:  // a whole second, so that the connect counts start again
                port.pass_time(1000);
                break;
            default: {                        // a raw datagram with this source's header: length, bytes
                const size_t asked = next();  // read before the room left is taken
                const size_t length = std::min<size_t>(asked, size - std::min(pos, size));
                std::vector<uint8_t> bytes = encode(source.peer_id, source.challenge, port.now(), {});
                bytes.insert(bytes.end(), data + pos, data + pos + length);
                bytes[3] = length == 0 ? 0 : data[pos];  // a command count of the fuzzer's choice
                pos += length;
                port.send(source, bytes);
                break;
            }
        }
    }
    return 0;
}
