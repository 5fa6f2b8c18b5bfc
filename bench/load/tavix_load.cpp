// Load program: many real clients against the real server binary over loopback, reporting the
// server's memory and CPU per client from /proc.
//
//   tavix_load idle  [--clients 20000] [--first 1000] [--keys] [--workers 4] [--seconds 20]
//   tavix_load churn [--clients 400] [--workers 4] [--seconds 10]
//   tavix_load ping  [--clients 100,200,400] [--rate 600] [--workers 4] [--seconds 10]
//   tavix_load floor [--clients 20000] [--rate 40000] [--workers 4] [--seconds 10]
//
// Clients complete the transport handshake and the init (and, with --keys, the key exchange),
// then behave as a real idle client: they answer what the server sends and ping when silent.
// A port admits 16 new connections per source address per second and holds at most 16,384
// peers, so the clients come from many loopback addresses (127.0.<worker+1>.<1..64>) and the
// server gets two game-server ports. Clients are spread over worker processes, as one process
// may not hold 20,000 sockets.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "events_phase.hpp"
#include "floor_phase.hpp"
#include "process_stats.hpp"
#include "serialization/binary_v18.hpp"
#include "serialization/message.hpp"
#include "transport/datagram_sink.hpp"
#include "transport/rudp_peer.hpp"

namespace {

using load::free_udp_port;
using load::ProcStat;
using load::read_proc;

using tavix::rudp::RudpConnectionState;
using tavix::rudp::RudpPeer;

constexpr int k_max_workers = 16;
constexpr int k_addresses_per_worker = 64;
// Below the server's 16 per address, port and second, so that no Connect waits for a retry.
constexpr int k_connects_per_address_port_second = 12;

// Idle clients stay connected, churn clients disconnect as soon as they are ready, and ping
// clients keep at most one ping in flight each.
enum class Mode : int { idle, churn, ping };

// Shared between the coordinator and the workers (anonymous shared memory).
struct Shared {
    // The coordinator writes target and stop; each worker writes only its own slot of the other
    // arrays, and the coordinator sums them. The ready count falls again when a ready client
    // disconnects, while failed and completed only grow, so an interval is measured as a
    // difference.
    std::atomic<int> target[k_max_workers];
    std::atomic<int> ready[k_max_workers];
    std::atomic<int> failed[k_max_workers];
    std::atomic<long> completed[k_max_workers];  // churn cycles or ping round trips
    std::atomic<int> stop;
};

// Filled in before the fork, so every worker process holds its own copy with the same values.
struct Settings {
    Mode mode = Mode::idle;
    // Idle mode ends at the last entry, churn uses the first, and ping measures at each entry in
    // turn.
    std::vector<int> clients{20000};
    // The lower of the two client counts in idle mode. Memory per client comes from the growth
    // between the two, so the server's fixed footprint cancels out.
    int first = 1000;
    bool keys = false;
    int workers = 4;
    int seconds = 20;
    int rate = 600;  // pings per second per client
    std::string server = TAVIX_SERVER_BINARY;
    uint16_t ports[2] = {0, 0};
};

uint32_t now_ms() {
    return tavix::rudp::steady_ms();
}

// A connected UDP socket as the place a client peer's datagrams go.
class FdSink : public tavix::rudp::DatagramSink {
  public:
    int fd = -1;
    bool is_open() const override { return fd >= 0; }
    // Nothing to do here: open_client creates the socket non-blocking.
    void set_non_blocking(bool) override {}
    bool send_buffers(std::span<const std::span<const uint8_t>> pieces,
                      const tavix::rudp::RudpEndpoint&) override {
        // The pieces go out as one datagram without being copied together first; the array bounds
        // how many one call takes. The endpoint argument is not needed, as the socket is already
        // connected.
        iovec iov[200];
        size_t n = std::min<size_t>(pieces.size(), 200);
        for (size_t i = 0; i < n; ++i) {
            iov[i].iov_base = const_cast<uint8_t*>(pieces[i].data());
            iov[i].iov_len = pieces[i].size();
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = n;
        return ::sendmsg(fd, &msg, 0) >= 0;
    }
    // The socket is connected before the peer gets the sink, so the sink itself opens nothing.
    bool connect(const std::string&, uint16_t) override { return false; }
};

// A client goes from connecting to initing, then through keying when keys are wanted, to ready. A
// disconnect in any of these phases makes it dead, and it does not come back: a new Client takes
// its place.
enum class Phase { connecting, initing, keying, ready, dead };

// Held by unique_ptr so that its address stays fixed when the vector grows: the peer's callbacks
// and by_fd keep raw pointers to it, and the peer is connected through its sink.
struct Client {
    FdSink sink;
    std::unique_ptr<RudpPeer> peer;
    std::unique_ptr<tavix::ser::IProtocol> codec;
    Phase phase = Phase::dead;
    bool ping_outstanding = false;
    uint32_t next_ping_ms = 0;
};

// The event loop of one worker process, single-threaded, so its members need no locks; only the
// counters in Shared are seen by other processes.
struct Worker {
    const Settings& settings;
    Shared& shared;
    int index;
    int epoll_fd = -1;
    std::vector<std::unique_ptr<Client>> clients;
    // Indexed by descriptor and not owning. An entry is null once its socket is closed, so an
    // event for that number finds no client.
    std::vector<Client*> by_fd;
    // Clients that are not dead; the loop opens new ones while this is below the target. dead_
    // counts those waiting to be removed from the vector.
    int live_ = 0;
    int dead_ = 0;
    // New connections this second per (address, port).
    uint32_t pace_second = 0;
    std::vector<int> pace;
    size_t next_slot = 0;

