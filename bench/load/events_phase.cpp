// The event phases of the load program: rooms of actors raising events at a fixed rate against
// the real server binary, reporting delivered events per second, per server CPU-second, and the
// latency from the sender's stamp to the kernel's receive timestamp at each receiver.
//
//   tavix_load events [--rooms 4] [--actors 16] [--rate 30] [--step 4] [--max-rooms 1024]
//                     [--seconds 5] [--workers 8] [--unreliable 0] [--client-frame-ms 10]
//                     [--server-cpu N]
//
// Load grows by rooms, not by faster actors (a client may send 1,500 commands a second,
// acknowledgements included). Rooms are added by `--step` until the server saturates: it no
// longer delivers what the rooms raise, or delivered events per second grow by less than 5%.
// That step's delivered events per server CPU-second is the capacity figure. Then the rooms are
// cut back to half of the saturating count and the latency is measured there. A step in which a
// client dropped or the tool fell behind its own schedule is reported invalid instead of as a
// figure (the tool, not the server, was the limit). `--unreliable` is the share of raises, in
// percent, sent (and so relayed) unreliably. The server runs alone on `--server-cpu` (default:
// the last core), the tool on the other cores.
//
// Clients read every datagram as it arrives and deliver it with its own kernel receive time, but
// service their connection once a client frame (`--client-frame-ms`, 10 by default; 0 services
// after every burst read), as a game does: the ACKs of a frame leave together, in one datagram
// where they fit, and a raise takes the waiting ones along. The step lines count datagrams at
// the clients (on loopback nothing is lost): what the server sent per delivered event, what it
// got per raise, and ACK-only datagrams coming back per datagram it sent.
//
// Latency is from the sender's stamp, taken right before its send, to the kernel's receive
// timestamp at the receiver, which loopback takes inside the server's send call. Besides what the
// server adds (from its socket to its send) it holds the sender's send call and the loopback
// path; the tool measures that floor first, stamp to receive timestamp between two of its own
// sockets, and the server-added figure is the measured one less the floor's median. It also
// measures a trivial relay on the server's core (blocking recv, one sendmmsg to 15 receivers
// that block in recv, at one room's rate): what waking a relay, its sends and waking the
// receivers cost on this machine whatever the relay does, so what the server's own code adds
// beyond that shows too.

#include "events_phase.hpp"
#include "process_stats.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "serialization/message.hpp"
#include "serialization/protocol.hpp"
#include "transport/rudp_peer.hpp"
#include "transport/udp_socket.hpp"
#include "transport/udp_socket_sink.hpp"

