#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "serialization/message.hpp"

namespace server {

// The message link between a parent process and one child over a connected local stream socket.
//
// Frame on the wire, both directions, back to back:
//   offset 0, 4 bytes: body length N, unsigned, big-endian
//   offset 4, N bytes: the IPCBinary body of one message
//
// The link is non-blocking and driven from the main thread. Bytes a send could not hand to the
// socket stay in `send_buffer`; `flush` pushes them on, so the owner calls it on every tick (or when
// the socket is reported writable) and a last message is never left behind.
class IPC {
  public:
    using Socket = std::uint64_t;
    static constexpr Socket invalid_socket = ~Socket{0};
    static constexpr std::size_t frame_header_bytes = 4;
    static constexpr std::size_t max_body_bytes = 0xFFFFFFFFu;

    // This process's end; invalid when unconnected or failed.
    Socket socket = invalid_socket;
    // Parent only, from `create_pair` until `close_child`: the end the child inherits.
    Socket child_socket = invalid_socket;
    // Received bytes not yet taken as a whole frame.
    std::vector<std::uint8_t> receive_buffer;
    // Framed bytes not yet accepted by the socket.
    std::vector<std::uint8_t> send_buffer;

    // The parent's side of a new link with `child_socket` set (inheritable, the parent's end is
    // close-on-exec); no value when any step fails.
    static std::optional<IPC> create_pair();

    // Adopts one end (a child's inherited handle). The invalid value builds an unconnected link.
    // Throws std::runtime_error when the socket cannot be set up; the caller keeps the handle then.
    explicit IPC(Socket socket);
    // Throws std::runtime_error when either socket cannot be set up; the caller keeps both then.
    IPC(Socket parent_socket, Socket child_socket);

    IPC(IPC&& other) noexcept;
    IPC& operator=(IPC&& other) noexcept;
    IPC(const IPC&) = delete;
    IPC& operator=(const IPC&) = delete;
    ~IPC();

    // A non-empty run of decimal digits that fits 64 bits; nothing for anything else.
    static std::optional<unsigned long long> parse_handle(std::string_view text);

    void close_child();

    bool connected() const { return socket != invalid_socket; }
    bool has_pending_send() const { return !send_buffer.empty(); }

    // Frames and sends one message (IPCBinary body); throws std::runtime_error on failure.
    void send(const tavix::ser::Message& message);
    // Reads what the socket holds and yields at most one whole message; throws std::runtime_error
    // on failure. A body that does not decode is dropped and the link stays connected. Callers
    // call it until it yields nothing.
    std::optional<tavix::ser::Message> receive();

    // Sending and receiving one raw body; the message operations run through these.
    void send_frame(std::span<const std::uint8_t> body);
    std::optional<std::vector<std::uint8_t>> receive_frame();

    // Sends what `send_buffer` still holds, as far as the socket takes it. True when nothing is
    // left. A link that is not connected does nothing. Throws like `send` when the socket fails.
    bool flush();

  private:
    void close_socket();
    [[noreturn]] void fail(const char* text);
    void read_available();
    std::optional<std::vector<std::uint8_t>> take_frame();
    // The body length of the frame at the front of `receive_buffer` once all of it is there.
    std::optional<std::size_t> whole_frame_body_bytes() const;

    // The peer closed its end; whole frames already read are still delivered before the close is
    // reported.
    bool end_of_stream_ = false;
};

}  // namespace server