    Worker(const Settings& s, Shared& sh, int i) : settings(s), shared(sh), index(i) {
        epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
        // One count for each pair of source address and server port: 64 * 2 = 128 slots, so a
        // worker opens at most 128 * 12 = 1,536 clients in one clock second.
        pace.assign(k_addresses_per_worker * 2, 0);
    }

    void send_message(Client& c, const tavix::ser::Message& message) {
        // A message the codec cannot serialize is dropped without a report.
        auto frame = c.codec->serialize_message(message);
        if (frame) {
            c.peer->send(std::span<const uint8_t>(frame->data(), frame->size()),
                         {0, tavix::rudp::RudpDelivery::reliable});
        }
    }

    void send_ping(Client& c, uint32_t now) {
        tavix::ser::Message message;
        auto& request = message.emplace<tavix::ser::message_kind::internal_operation_request>();
        request.opcode = 1;
        request.parameters[1] = tavix::ser::Value(static_cast<int>(now));
        send_message(c, message);
        c.ping_outstanding = true;
        // Whole milliseconds: a rate of 200 gives 5 ms, and a rate above 1000 gives 0, which
        // leaves the round trip to set the pace. A rate of zero or less counts as 1.
        const uint32_t interval = 1000u / static_cast<uint32_t>(std::max(1, settings.rate));
        // The schedule advances from the due time, not from the send time, so small delays do not
        // add up. A client far behind does not catch up in a burst: due at 100 with an interval of
        // 5, but sent at 150, it is next due at 150.
        c.next_ping_ms = std::max(c.next_ping_ms + interval, now);
    }

    void become_ready(Client& c) {
        // The phase and the count change before the churn disconnect, because on_state takes one
        // off the ready count only for a client in the ready phase. The total then balances even
        // if the state change is reported inside the disconnect call.
        c.phase = Phase::ready;
        shared.ready[index].fetch_add(1);
        if (settings.mode == Mode::churn) {
            shared.completed[index].fetch_add(1);
            c.peer->disconnect(false);
        }
    }