namespace {

namespace kind = tavix::ser::message_kind;
using tavix::rudp::RudpConnectionState;
using tavix::ser::Value;

constexpr std::uint8_t load_event_code = 1;

std::int64_t clock_ns(clockid_t id) {
    timespec t{};
    ::clock_gettime(id, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct EventSettings {
    int rooms = 4;
    int actors = 16;
    int rate = 30;
    int step = 4;
    int max_rooms = 1024;
    int seconds = 5;
    int workers = 8;
    int unreliable_percent = 0;
    int server_cpu = -1;  // the last core
    // How often a client services its connection, as a game does once a frame; 0: after every
    // burst of datagrams read.
    std::uint32_t client_frame_ms = 10;
    std::string server = TAVIX_SERVER_BINARY;
};

// The client's socket, counting the datagrams its peer sends and how many of them hold ACKs only.
class CountingSink : public tavix::rudp::UdpSocketSink {
  public:
    CountingSink(tavix::rudp::UdpSocket& socket, std::atomic<long>& sent, std::atomic<long>& acks_only)
        : UdpSocketSink(socket), sent_(sent), acks_only_(acks_only) {}
    bool send_buffers(std::span<const std::span<const std::uint8_t>> pieces,
                      const tavix::rudp::RudpEndpoint& to) override {
        sent_.fetch_add(1, std::memory_order_relaxed);
        // An ACK is 20 bytes, the datagram header 12: a datagram of ACKs only is 12 + 20 n bytes
        // and its first command, right behind the header, has type 1 or 16.
        std::size_t size = 0;
        for (auto piece : pieces) {
            size += piece.size();
        }
        if (size > 12 && (size - 12) % 20 == 0 && !pieces.empty() && is_ack_only(pieces, size)) {
            acks_only_.fetch_add(1, std::memory_order_relaxed);
        }
        return UdpSocketSink::send_buffers(pieces, to);
    }

  private:
    static bool is_ack_only(std::span<const std::span<const std::uint8_t>> pieces, std::size_t size) {
        // The type byte of every command: at 12, 32, 52, ...
        std::size_t at = 0;
        std::size_t next_type = 12;
        for (auto piece : pieces) {
            while (next_type < at + piece.size() && next_type < size) {
                const std::uint8_t type = piece[next_type - at];
                if (type != 1 && type != 16) {
                    return false;
                }
                next_type += 20;
            }
            at += piece.size();
        }
        return true;
    }
    std::atomic<long>& sent_;
    std::atomic<long>& acks_only_;
};

enum class Stage { connecting, initing, authenticating, joining, seated, dead };

struct Actor {
    int room = 0;
    int index = 0;  // within the room; 0 creates it
    std::unique_ptr<tavix::rudp::UdpSocket> socket;
    std::unique_ptr<CountingSink> sink;
    std::unique_ptr<tavix::rudp::RudpPeer> peer;
    std::unique_ptr<tavix::ser::IProtocol> codec;
    Stage stage = Stage::connecting;
    bool join_sent = false;
    std::int64_t next_raise_ns = 0;
    // Kernel receive time of the datagram being handled, on the monotonic clock.
    std::int64_t received_ns = 0;
};

// Reads one datagram and the kernel's receive time of it, on the monotonic clock (the time of the
// call when the socket gives none); -1 when nothing is waiting.
ssize_t receive_stamped(int fd, std::span<std::uint8_t> buffer, std::int64_t realtime_offset_ns,
                        std::int64_t& received_ns) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const auto got = ::recvmsg(fd, &msg, 0);
    if (got < 0) {
        return got;
    }
    received_ns = clock_ns(CLOCK_MONOTONIC);
    for (auto* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec t{};
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            received_ns =
                static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec - realtime_offset_ns;
        }
    }
    return got;
}

constexpr std::size_t latency_buckets = 200'000;  // 1 us each; the last holds everything longer

// Shared between the coordinator and the worker processes.
struct Totals {
    std::atomic<int> rooms{0};  // rooms to open, each by worker room % workers
    std::atomic<int> seated{0};
    std::atomic<int> dropped{0};
    std::atomic<long> delivered{0};
    std::atomic<long> raised{0};
    // Datagrams the clients got (what the server sent them) and sent (what the server got).
    std::atomic<long> datagrams_in{0};
    std::atomic<long> datagrams_out{0};
    std::atomic<long> acks_only_out{0};
    // Largest lag behind the raising schedule seen since the last reset, in microseconds.
    std::atomic<long> worst_lag_us{0};
    std::atomic<int> active_rooms{0};
    std::atomic<bool> collect_latency{false};
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> latency_us[latency_buckets];
};

class EventThread {
  public:
    EventThread(const EventSettings& s, Totals& totals, int worker, std::uint16_t port,
                std::int64_t realtime_offset_ns)
        : settings_(s),
          totals_(totals),
          worker_(worker),
          port_(port),
          realtime_offset_ns_(realtime_offset_ns) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    }
    ~EventThread() { ::close(epoll_); }

    void run() {
        std::vector<std::int64_t> samples;
        while (!totals_.stop) {
            open_pending();
            epoll_event events[256];
            const int n = ::epoll_wait(epoll_, events, 256, 1);
            for (int i = 0; i < n; ++i) {
                read(*static_cast<Actor*>(events[i].data.ptr), samples);
            }
            const auto now_ns = clock_ns(CLOCK_MONOTONIC);
            const auto now_ms = tavix::rudp::steady_ms();
            const int active = totals_.active_rooms;
            // Every actor is serviced once a client frame: its ACKs, retransmissions and pings
            // leave then; a raise services at once (and takes the waiting ACKs along).
            const bool service_all = now_ms - last_service_ms_ >= settings_.client_frame_ms;
            if (service_all) {
                last_service_ms_ = now_ms;
            }
            for (auto& a : actors_) {
                if (a->stage == Stage::dead) {
                    continue;
                }
                if (a->stage == Stage::seated && a->room < active && settings_.rate > 0 &&
                    now_ns >= a->next_raise_ns) {
                    const long lag_us = static_cast<long>((now_ns - a->next_raise_ns) / 1000);
                    long worst = totals_.worst_lag_us;
                    while (lag_us > worst && !totals_.worst_lag_us.compare_exchange_weak(worst, lag_us)) {
                    }
                    raise(*a);
                    a->next_raise_ns += 1'000'000'000 / settings_.rate;
                    if (now_ns - a->next_raise_ns > 1'000'000'000) {
                        a->next_raise_ns = now_ns;  // a stall is counted once, not caught up
                    }
                }
                if (service_all) {
                    a->peer->service(now_ms);
                }
            }
            // Only the latency phase keeps its samples.
            if (!totals_.collect_latency) {
                samples.clear();
            } else if (!samples.empty()) {
                flush(samples);
            }
        }
        flush(samples);
    }

  private:
    void flush(std::vector<std::int64_t>& samples) {
        if (totals_.collect_latency) {
            for (const auto ns : samples) {
                const auto us = static_cast<std::size_t>(std::max<std::int64_t>(0, ns / 1000));
                totals_.latency_us[std::min(us, latency_buckets - 1)].fetch_add(1, std::memory_order_relaxed);
            }
        }
        samples.clear();
    }

