/*
 * Plays the other end of a TCP connection with plain blocking sockets whose waits are bounded by
 * poll, a deadline or a socket timeout. Socket owns the descriptor, and a failure to connect,
 * listen or accept comes back as an invalid Socket, so callers check valid() before going on. The
 * reading functions share one pattern: poll for the time left, receive, retry when interrupted,
 * and stop at the end of stream, an error or the deadline. free_port also keeps state outside the
 * process, in lock files.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "wait.h"

namespace test {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in address_of(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton reads dotted IPv4 text only; a host name is not resolved.
    inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0 because poll takes a negative timeout as a wait without end.
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this check a move onto itself would close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd >= 0) close(fd);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

Socket::~Socket() {
    if (fd >= 0) close(fd);
}

Socket connect_tcp(const std::string& host, std::uint16_t port, const std::string& from,
                   std::chrono::milliseconds limit) {
    Socket connected;
    // A source address that cannot be bound ends the attempts at once.
    wait_until(
        [&] {
            // Each attempt gets a fresh socket, since POSIX leaves the state of one unspecified
            // after a failed connect. The failed one closes as the lambda returns.
            Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!from.empty()) {
                sockaddr_in local = address_of(from, 0);
                // Returning true ends the retries while `connected` is still invalid, which is how
                // the caller learns of the failure.
                if (bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return true;
            }
            sockaddr_in remote = address_of(host, port);
            if (connect(s.fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return false;
            connected = std::move(s);
            return true;
        },
        limit, 10ms);
    return connected;
}

Socket listen_tcp(const std::string& host, std::uint16_t port) {
    Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    // Lets the bind succeed while earlier connections on the same port are still in TIME_WAIT.
    setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local = address_of(host, port);
    if (bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(s.fd, 16) != 0) return Socket();
    return s;
}

std::uint16_t local_port(const Socket& socket) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(socket.fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

Socket accept_tcp(const Socket& listener, std::chrono::milliseconds limit) {
    pollfd p{listener.fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Socket();
    // A failed accept4 returns -1, which makes the same invalid Socket as a timeout.
    return Socket(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
}

bool connection_waits(const Socket& listener) {
    pollfd waiting{listener.fd, POLLIN, 0};
    // A timeout of 0 makes this a look at the queue, without waiting and without accepting.
    return poll(&waiting, 1, 0) == 1;
}

bool send_all(const Socket& socket, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error return, where SIGPIPE would kill the test process.
        ssize_t n = send(socket.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string receive_until_close(const Socket& socket, bool* closed, std::chrono::milliseconds limit) {
    std::string received;
    *closed = false;
    auto deadline = Clock::now() + limit;
    char buffer[1 << 16];
    while (Clock::now() < deadline) {
        pollfd p{socket.fd, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
        ssize_t n = recv(socket.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // An error such as a reset sets `closed` as an end of stream does; it stays false only
        // when the time runs out or poll fails.
        if (n <= 0) {
            *closed = true;
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

std::uint64_t count_until_close(const Socket& socket, std::size_t keep, std::string* head, std::string* tail,
                                bool* closed, std::chrono::milliseconds limit) {
    std::uint64_t count = 0;
    head->clear();
    tail->clear();
    *closed = false;
    auto deadline = Clock::now() + limit;
    std::vector<char> buffer(1 << 20);
    while (Clock::now() < deadline) {
        pollfd p{socket.fd, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) break;
        ssize_t n = recv(socket.fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *closed = true;
            break;
        }
        auto size = static_cast<std::size_t>(n);
        if (head->size() < keep) head->append(buffer.data(), std::min(keep - head->size(), size));
        // Adds at most `keep` bytes and then trims from the front, so the tail never grows beyond
        // twice `keep`. With keep 4, "abcdef" leaves "cdef", and "gh" after it makes "cdefgh", cut
        // to "efgh"; the head stays "abcd" and the count is 8.
        tail->append(buffer.data() + (size > keep ? size - keep : 0), std::min(keep, size));
        if (tail->size() > keep) tail->erase(0, tail->size() - keep);
        count += size;
    }
    return count;
}

bool sees_end_of_stream(const Socket& socket, std::chrono::milliseconds limit) {
    pollfd p{socket.fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char byte;
    // Only a return of 0 is the end of stream; a byte that arrives, which is consumed here, or an
    // error gives false.
    return recv(socket.fd, &byte, 1, 0) == 0;
}

bool ends_in_reset(const Socket& socket, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    std::vector<char> buffer(1 << 20);
    while (Clock::now() < deadline) {
        pollfd p{socket.fd, POLLIN, 0};
        if (poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
        ssize_t n = recv(socket.fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // A reset that arrives before any end of stream shows up directly as the error of recv.
        if (n < 0) return errno == ECONNRESET;
        if (n > 0) continue;
        // The end of stream stays readable; only an error or a hang-up, which
        // a reset brings, ends this wait. Linux gives a reset after the end
        // of stream as EPIPE.
        pollfd hang_up{socket.fd, 0, 0};
        // Asking for no events still reports errors and hang-ups. A hang-up without POLLERR is an
        // ordinary close, so it does not count as a reset.
        if (poll(&hang_up, 1, remaining_ms(deadline)) <= 0 || (hang_up.revents & POLLERR) == 0) return false;
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        return error == ECONNRESET || error == EPIPE;
    }
    return false;
}

void shut_down_sending(const Socket& socket) { shutdown(socket.fd, SHUT_WR); }

void reset(Socket& socket) {
    // Lingering switched on with a time of 0 makes close drop unsent data and send a reset. It
    // must be set before the assignment below, which closes the descriptor and leaves `socket`
    // invalid.
    linger abort_on_close{1, 0};
    setsockopt(socket.fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    socket = Socket();
}

void bound_blocking_calls(const Socket& socket, std::chrono::seconds limit) {
    // A call that times out returns -1 with EAGAIN, which send_all reports as a failure rather
    // than retrying.
    timeval t{static_cast<time_t>(limit.count()), 0};
    setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// Bound to every address, as the tool's server binds: a port that is free on
// 127.0.0.1 alone may be held on 127.0.0.2 by another test, and then the
// server's bind fails.
// The tests' listeners take ports below the kernel's ephemeral range, which
// no bind to port 0 and no connect is handed, and each is reserved across
// the suite's processes by a lock on a file of its own, held until the
// process ends: two tests that run at once never draw the same port, as
// they could when each took one the kernel had just found free.
std::uint16_t free_port() {
    static const std::string locks = "/tmp/kalmirod-test-ports";
    mkdir(locks.c_str(), 0777);
    // Stays in force when the range file below cannot be opened.
    unsigned int ephemeral_from = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_from;
    // With the range starting at 32768, ports 10000 to 32767 are drawn from. A range that starts
    // at 11000 or lower leaves too little below it, so the upper bound is then 32767 as well.
    const unsigned int lowest = 10000, highest = ephemeral_from > lowest + 1000 ? ephemeral_from - 1 : 32767;
    static std::mt19937 pick(std::random_device{}());
    for (int tries = 0; tries < 2000; ++tries) {
        const auto port = static_cast<std::uint16_t>(lowest + pick() % (highest - lowest + 1));
        // Close-on-exec matters: a flock belongs to the open file, so a started program that
        // inherited the descriptor would hold the port's lock after this process ended.
        int lock = open((locks + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0) continue;
        // A second draw of the same port in this process opens the file anew and is refused as
        // well, so no drawn port is repeated.
        if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
            close(lock);
            continue;
        }
        Socket probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = address_of("0.0.0.0", port);
        // The lock covers only this suite, so the bind checks for other programs. On success
        // `lock` is deliberately left open, as closing it would give up the reservation, while
        // `probe` closes so that the caller can bind.
        if (bind(probe.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return port;
        close(lock);
    }
    // After 2000 draws without success the kernel picks the port, and local_port reads it back.
    Socket probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = address_of("0.0.0.0", 0);
    bind(probe.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return local_port(probe);
}

Socket refusing_port() {
    Socket s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local = address_of("127.0.0.1", 0);
    if (bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Socket();
    // The caller must keep the socket for as long as it needs the refusals, and gets the port
    // number from local_port.
    return s;
}

// The thread's function owns the socket and the bytes, so neither depends on the caller's scope.
// Destroying the jthread requests a stop and then joins, which ends the hold early.
BackgroundSender::BackgroundSender(Socket socket, std::string bytes, bool hold)
    : thread([socket = std::move(socket), bytes = std::move(bytes), hold](std::stop_token stop) {
          bound_blocking_calls(socket);
          send_all(socket, bytes);
          if (!hold) shut_down_sending(socket);
          // Bounded: a tool that never ends is the test's failure, not a hang.
          if (hold) wait_until([&] { return stop.stop_requested(); }, 30s, 10ms);
      }) {}

std::string header(std::uint64_t length) {
    std::string bytes(8, '\0');
    // Fills from the last byte to the first, taking the lowest 8 bits each time: 258 gives six
    // zero bytes, then 1 and 2.
    for (int i = 7; i >= 0; --i, length >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(length & 0xFF);
    return bytes;
}

}  // namespace test
