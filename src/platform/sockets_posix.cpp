// Sockets, POSIX: BSD sockets stand for Winsock call by call; the loops and
// retries keep the Winsock results where the two differ.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_internal.h"
#include "platform/socket_address.h"

using posix::false_keeping_errno;
using posix::false_with_errno;
using posix::fd_of;

const SocketHandle INVALID_SOCKET_HANDLE = static_cast<SocketHandle>(-1);

namespace posix {

bool set_linger_zero(int fd) {
    linger abort{1, 0};
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort) == 0;
}

}  // namespace posix

// Nothing to start on POSIX.
std::uint32_t start_socket_layer(SocketLayerData* data) {
    std::memset(data->bytes, 0, sizeof data->bytes);
    return 0;
}

SocketHandle open_tcp_socket() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        false_keeping_errno();
        return INVALID_SOCKET_HANDLE;
    }
    return static_cast<SocketHandle>(fd);
}

bool set_type_of_service(SocketHandle socket, int tos) {
    if (setsockopt(fd_of(socket), IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) return false_keeping_errno();
    return true;
}

bool set_reuse_address(SocketHandle socket) {
    int on = 1;
    if (setsockopt(fd_of(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false_keeping_errno();
    return true;
}

bool bind_any_address(SocketHandle socket, std::uint16_t port) {
    sockaddr_storage local = ipv4_socket_address(Ipv4Address{}, port);
    if (bind(fd_of(socket), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false_keeping_errno();
    return true;
}

bool listen_for_connections(SocketHandle socket, int backlog) {
    if (listen(fd_of(socket), backlog) != 0) return false_keeping_errno();
    return true;
}

bool get_local_port(SocketHandle socket, std::uint16_t* port) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) return false_keeping_errno();
    *port = ntohs(local.sin_port);
    return true;
}

// EINTR is retried here; the caller never sees it.
SocketHandle accept_connection(SocketHandle socket, Ipv4Address* caller) {
    for (;;) {
        sockaddr_storage remote{};
        socklen_t length = sizeof remote;
        int fd = accept4(fd_of(socket), reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC);
        if (fd != -1) {
            std::memcpy(caller->bytes, &reinterpret_cast<sockaddr_in*>(&remote)->sin_addr, sizeof caller->bytes);
            return static_cast<SocketHandle>(fd);
        }
        if (errno == EINTR) continue;
        false_keeping_errno();
        return INVALID_SOCKET_HANDLE;
    }
}

// accept(2) passes on the pending network errors of a dying connection and
// asks the caller to retry them, as Windows retries WSAECONNABORTED.
bool is_aborted_connection(std::uint32_t socket_error) {
    switch (socket_error) {
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

bool connect_to(SocketHandle socket, const Ipv4Address& address, std::uint16_t port) {
    sockaddr_storage remote = ipv4_socket_address(address, port);
    if (connect(fd_of(socket), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return false_keeping_errno();
    return true;
}

bool shut_down(SocketHandle socket, HalfClose how) {
    if (shutdown(fd_of(socket), how == HalfClose::STOP_RECEIVING ? SHUT_RD : SHUT_WR) != 0)
        return false_keeping_errno();
    return true;
}

// Bytes the peer sent that nobody read turn close(2) into a reset, and a reset
// throws away the part of the file still queued to go out. The tool reads
// nothing it is sent, so those bytes are dropped (MSG_TRUNC: not even copied)
// before the close; a listening socket just fails the recv.
void close_socket(SocketHandle socket) {
    int fd = fd_of(socket);
    for (int i = 0; i < 64 && recv(fd, nullptr, 1u << 30, MSG_DONTWAIT | MSG_TRUNC) > 0; ++i) {
    }
    close(fd);
}

bool enable_keep_alive(SocketHandle socket) {
    int on = 1;
    if (setsockopt(fd_of(socket), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return false_keeping_errno();
    return true;
}

namespace {

// The keep-alive bound: 60 s of silence, then 6 probes 10 s apart.
constexpr unsigned int KEEP_ALIVE_BOUND_MS = (60 + 6 * 10) * 1000;

bool set_user_timeout(int fd, unsigned int milliseconds) {
    return setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds) == 0;
}

// Whether the user timeout is lifted for a window the peer keeps shut.
bool user_timeout_lifted = false;

}  // namespace

// Three options stand for the one SIO_KEEPALIVE_VALS, which leaves the count
// at Windows' 10 probes: here 60 s of silence, then 6 probes 10 s apart, so
// a dead peer is given up after 2 minutes; on Windows after 60 + 10 x 10 s.
// Keep-alive probes only an idle connection: TCP_USER_TIMEOUT, as TCP_MAXRT
// on Windows, gives up on bytes left unacknowledged for as long, so that a
// peer that vanishes mid-body is given up as soon (the system's own limit
// on retransmissions is about 15 minutes).
bool set_keep_alive_timing(SocketHandle socket) {
    const int settings[][2] = {{TCP_KEEPIDLE, 60}, {TCP_KEEPINTVL, 10}, {TCP_KEEPCNT, 6}};
    for (const auto& setting : settings)
        if (setsockopt(fd_of(socket), IPPROTO_TCP, setting[0], &setting[1], sizeof setting[1]) != 0)
            return false_keeping_errno();
    if (!set_user_timeout(fd_of(socket), KEEP_ALIVE_BOUND_MS)) return false_keeping_errno();
    return true;
}

namespace {

// How often an end that waits on its connection looks at it.
constexpr int WINDOW_LOOK_MS = 10000;
// The longest the system leaves between two probes of a shut window is 2
// minutes; with most of a minute for the answer on top, a peer that has
// answered none for this long is gone.
constexpr std::uint32_t SHUT_WINDOW_SILENCE_MS = 170000;

// TCP_USER_TIMEOUT also gives up on a window that stays shut for its time,
// however promptly the peer's system answers the window probes: a receiver
// stopped (Ctrl+Z) with its buffer full would be dropped after 2 minutes.
// So while the connection has no byte in flight and some waiting for room,
// the timeout is lifted, and the peer is given up only once it has answered
// no probe for SHUT_WINDOW_SILENCE_MS; with the window open again the
// timeout is back.
bool look_at_window(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    int unsent = 0;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || ioctl(fd, SIOCOUTQNSD, &unsent) != 0)
        return false_keeping_errno();
    bool shut = info.tcpi_unacked == 0 && unsent > 0;
    if (shut && info.tcpi_last_ack_recv >= SHUT_WINDOW_SILENCE_MS) return false_with_errno(ETIMEDOUT);
    if (shut == user_timeout_lifted) return true;
    if (!set_user_timeout(fd, shut ? 0 : KEEP_ALIVE_BOUND_MS)) return false_keeping_errno();
    user_timeout_lifted = shut;
    return true;
}

}  // namespace

namespace posix {

// The window is looked at every WINDOW_LOOK_MS of the wait, or at every
// earlier wake, and once more when the wait ends with the timeout lifted:
// its verdict goes by the time since the last acknowledgement, not by the
// number of looks.
int poll_looking_at_window(pollfd* slots, nfds_t count, int wake_ms) {
    int wait_ms = wake_ms != NO_WAKE && wake_ms < WINDOW_LOOK_MS ? wake_ms : WINDOW_LOOK_MS;
    for (;;) {
        int ready = poll(slots, count, wait_ms);
        if (ready < 0) return ready;
        if ((ready == 0 || user_timeout_lifted) && !look_at_window(slots[0].fd)) return -1;
        if (ready > 0 || wait_ms != WINDOW_LOOK_MS) return ready;
    }
}

}  // namespace posix

// poll(2) stands for select(); a stop and continue or a handled signal
// shortens the wait, so the rest of it is waited again.
bool wait_until_readable(SocketHandle socket, std::uint32_t milliseconds) {
    std::uint64_t end = monotonic_milliseconds() + milliseconds;
    for (;;) {
        std::uint64_t now = monotonic_milliseconds();
        pollfd watched{fd_of(socket), POLLIN, 0};
        int ready = poll(&watched, 1, now >= end ? 0 : static_cast<int>(end - now));
        if (ready > 0) return true;
        if (ready == 0) return false_with_errno(ETIMEDOUT);
        if (errno != EINTR) return false_keeping_errno();
    }
}

// One byte looked at with MSG_PEEK; MSG_DONTWAIT keeps a look that does not
// wait from blocking. A look that waits does so in poll(2), so that a window
// the peer keeps shut over the last bytes and the end of stream is looked at
// as while the body goes out.
PeerStream look_at_peer_stream(SocketHandle socket, bool wait) {
    for (;;) {
        pollfd watched{fd_of(socket), POLLIN, 0};
        if (wait && posix::poll_looking_at_window(&watched, 1, posix::NO_WAKE) < 0) {
            if (errno == EINTR) continue;
            false_keeping_errno();
            return PeerStream::FAILED;
        }
        char byte = 0;
        ssize_t n = recv(fd_of(socket), &byte, 1, MSG_PEEK | (wait ? 0 : MSG_DONTWAIT));
        if (n > 0) return PeerStream::DATA;
        if (n == 0) return PeerStream::ENDED;
        if (errno == EINTR) continue;
        if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return PeerStream::NOTHING_YET;
        false_keeping_errno();
        return PeerStream::FAILED;
    }
}

// SIOCOUTQ counts the bytes sent and not yet acknowledged, this end's end of
// stream among them as one; Windows cannot tell, and answers true.
bool all_sent_acknowledged(SocketHandle socket) {
    int unacknowledged = 0;
    if (ioctl(fd_of(socket), SIOCOUTQ, &unacknowledged) != 0) return true;
    return unacknowledged <= 1;
}

// MSG_MORE stands for MSG_PARTIAL: the bytes wait to share a segment with the
// data that follows. send(2) may send less than asked, so the loop sends all.
bool send_all_more_follows(SocketHandle socket, const void* data, std::uint32_t count) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint32_t done = 0;
    while (done < count) {
        ssize_t n = send(fd_of(socket), bytes + done, count - done, MSG_MORE);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false_keeping_errno();
        }
        done += static_cast<std::uint32_t>(n);
    }
    return true;
}

std::int64_t receive_some(SocketHandle socket, void* buffer, std::uint32_t count) {
    for (;;) {
        ssize_t n = recv(fd_of(socket), buffer, count, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        false_keeping_errno();
        return -1;
    }
}

bool reset_connection(SocketHandle socket) {
    if (!posix::set_linger_zero(fd_of(socket))) return false_keeping_errno();
    close(fd_of(socket));
    return true;
}