    void open_pending() {
        for (const int target = totals_.rooms; next_room_ < target; ++next_room_) {
            if (next_room_ % settings_.workers != worker_) {
                continue;
            }
            for (int i = 0; i < settings_.actors; ++i) {
                open(next_room_, i);
            }
        }
        // Joiners follow once the room's creator sits in it.
        for (auto& a : actors_) {
            if (a->stage == Stage::authenticating && a->index > 0 && creator_seated(a->room) &&
                !a->join_sent) {
                send_join(*a);
            }
        }
    }

    bool creator_seated(int room) const {
        for (const auto& a : actors_) {
            if (a->room == room && a->index == 0) {
                return a->stage == Stage::seated;
            }
        }
        return false;
    }

    void open(int room, int index) {
        auto a = std::make_unique<Actor>();
        a->room = room;
        a->index = index;
        // Each actor from its own loopback address: a port admits 16 new connections a second
        // per source address.
        const int n = room * settings_.actors + index;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl((127u << 24) | (3u << 16) | (static_cast<std::uint32_t>(n / 250) << 8) |
                                      static_cast<std::uint32_t>(n % 250 + 1));
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(port_);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
            std::fprintf(stderr, "cannot open the socket of actor %d (descriptor limit?)\n", n);
            totals_.dropped.fetch_add(1);
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        a->socket = std::make_unique<tavix::rudp::UdpSocket>(fd);
        a->sink = std::make_unique<CountingSink>(*a->socket, totals_.datagrams_out, totals_.acks_only_out);
        tavix::rudp::RudpOptions options;
        options.time_base = tavix::rudp::steady_ms();
        a->peer = std::make_unique<tavix::rudp::RudpPeer>(options);
        a->codec = tavix::ser::make_protocol(1, 8);
        auto* raw = a.get();
        a->peer->on_command = [this, raw](tavix::rudp::RudpCommand&& command) { on_command(*raw, command); };
        a->peer->on_state_change = [this, raw](RudpConnectionState state) { on_state(*raw, state); };
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = raw;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
        a->peer->connect(*a->sink, tavix::rudp::steady_ms());
        actors_.push_back(std::move(a));
    }

    void send(Actor& a, std::uint8_t opcode, tavix::ser::Dictionary parameters,
              tavix::rudp::RudpDelivery delivery = tavix::rudp::RudpDelivery::reliable) {
        tavix::ser::Message message;
        auto& request = message.emplace<kind::operation_request>();
        request.opcode = opcode;
        request.parameters = std::move(parameters);
        if (auto frame = a.codec->serialize_message(message)) {
            a.peer->send(std::span<const std::uint8_t>(frame->data(), frame->size()), {0, delivery});
        }
    }

    void send_join(Actor& a) {
        a.join_sent = true;
        a.stage = Stage::joining;
        send(a, a.index == 0 ? 227 : 226, {{255, Value("load-" + std::to_string(a.room))}});
    }

    void raise(Actor& a) {
        // Spread evenly: every hundredth raise in turn, `unreliable_percent` of each hundred.
        const bool unreliable = (raises_++ * 37 % 100) < static_cast<unsigned>(settings_.unreliable_percent);
        // The stamp is taken last, just before the send.
        send(a, 253,
             {{244, Value(static_cast<unsigned char>(load_event_code))},
              {246, Value(static_cast<unsigned char>(0))},
              {245, Value(static_cast<long long>(clock_ns(CLOCK_MONOTONIC)))}},
             unreliable ? tavix::rudp::RudpDelivery::unreliable : tavix::rudp::RudpDelivery::reliable);
        a.peer->service(tavix::rudp::steady_ms());
        totals_.raised.fetch_add(1, std::memory_order_relaxed);
    }

    void on_state(Actor& a, RudpConnectionState state) {
        if (state == RudpConnectionState::connected && a.stage == Stage::connecting) {
            a.stage = Stage::initing;
            tavix::ser::Message message;
            auto& init = message.emplace<kind::init>();
            init.protocol_major = 1;
            init.protocol_minor = 8;
            if (auto frame = a.codec->serialize_message(message)) {
                a.peer->send(std::span<const std::uint8_t>(frame->data(), frame->size()),
                             {0, tavix::rudp::RudpDelivery::reliable});
            }
        } else if (state == RudpConnectionState::disconnected && a.stage != Stage::dead) {
            if (a.stage == Stage::seated) {
                totals_.seated.fetch_sub(1);
            }
            // Why it went, as far as the client knows: a command given up, or the server's Disconnect.
            std::fprintf(
                stderr,
                "actor %d.%d disconnected: %zu commands unacknowledged, rtt %d ms, %zu ready to deliver\n",
                a.room, a.index, a.peer->resend_list.size(), a.peer->rtt, a.peer->held_bytes());
            a.stage = Stage::dead;
            totals_.dropped.fetch_add(1);
        }
    }

