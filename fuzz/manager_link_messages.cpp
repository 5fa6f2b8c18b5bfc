// Bytes a parent or a child process writes on its link, read by a real server manager (a child
// with two children of its own) through its own tick, as in the running server. What must hold:
// every whole frame that does not decode is dropped with one warning naming its link, and no
// other frame is; nothing a link sends comes back on that link, and whatever goes out on the
// other links is a whole frame that decodes; a link whose peer hangs up is reported lost once
// (the parent's: the manager stops), the others are served on.
//
// Input: repeated [link, 1 byte: 0 parent, 1 and 2 the children, 3 hang up the link named by
// bits 2-3][length, 1 byte][that many bytes].
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "ipc.hpp"
#include "logger.hpp"
#include "serialization/ipc_binary.hpp"
#include "server_manager.hpp"
#include "subprocess.hpp"
#include "support/canonical.hpp"

namespace {

using fuzz_support::require;

// Warnings and errors of every logger, kept for the oracle.
struct LogLines : spdlog::sinks::base_sink<spdlog::details::null_mutex> {
    std::vector<std::string> lines;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level >= spdlog::level::warn) {
            lines.emplace_back(msg.payload.begin(), msg.payload.end());
        }
    }
    void flush_() override {}
};

std::shared_ptr<LogLines>& log_lines() {
    static std::shared_ptr<LogLines> lines = [] {
        auto made = std::make_shared<LogLines>();
        server::logger_factory = [made](const std::string& name) {
            auto logger = std::make_shared<spdlog::logger>(name, made);
            logger->set_level(spdlog::level::warn);
            return logger;
        };
        return made;
    }();
    return lines;
}

// The harness's end of one link, and the frames it wrote so far.
struct Link {
    int fd = -1;
    std::string name;
    std::vector<uint8_t> written;  // bytes not yet part of a whole frame
    size_t expected_drops = 0;
    bool open = true;

    void write(std::span<const uint8_t> bytes, const tavix::ser::IPCBinaryProtocol& codec) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            require(n > 0, "the manager stopped reading a link");
            done += static_cast<size_t>(n);
        }
        written.insert(written.end(), bytes.begin(), bytes.end());
        while (written.size() >= 4) {
            const size_t length =
                size_t{written[0]} << 24 | size_t{written[1]} << 16 | size_t{written[2]} << 8 | written[3];
            if (written.size() - 4 < length) {
                break;
            }
            if (!codec.deserialize_message(std::span<const unsigned char>(written.data() + 4, length))) {
                ++expected_drops;
            }
            written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(4 + length));
        }
    }

    // Everything the manager sent on this link since the last call.
    std::vector<uint8_t> read_all() {
        std::vector<uint8_t> out;
        uint8_t block[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, block, sizeof block, MSG_DONTWAIT);
            if (n <= 0) {
                return out;
            }
            out.insert(out.end(), block, block + n);
        }
    }
};

size_t count_lines(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t count = 0;
    for (const auto& line : lines) {
        count += line.starts_with(prefix) ? 1 : 0;
    }
    return count;
}

// The bytes are whole frames of messages that decode.
void check_frames(const std::vector<uint8_t>& bytes, const tavix::ser::IPCBinaryProtocol& codec) {
    size_t pos = 0;
    while (pos < bytes.size()) {
        require(bytes.size() - pos >= 4, "a partial frame header");
        const size_t length = size_t{bytes[pos]} << 24 | size_t{bytes[pos + 1]} << 16 |
                              size_t{bytes[pos + 2]} << 8 | bytes[pos + 3];
        require(bytes.size() - pos - 4 >= length, "a partial frame");
        require(codec.deserialize_message(std::span<const unsigned char>(bytes.data() + pos + 4, length))
                    .has_value(),
                "a relayed frame does not decode");
        pos += 4 + length;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const tavix::ser::IPCBinaryProtocol codec;
    auto& lines = log_lines()->lines;
    lines.clear();

    int parent_pair[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, parent_pair) == 0,
            "socketpair");
    std::array<Link, 3> links;
    links[0].fd = parent_pair[1];
    links[0].name = "the parent";
    std::vector<int> child_ends;
    server::handle_start_subprocess = [&child_ends](const std::string& handle) {
        // The child's end, kept by the harness instead of a child process.
        child_ends.push_back(::dup(std::stoi(handle)));
    };
    server::ServerManagerConfig config;
    for (const uint16_t port : {7001, 7002}) {
        server::ServerConfig entry;
        entry.type = server::ServerType::GameServer;
        entry.port = port;
        entry.subprocess = true;
        config.servers.push_back(entry);
    }
    {
        server::ServerManager manager(config, server::IPC(static_cast<server::IPC::Socket>(parent_pair[0])));
        manager.socket_wait_ms = 1;  // 0 would wait without end
        require(child_ends.size() == 2 && manager.children.size() == 2, "children set up");
        for (size_t i = 0; i < 2; ++i) {
            links[i + 1].fd = child_ends[i];
            links[i + 1].name = "subprocess on port " + std::to_string(7001 + i);
            links[i + 1].read_all();  // its configuration
        }
        require(lines.empty(), "warnings while setting up");

        size_t pos = 0;
        bool running = true;
        while (running && pos + 2 <= size) {
            const uint8_t op = data[pos];
            const size_t length = std::min<size_t>(data[pos + 1], size - pos - 2);
            pos += 2;
            Link& link = links[(op & 3) == 3 ? (op >> 2) % 3 : op & 3];
            if ((op & 3) == 3) {
                if (link.open) {
                    ::shutdown(link.fd, SHUT_RDWR);
                    link.open = false;
                }
            } else if (link.open) {
                link.write(std::span<const uint8_t>(data + pos, length), codec);
                pos += length;
            }
            running = manager.tick();
            require(manager.current_ipc_source == nullptr, "a message source left set");
            for (Link& other : links) {
                if (other.open) {
                    const auto sent = other.read_all();
                    require(&other != &link || sent.empty(), "a message came back on its own link");
                    check_frames(sent, codec);
                }
            }
            for (const Link& each : links) {
                require(
                    count_lines(lines, "Dropped a message from " + each.name + ":") == each.expected_drops,
                    "dropped frames and warnings differ");
            }
            require(running == links[0].open, "the manager runs on without its parent, or stopped with it");
        }
        // One more tick hears every hang-up; each lost child link is reported once.
        if (running) {
            manager.tick();
        }
        for (size_t i = 1; i < 3; ++i) {
            require(
                count_lines(lines, "Lost the link to " + links[i].name + ":") == (links[i].open ? 0u : 1u),
                "lost link not reported once");
        }
        require(count_lines(lines, "Failed to apply a message") == 0,
                "a decoded message could not be applied");
    }
    for (const Link& link : links) {
        ::close(link.fd);
    }
    return 0;
}
