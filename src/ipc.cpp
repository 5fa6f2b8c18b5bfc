/*
 * Moves length-prefixed frames over a non-blocking stream socket between a parent and its child.
 * Outgoing messages are serialized, framed onto the end of send_buffer and pushed by flush, which
 * keeps whatever the socket does not take; incoming bytes gather in receive_buffer until a whole
 * frame can be cut off its front. A socket error closes the link and throws, so later sends throw
 * as unconnected and later receives yield nothing. The end of the stream is only noted while
 * reading and becomes such a failure once the buffered whole frames are handed out.
 */
#include "ipc.hpp"

#include <cerrno>
#include <charconv>
#include <climits>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "serialization/ipc_binary.hpp"

namespace server {

namespace {

constexpr const char* text_reset_on_send = "Unrecoverable communication error in IPC: Connection reset?";
constexpr const char* text_reset_on_receive = "Unrecoverable communication error in IPC: Connection reset";
constexpr const char* text_socket_error = "Unrecoverable communication error in IPC: Socket error";
constexpr const char* text_unconnected = "Attempted to send message over unconnected IPC!";

// One codec for every link of the process; it keeps no state between calls.
const tavix::ser::IPCBinaryProtocol ipc_codec;

constexpr std::size_t read_block_bytes = 4096;
// One send call takes at most this much, the largest count every platform's send accepts.
constexpr std::size_t max_send_chunk_bytes = INT_MAX;

// Resets the handle after closing it, so a second call does nothing and cannot close a descriptor
// number the system has since given out again.
void close_handle(IPC::Socket& handle) {
    if (handle != IPC::invalid_socket) {
        ::close(static_cast<int>(handle));
        handle = IPC::invalid_socket;
    }
}

bool set_non_blocking(IPC::Socket handle) {
    // A handle beyond the descriptor range would be cut down to another descriptor.
    if (handle > static_cast<IPC::Socket>(INT_MAX)) {
        return false;
    }
    const int fd = static_cast<int>(handle);
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and
    // O_NONBLOCK is added to them.
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// POSIX allows the two codes to differ in value, so both are tested.
bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

std::optional<IPC> IPC::create_pair() {
    // A socket pair rather than a loopback listener: no other local process can connect first and
    // take the child's place. Both ends start close-on-exec; only the child's end is then opened up.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return std::nullopt;
    }
    auto close_both = [&] {
        ::close(fds[0]);
        ::close(fds[1]);
    };
    const int child_flags = ::fcntl(fds[1], F_GETFD);
    if (child_flags < 0 || ::fcntl(fds[1], F_SETFD, child_flags & ~FD_CLOEXEC) != 0) {
        close_both();
        return std::nullopt;
    }
    try {
        // The constructor takes the descriptors over only when it succeeds; after a throw they
        // still belong to this function and the handler closes them.
        return IPC(static_cast<Socket>(fds[0]), static_cast<Socket>(fds[1]));
    } catch (const std::exception&) {
        close_both();
        return std::nullopt;
    }
}

IPC::IPC(Socket adopted) {
    if (adopted != invalid_socket && !set_non_blocking(adopted)) {
        throw std::runtime_error("Failed to configure IPC socket");
    }
    // Assigned last: a throwing constructor does not run the destructor, so after a failure the
    // descriptor is still open and in the caller's hands.
    socket = adopted;
}

IPC::IPC(Socket parent_socket, Socket child) {
    if (parent_socket != invalid_socket && !set_non_blocking(parent_socket)) {
        throw std::runtime_error("Failed to configure parent IPC socket");
    }
    if (child != invalid_socket && !set_non_blocking(child)) {
        throw std::runtime_error("Failed to configure child IPC socket");
    }
    socket = parent_socket;
    child_socket = child;
}

// The source is left with invalid handles and empty buffers, so its destructor closes nothing and
// each descriptor keeps a single owner.
IPC::IPC(IPC&& other) noexcept
    : socket(std::exchange(other.socket, invalid_socket)),
      child_socket(std::exchange(other.child_socket, invalid_socket)),
      receive_buffer(std::exchange(other.receive_buffer, {})),
      send_buffer(std::exchange(other.send_buffer, {})),
      end_of_stream_(std::exchange(other.end_of_stream_, false)) {}

IPC& IPC::operator=(IPC&& other) noexcept {
    if (this != &other) {
        // The handles held so far are closed first, as overwriting them would leak the
        // descriptors. Unsent bytes of the old link are dropped with its buffer.
        close_handle(socket);
        close_handle(child_socket);
        socket = std::exchange(other.socket, invalid_socket);
        child_socket = std::exchange(other.child_socket, invalid_socket);
        receive_buffer = std::exchange(other.receive_buffer, {});
        send_buffer = std::exchange(other.send_buffer, {});
        end_of_stream_ = std::exchange(other.end_of_stream_, false);
    }
    return *this;
}

// Closes without flushing, so bytes still in send_buffer are lost with the object.
IPC::~IPC() {
    close_handle(socket);
    close_handle(child_socket);
}

std::optional<unsigned long long> IPC::parse_handle(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value past the range is reported as an error: 18446744073709551615 still parses,
    // 18446744073709551616 yields nothing.
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

void IPC::close_child() {
    close_handle(child_socket);
}

void IPC::close_socket() {
    close_handle(socket);
    end_of_stream_ = false;
}

// Closes before throwing, so whoever catches the error already sees the link as unconnected.
void IPC::fail(const char* text) {
    close_socket();
    throw std::runtime_error(text);
}

void IPC::send(const tavix::ser::Message& message) {
    if (!connected()) {
        throw std::runtime_error(text_unconnected);
    }
    // Serialized before anything is queued: a failure here leaves send_buffer untouched and the
    // link usable.
    auto body = ipc_codec.serialize_message(message);
    if (!body) {
        throw std::runtime_error("Failed to serialize IPC message: " + body.error().message);
    }
    send_frame(*body);
}

std::optional<tavix::ser::Message> IPC::receive() {
    auto body = receive_frame();
    if (!body) {
        return std::nullopt;
    }
    // The frame has already left receive_buffer, so a body that fails to decode costs only itself
    // and the next call starts at the following header.
    auto message = ipc_codec.deserialize_message(*body);
    if (!message) {
        throw std::runtime_error("Failed to deserialize IPC message: " + message.error().message);
    }
    return std::move(*message);
}

void IPC::send_frame(std::span<const std::uint8_t> body) {
    if (!connected()) {
        throw std::runtime_error(text_unconnected);
    }
    // The length field has 32 bits; a longer body would have its length cut down and the peer
    // would lose the frame boundaries.
    if (body.size() > max_body_bytes) {
        throw std::runtime_error("IPC message too large!");
    }
    const auto length = static_cast<std::uint32_t>(body.size());
    send_buffer.reserve(send_buffer.size() + frame_header_bytes + body.size());
    // Shifting writes big-endian whatever the host's byte order: a body of 300 bytes gets the
    // header 00 00 01 2C.
    send_buffer.push_back(static_cast<std::uint8_t>(length >> 24));
    send_buffer.push_back(static_cast<std::uint8_t>(length >> 16));
    send_buffer.push_back(static_cast<std::uint8_t>(length >> 8));
    send_buffer.push_back(static_cast<std::uint8_t>(length));
    send_buffer.insert(send_buffer.end(), body.begin(), body.end());
    // The new frame stands behind older unsent bytes, which keeps the order. A normal return means
    // queued, not necessarily sent.
    flush();
}

bool IPC::flush() {
    if (!connected()) {
        // Bytes left by a failed send still count, so a closed link can keep returning false; a
        // loop that flushes until done must check connected too.
        return send_buffer.empty();
    }
    const int fd = static_cast<int>(socket);
    std::size_t sent = 0;
    // The socket may take part of a chunk. The count moves on and the buffer is erased once at the
    // end, since each erase at the front shifts all the rest.
    while (sent < send_buffer.size()) {
        const std::size_t chunk = std::min(send_buffer.size() - sent, max_send_chunk_bytes);
        // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE, which ends the
        // process by default; with it the call returns an error.
        const ssize_t n = ::send(fd, send_buffer.data() + sent, chunk, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && would_block(errno)) {
            break;
        }
        // fail throws and the erase after the loop is not reached, so the accepted bytes are
        // removed here.
        send_buffer.erase(send_buffer.begin(), send_buffer.begin() + static_cast<std::ptrdiff_t>(sent));
        fail(text_reset_on_send);
    }
    send_buffer.erase(send_buffer.begin(), send_buffer.begin() + static_cast<std::ptrdiff_t>(sent));
    return send_buffer.empty();
}

std::optional<std::size_t> IPC::whole_frame_body_bytes() const {
    if (receive_buffer.size() < frame_header_bytes) {
        return std::nullopt;
    }
    // size_t arithmetic: a length near 2^32 plus the header must not wrap around.
    const std::size_t length = (std::size_t{receive_buffer[0]} << 24) |
                               (std::size_t{receive_buffer[1]} << 16) |
                               (std::size_t{receive_buffer[2]} << 8) | std::size_t{receive_buffer[3]};
    // The check above keeps this subtraction from wrapping. With a length of 5, 8 buffered bytes
    // give 4 < 5 and wait, while 9 complete the frame; a length of 0 is complete with its header
    // alone.
    if (receive_buffer.size() - frame_header_bytes < length) {
        return std::nullopt;
    }
    return length;
}

void IPC::read_available() {
    const int fd = static_cast<int>(socket);
    std::uint8_t block[read_block_bytes];
    // Stop once a whole frame is buffered: the caller takes it before more is read, so a peer that
    // keeps writing cannot grow the buffer without end within one call.
    while (!whole_frame_body_bytes()) {
        const ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n > 0) {
            // A block may hold the end of one frame and the start of others. The surplus stays
            // buffered, and later calls take whole frames from it without reading the socket.
            receive_buffer.insert(receive_buffer.end(), block, block + n);
            continue;
        }
        if (n == 0) {
            end_of_stream_ = true;
            return;
        }
        if (errno == EINTR) {
            continue;
        }
        if (would_block(errno)) {
            return;
        }
        fail(text_socket_error);
    }
}

std::optional<std::vector<std::uint8_t>> IPC::take_frame() {
    const auto length = whole_frame_body_bytes();
    if (!length) {
        return std::nullopt;
    }
    const auto body_begin = receive_buffer.begin() + static_cast<std::ptrdiff_t>(frame_header_bytes);
    const auto body_end = body_begin + static_cast<std::ptrdiff_t>(*length);
    std::vector<std::uint8_t> body(body_begin, body_end);
    // Erases header and body together, so the next frame's header moves to offset 0. The body is
    // copied out before this because the erase invalidates both iterators.
    receive_buffer.erase(receive_buffer.begin(), body_end);
    return body;
}

std::optional<std::vector<std::uint8_t>> IPC::receive_frame() {
    if (!connected()) {
        return std::nullopt;
    }
    // After the end of the stream only the buffer is drawn on. An incomplete frame left there is
    // not delivered; the call that meets it fails.
    if (!end_of_stream_) {
        read_available();
    }
    if (auto body = take_frame()) {
        return body;
    }
    // The close is reported only once every whole frame read before it has been delivered.
    if (end_of_stream_) {
        fail(text_reset_on_receive);
    }
    return std::nullopt;
}

}  // namespace server