    void on_command(Actor& a, const tavix::rudp::RudpCommand& command) {
        const auto payload = command.payload();
        auto message =
            a.codec->deserialize_message(std::span<const unsigned char>(payload.data(), payload.size()));
        if (!message) {
            return;
        }
        if (message->index() == kind::event) {
            const auto& event = message->get<kind::event>();
            if (event.code == load_event_code) {
                totals_.delivered.fetch_add(1, std::memory_order_relaxed);
                if (const auto* stamp =
                        event.parameters.get_or_null(245).get_if<tavix::ser::value_index::int64>()) {
                    samples_.push_back(a.received_ns - *stamp);
                }
            }
            return;
        }
        if (message->index() == kind::init_response && a.stage == Stage::initing) {
            a.stage = Stage::authenticating;
            const auto user = "load-" + std::to_string(a.room) + "-" + std::to_string(a.index);
            send(a, 230, {{220, Value("1.0")}, {224, Value("load")}, {225, Value(user)}});
            return;
        }
        if (message->index() != kind::operation_response) {
            return;
        }
        const auto& response = message->get<kind::operation_response>();
        if (response.return_code != 0) {
            std::fprintf(stderr, "actor %d.%d: operation %d answered %d %s\n", a.room, a.index,
                         response.opcode, response.return_code, response.debug_message.value_or("").c_str());
            a.stage = Stage::dead;
            totals_.dropped.fetch_add(1);
            return;
        }
        if (response.opcode == 230 && a.index == 0) {
            send_join(a);
        } else if ((response.opcode == 226 || response.opcode == 227) && a.stage == Stage::joining) {
            a.stage = Stage::seated;
            a.next_raise_ns = clock_ns(CLOCK_MONOTONIC) + (1'000'000'000 / std::max(1, settings_.rate)) *
                                                              a.index / std::max(1, settings_.actors);
            totals_.seated.fetch_add(1);
        }
    }

    void read(Actor& a, std::vector<std::int64_t>& samples) {
        std::uint8_t buffer[1500];
        for (;;) {
            const auto got = receive_stamped(a.socket->handle(), buffer, realtime_offset_ns_, a.received_ns);
            if (got < 0) {
                break;
            }
            totals_.datagrams_in.fetch_add(1, std::memory_order_relaxed);
            samples_.clear();
            a.peer->receive_datagram(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)),
                                     tavix::rudp::steady_ms());
            // Delivered now, while the datagram's timestamp is the one in hand; the ACKs wait for
            // the actor's next service.
            while (a.peer->dispatch_one()) {
            }
            samples.insert(samples.end(), samples_.begin(), samples_.end());
        }
        if (settings_.client_frame_ms == 0) {
            a.peer->service(tavix::rudp::steady_ms());
        }
    }

    const EventSettings& settings_;
    Totals& totals_;
    int worker_ = 0;
    std::uint16_t port_;
    std::int64_t realtime_offset_ns_;
    int epoll_ = -1;
    int next_room_ = 0;
    std::uint32_t last_service_ms_ = 0;
    unsigned raises_ = 0;
    std::vector<std::unique_ptr<Actor>> actors_;
    std::vector<std::int64_t> samples_;
};

int server_core(const EventSettings& s) {
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return static_cast<int>(s.server_cpu >= 0 && s.server_cpu < cores ? s.server_cpu : cores - 1);
}

// The kernel thread that takes over a core's softirq work when there is much of it. On loopback
// that work is the delivery of the server's datagrams into the clients' sockets, begun in the
// server's send call and continued there when the call has done its share: work the server's
// sends cause on its core, though not charged to the server.
pid_t softirq_thread_of(int core) {
    const std::string wanted = "ksoftirqd/" + std::to_string(core);
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == wanted) {
            return static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
        }
    }
    return 0;
}

// The server on one game port, CCU 0, alone on its core; the tool keeps the others.
pid_t start_event_server(const EventSettings& s, const std::string& dir, std::uint16_t port) {
    std::ofstream config(dir + "/config.yml");
    config << "NoBanner: true\nCCU: 0\nServers:\n  GameServer:\n    - port: " << port
           << "\n      external_address: 127.0.0.1:" << port << "\n      allow_unsolicited: true\n";
    config.close();
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    const long server_cpu = server_core(s);
    const pid_t pid = load::spawn_server(s.server, dir, cores > 1 ? static_cast<int>(server_cpu) : -1);
    if (cores > 1) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (long c = 0; c < cores; ++c) {
            if (c != server_cpu) {
                CPU_SET(static_cast<int>(c), &set);
            }
        }
        ::sched_setaffinity(0, sizeof set, &set);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return pid;
}

struct StepResult {
    double delivered_per_s = 0;
    double per_cpu_s = 0;
    double cpu_share = 0;
    // Share of the interval the server was runnable but another program had its core, and the
    // share the core itself was taken away (steal time of a virtual machine).
    double wait_share = 0;
    double steal_share = 0;
    // The core's softirq thread, and delivered events per CPU-second of server and that thread.
    double softirq_share = 0;
    double per_core_s = 0;
    double raised_per_s = 0;
    // Datagrams the server sent per delivered event; ACK-only datagrams back per datagram sent;
    // datagrams the server got per raised event.
    double out_per_event = 0;
    double acks_per_datagram = 0;
    double in_per_raise = 0;
    // The server delivered less than what was raised: past what it can carry.
    bool saturated = false;
    bool valid = false;
    std::string why;
};

