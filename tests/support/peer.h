// A hand-made other end of the connection, for tests that play the peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace test {

// An owned socket descriptor.
struct Socket {
    int fd = -1;
    Socket() = default;
    explicit Socket(int f) : fd(f) {}
    Socket(Socket&& other) noexcept : fd(other.fd) { other.fd = -1; }
    Socket& operator=(Socket&& other) noexcept;
    ~Socket();
    bool valid() const { return fd >= 0; }
};

// Connects to host:port, optionally from a chosen local address (such as
// 127.0.0.2). Retries a refused connection until `limit` has passed.
Socket connect_tcp(const std::string& host, std::uint16_t port, const std::string& from = "",
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

// Listens on host:port; port 0 picks one, read back with local_port.
Socket listen_tcp(const std::string& host, std::uint16_t port);
std::uint16_t local_port(const Socket& socket);
// Waits at most `limit` for a connection.
Socket accept_tcp(const Socket& listener, std::chrono::milliseconds limit = std::chrono::seconds(20));
// True when a connection to `listener` waits to be accepted. Asked once the
// tool has ended, the answer is final.
bool connection_waits(const Socket& listener);

bool send_all(const Socket& socket, const std::string& bytes);
// Reads until the peer closes or `limit` passes; `closed` tells which.
std::string receive_until_close(const Socket& socket, bool* closed,
                                std::chrono::milliseconds limit = std::chrono::seconds(30));
// The same for a stream too large to hold: keeps its first and its last
// `keep` bytes in *head and *tail, only counts the rest, and returns how many
// arrived in all.
std::uint64_t count_until_close(const Socket& socket, std::size_t keep, std::string* head, std::string* tail,
                                bool* closed, std::chrono::milliseconds limit = std::chrono::seconds(30));
// True when the peer has sent its end of stream within `limit` (nothing else
// may arrive first).
bool sees_end_of_stream(const Socket& socket, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Reads and drops what arrives until the stream ends or `limit` passes;
// true when the connection ended in a reset, also one that followed the
// peer's end of stream, rather than in a close alone.
bool ends_in_reset(const Socket& socket, std::chrono::milliseconds limit = std::chrono::seconds(30));
void shut_down_sending(const Socket& socket);
// Every blocking send and receive on the socket gives up after `limit`, so a
// tool that stops reading or writing cannot hang the test.
void bound_blocking_calls(const Socket& socket, std::chrono::seconds limit = std::chrono::seconds(20));
// Ends the connection with a reset instead of a close.
void reset(Socket& socket);

// Sends `bytes` on `socket`, which it takes, from a thread of its own, so
// that a tool that stops reading holds up nobody; a send that fails because
// the tool went away just ends, and no blocking call waits more than 20 s.
// With `hold`, the connection stays open until the sender is let go of, for
// 30 s at most; otherwise its stream ends once all is sent. Letting go of
// it waits for the thread.
struct BackgroundSender {
    BackgroundSender(Socket socket, std::string bytes, bool hold = false);
    std::jthread thread;
};

// A port that nothing is bound to right now, on any address, and that no
// other test of the suite draws while this process lives.
std::uint16_t free_port();

// A port on 127.0.0.1 held bound, not listening and without SO_REUSEADDR,
// for as long as the socket lives: a connect to it is refused, and no other
// test's listener can take it meanwhile, as one can a port free_port() only
// found free.
Socket refusing_port();

// The 8-byte big-endian length that opens the stream.
std::string header(std::uint64_t length);

}  // namespace test