    void on_command(Client& c, tavix::rudp::RudpCommand&& command) {
        // Replies move the client through its phases. A payload that does not decode is ignored,
        // and so is an init or key response that arrives in the wrong phase.
        auto message = c.codec->deserialize_message(command.payload());
        if (!message) {
            return;
        }
        namespace kind = tavix::ser::message_kind;
        if (message->index() == kind::init_response && c.phase == Phase::initing) {
            if (settings.keys) {
                auto request = c.codec->make_key_exchange_request();
                if (request) {
                    c.peer->send(std::span<const uint8_t>(request->data(), request->size()),
                                 {0, tavix::rudp::RudpDelivery::reliable});
                }
                c.phase = Phase::keying;
            } else {
                become_ready(c);
            }
        } else if (message->index() == kind::internal_operation_response) {
            const auto& response = message->get<kind::internal_operation_response>();
            if (response.opcode == 0 && c.phase == Phase::keying) {
                // A response the codec refuses leaves the client in keying, so it is not counted
                // as ready.
                if (c.codec->handle_key_exchange_response(response)) {
                    become_ready(c);
                }
            } else if (response.opcode == 1) {
                // Opcode 1 is the one send_ping uses, so this reply frees the client to send its
                // next ping. Relaxed order is enough, as no other data depends on the counter.
                c.ping_outstanding = false;
                shared.completed[index].fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    void on_state(Client& c, RudpConnectionState state, uint32_t now) {
        if (state == RudpConnectionState::connected && c.phase == Phase::connecting) {
            c.phase = Phase::initing;
            tavix::ser::Message message;
            auto& init = message.emplace<tavix::ser::message_kind::init>();
            init.protocol_major = 1;
            init.protocol_minor = 8;
            send_message(c, message);
            // The ping schedule starts at the connection, so the first ping is due as soon as the
            // client is ready.
            c.next_ping_ms = now;
        } else if (state == RudpConnectionState::disconnected) {
            if (c.phase == Phase::ready) {
                shared.ready[index].fetch_sub(1);
            }
            // Only a churn client that had become ready ends as planned; any other disconnect
            // counts as a failure, including an idle or ping client lost after it was ready.
            if (c.phase != Phase::ready || settings.mode != Mode::churn) {
                shared.failed[index].fetch_add(1);
            }
            c.phase = Phase::dead;
            // The count drops at once, so the loop may open a replacement, but the object stays
            // until the sweep in run(): this code runs inside a callback of the client's own peer.
            --live_;
            ++dead_;
        }
    }

    // Opens a new client on a free slot if the pace allows; false when it does not.
    bool open_client(uint32_t now) {
        // The counts start afresh when the clock enters a new second.
        if (now / 1000 != pace_second) {
            pace_second = now / 1000;
            std::fill(pace.begin(), pace.end(), 0);
        }
        const size_t key = next_slot % pace.size();
        // Slots are filled in turn, so when the next one is full the others are too, and trying
        // them would not help before the next second.
        if (pace[key] >= k_connects_per_address_port_second) {
            return false;
        }
        // An even key takes the first port and an odd key the second: key 5 is address index 2 on
        // ports[1], and for worker 0 the local address is 127.0.1.3.
        const int address = static_cast<int>(key / 2);
        const uint16_t port = settings.ports[key % 2];
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl((127u << 24) | (static_cast<uint32_t>(index + 1) << 8) | (address + 1));
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
            ::close(fd);
            return false;
        }
        // Counted only after bind and connect succeed, so a failed attempt uses up no place and
        // the same slot is tried again.
        ++pace[key];
        ++next_slot;
        auto c = std::make_unique<Client>();
        Client* raw = c.get();
        c->sink.fd = fd;
        tavix::rudp::RudpOptions options;
        options.max_commands_per_second = 1'000'000;
        c->peer = std::make_unique<RudpPeer>(options);
        c->codec = std::make_unique<tavix::ser::BinaryV18>();
        c->phase = Phase::connecting;
        // The callbacks capture the raw pointer because the unique_ptr is moved into the vector
        // below; they stay valid as long as the vector holds the client.
        c->peer->on_command = [this, raw](tavix::rudp::RudpCommand&& command) {
            on_command(*raw, std::move(command));
        };
        c->peer->on_state_change = [this, raw](RudpConnectionState s) { on_state(*raw, s, now_ms()); };
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
        // The kernel hands out the lowest free descriptor, so a table indexed by number stays
        // compact even under churn.
        if (static_cast<size_t>(fd) >= by_fd.size()) {
            by_fd.resize(static_cast<size_t>(fd) + 1, nullptr);
        }
        by_fd[static_cast<size_t>(fd)] = raw;
        ++live_;
        // Started last, once the sink, callbacks, epoll entry and table entry are in place, so
        // that no state change or datagram finds the client half set up.
        c->peer->connect(c->sink, now);
        clients.push_back(std::move(c));
        return true;
    }

    void close_client(Client& c) {
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.sink.fd, nullptr);
        // Cleared before the close, since the next socket may get the same number. Setting the
        // sink's descriptor to -1 below likewise keeps a late send from reaching that new socket.
        // The caller removes the Client itself.
        by_fd[static_cast<size_t>(c.sink.fd)] = nullptr;
        ::close(c.sink.fd);
        c.sink.fd = -1;
    }

    void read_ready(int timeout_ms) {
        epoll_event events[512];
        // Takes up to 512 sockets at a time; epoll is level-triggered here, so the rest are
        // reported by the next call. On an error n is -1 and the loop does not run.
        const int n = ::epoll_wait(epoll_fd, events, 512, timeout_ms);
        uint8_t buffer[1500];
        for (int i = 0; i < n; ++i) {
            Client* c = by_fd[static_cast<size_t>(events[i].data.fd)];
            if (c == nullptr) {
                continue;
            }
            // Reads until recv fails, which on this non-blocking socket is also how an empty queue
            // shows.
            for (;;) {
                const ssize_t got = ::recv(c->sink.fd, buffer, sizeof(buffer), 0);
                if (got < 0) {
                    break;
                }
                c->peer->receive_datagram(std::span<const uint8_t>(buffer, static_cast<size_t>(got)),
                                          now_ms());
            }
            // Answered at once, as a real client does: what arrived is delivered, a pinging client
            // sends its next ping when it is due, and one flush takes the ACKs and the ping out
            // together (as a client that flushes once per frame does).
            const uint32_t now = now_ms();
            if (c->phase == Phase::dead) {
                continue;
            }
            c->peer->set_clock(now);
            // The phase is checked before each command because handling one can disconnect the
            // client, as churn mode does when it becomes ready.
            while (c->phase != Phase::dead && c->peer->dispatch_one()) {
            }
            // The signed difference stays right when the 32-bit millisecond clock wraps: with now
            // at 5 and the due time 5 before the wrap, it is 10, so the ping is due.
            if (settings.mode == Mode::ping && c->phase == Phase::ready && !c->ping_outstanding &&
                static_cast<int32_t>(now - c->next_ping_ms) >= 0) {
                send_ping(*c, now);
            }
            c->peer->service(now);
        }
    }

    void run() {
        uint32_t last_service = 0;
        while (shared.stop.load() == 0) {
            const uint32_t now = now_ms();
            // Read on every round, so the coordinator can raise it at any time. A lower target
            // closes nobody; it only stops new clients from being opened.
            const int target = shared.target[index].load();
            // Opened one at a time, paced; in churn mode a finished client makes room for a new one.
            for (int tries = 0; tries < 64 && live_ < target; ++tries) {
                if (!open_client(now)) {
                    break;
                }
            }
            // The short timeout keeps a quiet worker coming back to its timers, its target and the
            // stop flag.
            read_ready(2);
            // Reading serves only clients that received something. This pass, at most every 10 ms,
            // reaches the silent ones too, whose peers need the clock and whose pings may have
            // come due since their last reply.
            if (now - last_service >= 10) {
                last_service = now;
                for (auto& c : clients) {
                    if (c->phase == Phase::dead) {
                        continue;
                    }
                    if (settings.mode == Mode::ping && c->phase == Phase::ready && !c->ping_outstanding &&
                        static_cast<int32_t>(now - c->next_ping_ms) >= 0) {
                        send_ping(*c, now);
                    }
                    c->peer->service(now);
                }
            }
            // Finished clients go (their peers are done with their sockets).
            if (dead_ > 0) {
                dead_ = 0;
                // The predicate closes sockets as it goes, which works because remove_if applies
                // it exactly once to each element. Removal waits until here so that no callback
                // erases from the vector while a loop walks it.
                auto gone = std::remove_if(clients.begin(), clients.end(), [&](auto& c) {
                    if (c->phase == Phase::dead) {
                        close_client(*c);
                        return true;
                    }
                    return false;
                });
                clients.erase(gone, clients.end());
            }
        }
        // On stop the sockets are just closed, with no disconnect sent; the coordinator ends the
        // server right after the workers.
        for (auto& c : clients) {
            close_client(*c);
        }
    }
};

pid_t start_server(const Settings& s, const std::string& dir) {
    std::ofstream config(dir + "/config.yml");
    config << "NoBanner: true\nServers:\n  GameServer:\n";
    for (uint16_t port : s.ports) {
        config << "    - port: " << port << "\n      external_address: 127.0.0.1:" << port << "\n";
    }
    // Closed before the spawn so that the whole text is on disk when the server reads it.
    config.close();
    const pid_t pid = load::spawn_server(s.server, dir);
    // A fixed wait for startup; nothing here checks that the server is listening.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return pid;
}

int total(std::atomic<int>* values, int workers) {
    // The slots are read one after another while workers go on counting, so the sum is close to,
    // not exactly, one moment's value.
    int sum = 0;
    for (int i = 0; i < workers; ++i) {
        sum += values[i].load();
    }
    return sum;
}

long total(std::atomic<long>* values, int workers) {
    long sum = 0;
    for (int i = 0; i < workers; ++i) {
        sum += values[i].load();
    }
    return sum;
}

void set_target(Shared& shared, int clients, int workers) {
    for (int i = 0; i < workers; ++i) {
        // The first workers take the remainder: 10 clients over 4 workers become 3, 3, 2, 2.
        shared.target[i].store(clients / workers + (i < clients % workers ? 1 : 0));
    }
}

// Waits until `clients` are ready (or 120 s passed), then lets the server settle.
bool reach(Shared& shared, int clients, int workers) {
    set_target(shared, clients, workers);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (total(shared.ready, workers) < clients && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Read again after the loop, which may have ended on the deadline. The callers here measure in
    // either case, so the printed count tells whether the step was complete.
    const int ready = total(shared.ready, workers);
    std::printf("  %d clients ready (%d failed so far)\n", ready, total(shared.failed, workers));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return ready >= clients;
}

std::vector<int> parse_list(const char* text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        // std::stoi throws on a part that does not start with a number.
        out.push_back(std::stoi(part));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Lines as they come: a profiler attached by hand waits for them.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Settings s;
    if (argc < 2) {
        std::fprintf(stderr, "usage: tavix_load idle|churn|ping|events|floor [options]\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "events") {
        return run_events_phase(argc, argv);
    }
    if (mode == "floor") {
        return run_floor_phase(argc, argv);
    }
    s.mode = mode == "churn" ? Mode::churn : mode == "ping" ? Mode::ping : Mode::idle;
    // These defaults are set before the options are read, so an explicit --clients or --seconds
    // still wins.
    if (s.mode == Mode::churn) {
        s.clients = {400};
        s.seconds = 10;
    } else if (s.mode == Mode::ping) {
        s.clients = {100, 200, 400};
        s.seconds = 10;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the following argument and steps over it; at the end of the line it gives an empty
        // text, which atoi reads as 0.
        auto next = [&] { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--clients") {
            s.clients = parse_list(next());
        } else if (arg == "--first") {
            s.first = std::atoi(next());
        } else if (arg == "--keys") {
            s.keys = true;
        } else if (arg == "--workers") {
            // The arrays in Shared have k_max_workers slots, so a larger number would index past
            // them.
            s.workers = std::clamp(std::atoi(next()), 1, k_max_workers);
        } else if (arg == "--seconds") {
            s.seconds = std::atoi(next());
        } else if (arg == "--rate") {
            s.rate = std::atoi(next());
        } else if (arg == "--server") {
            s.server = next();
        }
    }
    s.ports[0] = free_udp_port();
    s.ports[1] = free_udp_port();
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char dir_template[] = "/tmp/tavix_load_XXXXXX";
    const std::string dir = ::mkdtemp(dir_template);

    auto* shared = static_cast<Shared*>(
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    // Constructed in the mapping before any fork, so all processes use the same counters. The
    // targets start at 0, and workers open no clients until set_target runs.
    new (shared) Shared{};
    const pid_t server = start_server(s, dir);
    std::vector<pid_t> workers;
    for (int w = 0; w < s.workers; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Built after the fork, so each worker has its own epoll instance. The _exit below
            // keeps the child from going on into the coordinator's code or flushing its copied
            // output.
            Worker worker(s, *shared, w);
            worker.run();
            _exit(0);
        }
        workers.push_back(pid);
    }
    std::printf("server pid %d, ports %u %u, %d workers, %s\n", server, s.ports[0], s.ports[1], s.workers,
                mode.c_str());
    const ProcStat start = read_proc(server);
    std::printf("  server RSS at start: %ld KiB\n", start.rss_kib);

    if (s.mode == Mode::idle) {
        const int last = s.clients.back();
        reach(*shared, s.first, s.workers);
        const ProcStat at_first = read_proc(server);
        reach(*shared, last, s.workers);
        const ProcStat at_last = read_proc(server);
        // For example, growth from 30,000 KiB at 1,000 clients to 410,000 KiB at 20,000 is 380,000
        // / 19,000 = 20 KiB per client.
        std::printf("  RSS %ld KiB at %d clients, %ld KiB at %d clients: %.2f KiB per client%s\n",
                    at_first.rss_kib, s.first, at_last.rss_kib, last,
                    static_cast<double>(at_last.rss_kib - at_first.rss_kib) / (last - s.first),
                    s.keys ? " (keys exchanged)" : "");
        // A fresh sample, so that the CPU spent on connecting the clients stays out of the idle
        // figure.
        const ProcStat before = read_proc(server);
        std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
        const ProcStat after = read_proc(server);
        std::printf("  server CPU with %d idle clients: %.1f%% of one core over %d s (%d failed)\n",
                    total(shared->ready, s.workers), 100.0 * (after.cpu_s - before.cpu_s) / s.seconds,
                    s.seconds, total(shared->failed, s.workers));
    } else if (s.mode == Mode::churn) {
        set_target(*shared, s.clients.front(), s.workers);
        // Churn has no ready count to wait for, as clients leave once they are ready; a fixed 3 s
        // keeps the initial burst out of the measurement.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const ProcStat before = read_proc(server);
        const long done_before = total(shared->completed, s.workers);
        std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
        const ProcStat after = read_proc(server);
        const long done = total(shared->completed, s.workers) - done_before;
        // For example, 0.5 s of CPU over 10 s and 10,000 connections is 5% of a core and 50 us per
        // connection; with none completed, the cost is printed as 0.
        std::printf(
            "  %ld connections set up (handshake + init) in %d s: %.0f per second, server CPU %.1f%%, "
            "%.1f us per connection\n",
            done, s.seconds, static_cast<double>(done) / s.seconds,
            100.0 * (after.cpu_s - before.cpu_s) / s.seconds,
            done > 0 ? 1e6 * (after.cpu_s - before.cpu_s) / static_cast<double>(done) : 0.0);
    } else {
        for (int clients : s.clients) {
            // Clients from the previous step stay connected, so going from 100 to 200 opens only
            // 100 more.
            reach(*shared, clients, s.workers);
            const ProcStat before = read_proc(server);
            const long done_before = total(shared->completed, s.workers);
            std::this_thread::sleep_for(std::chrono::seconds(s.seconds));
            const ProcStat after = read_proc(server);
            const long done = total(shared->completed, s.workers) - done_before;
            const double cpu = after.cpu_s - before.cpu_s;
            // The rate printed is what was achieved, which may be below the --rate asked for,
            // since a client waits for each reply before its next ping.
            std::printf("  %d clients: %.0f round trips/s, server CPU %.1f%%, %.2f us per round trip\n",
                        clients, static_cast<double>(done) / s.seconds, 100.0 * cpu / s.seconds,
                        done > 0 ? 1e6 * cpu / static_cast<double>(done) : 0.0);
        }
    }
    std::fflush(stdout);
    // Workers are stopped and reaped before the server gets its signal, so no client is still
    // running when the server goes away.
    shared->stop.store(1);
    for (pid_t pid : workers) {
        ::waitpid(pid, nullptr, 0);
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    // With an error code remove_all does not throw, so a failed cleanup does not change the exit
    // status.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