// Seconds the process has waited, runnable, for a core (the second figure of its schedstat): how
// much other programs had the server's core.
double run_queue_wait_s(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double on_cpu = 0;
    double waiting = 0;
    in >> on_cpu >> waiting;
    return waiting / 1e9;
}

// A core's steal and total time from /proc/stat, in clock ticks: the time the machine under this
// system (a virtual machine's host) gave the core to others, which no process is charged with.
struct CoreTime {
    double steal = 0;
    double total = 0;
};
CoreTime core_time(int core) {
    std::ifstream in("/proc/stat");
    const std::string wanted = "cpu" + std::to_string(core);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        if (name != wanted) {
            continue;
        }
        CoreTime t;
        double value = 0;
        for (int i = 1; fields >> value; ++i) {
            // user nice system idle iowait irq softirq steal (guest times are in user already)
            if (i <= 8) {
                t.total += value;
            }
            if (i == 8) {
                t.steal = value;
            }
        }
        return t;
    }
    return {};
}

// One measured interval with the rooms below `active` raising.
StepResult measure(Totals& totals, pid_t server, pid_t softirq, int core, int seconds, int actors,
                   long scheduled_per_s) {
    const CoreTime core_before = core_time(core);
    const int dropped_before = totals.dropped;
    totals.worst_lag_us = 0;
    const long raised_before = totals.raised;
    const double cpu_before = load::read_proc(server).cpu_s;
    const double wait_before = run_queue_wait_s(server);
    const double softirq_before = softirq != 0 ? load::read_proc(softirq).cpu_s : 0;
    const long delivered_before = totals.delivered;
    const long in_before = totals.datagrams_in;
    const long out_before = totals.datagrams_out;
    const long acks_before = totals.acks_only_out;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = load::read_proc(server).cpu_s - cpu_before;
    const double waited = run_queue_wait_s(server) - wait_before;
    const double softirq_cpu = softirq != 0 ? load::read_proc(softirq).cpu_s - softirq_before : 0;
    const long delivered = totals.delivered - delivered_before;
    const long raised = totals.raised - raised_before;
    const double raised_per_s = static_cast<double>(raised) / elapsed;
    const auto in = static_cast<double>(totals.datagrams_in - in_before);
    StepResult r;
    r.wait_share = waited / elapsed;
    const CoreTime core_after = core_time(core);
    r.steal_share = core_after.total > core_before.total
                        ? (core_after.steal - core_before.steal) / (core_after.total - core_before.total)
                        : 0;
    r.softirq_share = softirq_cpu / elapsed;
    r.per_core_s = cpu + softirq_cpu > 0 ? static_cast<double>(delivered) / (cpu + softirq_cpu) : 0;
    r.delivered_per_s = static_cast<double>(delivered) / elapsed;
    r.per_cpu_s = cpu > 0 ? static_cast<double>(delivered) / cpu : 0;
    r.cpu_share = cpu / elapsed;
    r.raised_per_s = raised_per_s;
    r.out_per_event = delivered > 0 ? in / static_cast<double>(delivered) : 0;
    r.acks_per_datagram = in > 0 ? static_cast<double>(totals.acks_only_out - acks_before) / in : 0;
    r.in_per_raise =
        raised > 0 ? static_cast<double>(totals.datagrams_out - out_before) / static_cast<double>(raised) : 0;
    r.valid = true;
    r.saturated = r.delivered_per_s < 0.95 * raised_per_s * (actors - 1);
    if (totals.dropped != dropped_before) {
        r.valid = false;
        r.why = "a client dropped";
    } else if (raised_per_s < 0.95 * static_cast<double>(scheduled_per_s)) {
        // The tool could not keep its own schedule: what it measured is its own limit.
        r.valid = false;
        r.why = "the tool raised " + std::to_string(static_cast<long>(raised_per_s)) + " of " +
                std::to_string(scheduled_per_s) + " events/s, worst lag " +
                std::to_string(totals.worst_lag_us / 1000) + " ms";
    }
    return r;
}

bool wait_seated(Totals& totals, int count, int timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (totals.seated < count && totals.dropped == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return totals.seated >= count;
}

std::uint64_t samples_in(const Totals& totals) {
    std::uint64_t n = 0;
    for (const auto& bucket : totals.latency_us) {
        n += bucket.load();
    }
    return n;
}

// The bucket (in us) below which a share `p` of the samples lie.
double percentile(const Totals& totals, double p) {
    const auto total = samples_in(totals);
    const auto wanted = static_cast<std::uint64_t>(p * static_cast<double>(total));
    std::uint64_t seen = 0;
    for (std::size_t us = 0; us < latency_buckets; ++us) {
        seen += totals.latency_us[us].load();
        if (seen > wanted) {
            return static_cast<double>(us);
        }
    }
    return static_cast<double>(latency_buckets);
}

struct Floor {
    double p50_us = 0;
    double p99_us = 0;
};

Floor percentiles_of(std::vector<std::int64_t> ns) {
    Floor floor;
    if (!ns.empty()) {
        std::sort(ns.begin(), ns.end());
        floor.p50_us = static_cast<double>(ns[ns.size() / 2]) / 1000;
        floor.p99_us = static_cast<double>(ns[ns.size() * 99 / 100]) / 1000;
    }
    return floor;
}

// Stamp to kernel receive timestamp between two sockets of the tool, the same way a client
// stamps and a receiver reads: the part of the measured latency that is not the server's.
Floor loopback_floor() {
    const int a = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int b = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int on = 1;
    ::setsockopt(b, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    Floor floor;
    if (a < 0 || b < 0 || ::bind(b, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(b, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(a, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return floor;
    }
    const std::int64_t offset = clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_MONOTONIC);
    std::vector<std::int64_t> ns;
    for (int i = 0; i < 20000; ++i) {
        std::uint8_t payload[64] = {};
        const std::int64_t stamp = clock_ns(CLOCK_MONOTONIC);
        if (::send(a, payload, sizeof payload, 0) < 0) {
            break;
        }
        std::uint8_t buffer[64];
        std::int64_t received_ns = 0;
        if (receive_stamped(b, buffer, offset, received_ns) < 0) {
            break;
        }
        ns.push_back(received_ns - stamp);
    }
    ::close(a);
    ::close(b);
    return percentiles_of(std::move(ns));
}

// The same path through a trivial relay: a process alone on the server's core that blocks in
// recv and sends each datagram on to `fanout` receivers with one sendmmsg; the tool sends a
// stamped datagram at `rate` a second and its receivers block in recv, as the actors' workers
// sleep. What the machine charges any relay (waking it, the sends, waking the receivers), so
// that what the server's own code adds shows apart from it.
Floor trivial_relay_floor(const EventSettings& s, int fanout, int rate, int count) {
    auto bound_socket = [] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return fd;
    };
    auto address_of = [](int fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return address;
    };
    const int relay = bound_socket();
    std::vector<int> receivers;
    std::vector<sockaddr_in> targets;
    const int on = 1;
    for (int i = 0; i < fanout; ++i) {
        receivers.push_back(bound_socket());
        ::setsockopt(receivers.back(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
        targets.push_back(address_of(receivers.back()));
    }
    const pid_t child = ::fork();
    if (child == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(server_core(s), &set);
        ::sched_setaffinity(0, sizeof set, &set);
        std::uint8_t buffer[64];
        std::vector<mmsghdr> messages(static_cast<std::size_t>(fanout));
        iovec iov{};
        for (;;) {
            const auto got = ::recv(relay, buffer, sizeof buffer, 0);
            if (got <= 0) {
                _exit(0);
            }
            iov = {buffer, static_cast<std::size_t>(got)};
            for (int i = 0; i < fanout; ++i) {
                messages[static_cast<std::size_t>(i)] = {};
                messages[static_cast<std::size_t>(i)].msg_hdr.msg_name =
                    &targets[static_cast<std::size_t>(i)];
                messages[static_cast<std::size_t>(i)].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                messages[static_cast<std::size_t>(i)].msg_hdr.msg_iov = &iov;
                messages[static_cast<std::size_t>(i)].msg_hdr.msg_iovlen = 1;
            }
            ::sendmmsg(relay, messages.data(), static_cast<unsigned>(fanout), 0);
        }
    }
    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in relay_address = address_of(relay);
    ::connect(sender, reinterpret_cast<const sockaddr*>(&relay_address), sizeof relay_address);
    const std::int64_t offset = clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_MONOTONIC);
    std::vector<std::int64_t> ns;
    for (int n = 0; n < count; ++n) {
        std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / std::max(1, rate)));
        std::uint8_t payload[40] = {};
        const std::int64_t stamp = clock_ns(CLOCK_MONOTONIC);
        if (::send(sender, payload, sizeof payload, 0) < 0) {
            break;
        }
        for (const int fd : receivers) {
            std::uint8_t buffer[64];
            std::int64_t received_ns = 0;
            if (receive_stamped(fd, buffer, offset, received_ns) >= 0) {
                ns.push_back(received_ns - stamp);
            }
        }
    }
    ::shutdown(relay, SHUT_RDWR);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    for (const int fd : receivers) {
        ::close(fd);
    }
    ::close(sender);
    ::close(relay);
    return percentiles_of(std::move(ns));
}

}  // namespace

int run_events_phase(int argc, char** argv) {
    EventSettings s;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
        if (arg == "--rooms") {
            s.rooms = std::max(1, next());
        } else if (arg == "--actors") {
            s.actors = std::max(2, next());
        } else if (arg == "--rate") {
            s.rate = std::max(1, next());
        } else if (arg == "--step") {
            s.step = std::max(1, next());
        } else if (arg == "--max-rooms") {
            s.max_rooms = next();
        } else if (arg == "--seconds") {
            s.seconds = std::max(1, next());
        } else if (arg == "--workers") {
            s.workers = std::clamp(next(), 1, 32);
        } else if (arg == "--unreliable") {
            s.unreliable_percent = std::clamp(next(), 0, 100);
        } else if (arg == "--client-frame-ms") {
            s.client_frame_ms = static_cast<std::uint32_t>(std::max(0, next()));
        } else if (arg == "--server-cpu") {
            s.server_cpu = next();
        } else if (arg == "--server" && i + 1 < argc) {
            s.server = argv[++i];
        }
    }
    s.max_rooms = std::max(s.max_rooms, s.rooms);
    // One descriptor per actor, and some to spare.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = static_cast<rlim_t>(s.max_rooms * s.actors + 256);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < wanted) {
        std::fprintf(stderr, "events: %d actors need %lu descriptors, the limit is %lu\n",
                     s.max_rooms * s.actors, static_cast<unsigned long>(wanted),
                     static_cast<unsigned long>(limit.rlim_cur));
        return 1;
    }

    const Floor floor = loopback_floor();
    // One room's raises (16 × 30 a second), each to the 15 others, for about four seconds.
    const Floor relay_floor =
        trivial_relay_floor(s, s.actors - 1, s.actors * s.rate, std::max(200, 4 * s.actors * s.rate));
    const std::int64_t offset = clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_MONOTONIC);
    auto* shared = static_cast<Totals*>(
        ::mmap(nullptr, sizeof(Totals), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));

    // A server and the workers with their actors, fresh for each part: what an overload left
    // behind (dropped clients, queues) must not reach the latency figure.
    struct Run {
        pid_t server = 0;
        std::string dir;
        std::vector<pid_t> workers;
    };
    auto start_run = [&]() {
        Run run;
        std::uint16_t port = 0;
        // The port was free a moment ago; on a shared machine another program may take it first.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = load::free_udp_port();
            char dir_template[] = "/tmp/tavix_load_XXXXXX";
            run.dir = ::mkdtemp(dir_template);
            run.server = start_event_server(s, run.dir, port);
            std::ifstream out(run.dir + "/server.out");
            const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
            if (text.find("Failed to bind") == std::string::npos) {
                break;
            }
            ::kill(run.server, SIGINT);
            ::waitpid(run.server, nullptr, 0);
            std::error_code ignored;
            std::filesystem::remove_all(run.dir, ignored);
        }
        new (shared) Totals{};
        for (int w = 0; w < s.workers; ++w) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                {
                    EventThread worker(s, *shared, w, port, offset);
                    worker.run();
                }
                _exit(0);
            }
            run.workers.push_back(pid);
        }
        std::printf("  server pid %d, port %u\n", run.server, port);
        return run;
    };
    // True when the server ended cleanly and no client dropped; else its output is kept.
    auto end_run = [&](Run& run) {
        shared->stop = true;
        for (const pid_t pid : run.workers) {
            ::waitpid(pid, nullptr, 0);
        }
        ::kill(run.server, SIGINT);
        int status = 0;
        ::waitpid(run.server, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("  server did not end cleanly (status %d); its output is in %s/server.out\n", status,
                        run.dir.c_str());
            return false;
        }
        if (shared->dropped > 0) {
            std::printf("  %d clients dropped; the server's output is in %s/server.out\n",
                        shared->dropped.load(), run.dir.c_str());
            return false;
        }
        std::error_code ignored;
        std::filesystem::remove_all(run.dir, ignored);
        return true;
    };
    Totals& totals = *shared;
    const pid_t softirq = softirq_thread_of(server_core(s));
    auto grow_to = [&](int count) {
        totals.rooms = count;
        return wait_seated(totals, count * s.actors, 60);
    };

    std::printf("events: %d actors a room at %d events/s each (%d%% unreliable), %d worker processes\n",
                s.actors, s.rate, s.unreliable_percent, s.workers);
    std::printf(
        "  loopback floor, stamp to receive timestamp between two sockets of the tool: p50 %.0f us, p99 %.0f "
        "us\n",
        floor.p50_us, floor.p99_us);
    std::printf(
        "  a trivial relay on the server's core, one datagram to %d receivers at %d a second: p50 %.0f us, "
        "p99 "
        "%.0f us\n",
        s.actors - 1, s.actors * s.rate, relay_floor.p50_us, relay_floor.p99_us);
    int exit_code = 0;
    double best = 0;
    int saturating_rooms = 0;
    StepResult capacity;
    StepResult last_carried;
    bool tool_limited = false;
    Run run = start_run();
    for (int target = s.rooms; target <= s.max_rooms; target += s.step) {
        if (!grow_to(target)) {
            std::printf("  %d rooms: invalid (only %d of %d actors seated, %d dropped)\n", target,
                        totals.seated.load(), target * s.actors, totals.dropped.load());
            exit_code = 1;
            tool_limited = true;
            break;
        }
        totals.active_rooms = target;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto r = measure(totals, run.server, softirq, server_core(s), s.seconds, s.actors,
                               static_cast<long>(target) * s.actors * s.rate);
        if (!r.valid && r.why == "a client dropped" && r.cpu_share >= 0.9 && last_carried.valid) {
            // Clients the busy server could no longer answer in time: it was overloaded, and the
            // step before is the most it carried.
            std::printf("  %d rooms: overloaded (clients dropped, server CPU %.0f%%)\n", target,
                        100 * r.cpu_share);
            saturating_rooms = target - s.step;
            capacity = last_carried;
            break;
        }
        if (!r.valid) {
            std::printf("  %d rooms: invalid (%s)\n", target, r.why.c_str());
            tool_limited = true;
            break;
        }
        std::printf(
            "  %d rooms x %d actors: %.0f delivered events/s (%.0f%% of the raised events' receivers), %.0f "
            "per server CPU-second (server %.0f%% of one core), %.0f counting its core's softirq thread "
            "(%.0f%%); "
            "server datagrams out %.3f per delivered event, in %.2f per raise, ACK-only datagrams back %.2f "
            "per "
            "datagram out; waited %.1f%% for its core, steal %.0f%% of it%s\n",
            target, s.actors, r.delivered_per_s,
            100 * r.delivered_per_s / std::max(1.0, r.raised_per_s * (s.actors - 1)), r.per_cpu_s,
            100 * r.cpu_share, r.per_core_s, 100 * r.softirq_share, r.out_per_event, r.in_per_raise,
            r.acks_per_datagram, 100 * r.wait_share, 100 * r.steal_share, r.saturated ? " (saturated)" : "");
        std::fflush(stdout);
        const bool stopped_growing = r.delivered_per_s < best * 1.05;
        best = std::max(best, r.delivered_per_s);
        if (r.saturated || stopped_growing) {
            saturating_rooms = target;
            // Past its capacity a server may deliver less than before (its queues and the
            // retransmissions they cause): the most it delivered is the figure.
            capacity =
                last_carried.valid && last_carried.delivered_per_s > r.delivered_per_s ? last_carried : r;
            break;
        }
        last_carried = r;
    }
    // An overloaded server may drop clients: that is what saturation looks like, not a fault.
    const bool overloaded = saturating_rooms > 0;
    if (!end_run(run) && !overloaded) {
        exit_code = 1;
    }
    if (saturating_rooms > 0) {
        std::printf(
            "  saturation at %d rooms; capacity (the most delivered): %.0f delivered events/s, %.0f per "
            "server "
            "CPU-second (server CPU %.0f%%), %.0f counting the softirq thread of its core (%.0f%%)\n",
            saturating_rooms, capacity.delivered_per_s, capacity.per_cpu_s, 100 * capacity.cpu_share,
            capacity.per_core_s, 100 * capacity.softirq_share);
    } else {
        std::printf("  not saturated%s: no capacity figure\n",
                    tool_limited ? " before the tool reached its limit" : " within --max-rooms");
        saturating_rooms = std::max(s.rooms, totals.active_rooms.load());
    }

    // Latency at half the saturating load, on a fresh server.
    const int half = std::max(1, saturating_rooms / 2);
    run = start_run();
    StepResult r;
    // Seated in steps, as in the search: a thousand joins at once are a burst of their own.
    bool seated = true;
    for (int rooms = std::min(half, s.rooms); seated && rooms < half;
         rooms = std::min(half, rooms + s.step)) {
        seated = grow_to(rooms);
    }
    if (seated && grow_to(half)) {
        totals.active_rooms = half;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        totals.collect_latency = true;
        r = measure(totals, run.server, softirq, server_core(s), s.seconds, s.actors,
                    static_cast<long>(half) * s.actors * s.rate);
        totals.collect_latency = false;
    } else {
        r.why = "not every actor seated";
    }
    if (!r.valid || r.saturated) {
        std::printf("  latency at %d rooms: invalid (%s)\n", half, r.valid ? "saturated" : r.why.c_str());
        exit_code = 1;
    } else {
        const double p50 = percentile(totals, 0.5);
        const double p99 = percentile(totals, 0.99);
        std::printf(
            "  latency at %d rooms (%.0f delivered events/s, server CPU %.0f%% and its core's softirq thread "
            "%.0f%%, waited %.1f%% for its core, steal %.0f%% of it; server datagrams out %.3f per delivered "
            "event), sender's "
            "stamp to "
            "kernel receive: p50 %.0f us, p99 %.0f us over %llu events; server-added (less the loopback "
            "floor's "
            "p50): p50 %.0f us, p99 %.0f us; beyond the trivial relay's p50 and p99: %.0f us, %.0f us\n",
            half, r.delivered_per_s, 100 * r.cpu_share, 100 * r.softirq_share, 100 * r.wait_share,
            100 * r.steal_share, r.out_per_event, p50, p99,
            static_cast<unsigned long long>(samples_in(totals)), std::max(0.0, p50 - floor.p50_us),
            std::max(0.0, p99 - floor.p50_us), std::max(0.0, p50 - relay_floor.p50_us),
            std::max(0.0, p99 - relay_floor.p99_us));
    }
    std::fflush(stdout);
    if (!end_run(run)) {
        exit_code = 1;
    }
    return exit_code;
}
