// Sockets, Windows: each function is the one Winsock call the interface
// stands for.
#include "platform/windows_internal.h"

#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cstring>

#include "platform/socket_address.h"

using win32::socket_of;

const SocketHandle INVALID_SOCKET_HANDLE = static_cast<SocketHandle>(INVALID_SOCKET);

namespace win32 {

bool close_with_reset(SOCKET socket) {
    LINGER abort{1, 0};
    if (setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort) != 0)
        return false;
    closesocket(socket);
    return true;
}

// Some stacks report a reset as an end of stream too; a connection that
// still has its peer was only closed in the peer's direction. Only while
// this end's own stream is open: once both ends have ended theirs, no
// connection has its peer. A connection without it is given the reset's
// code, as such a stack calls one that its peer reset not connected.
bool still_has_its_peer(SOCKET socket) {
    sockaddr_storage peer{};
    int length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) return true;
    WSASetLastError(WSAECONNRESET);
    return false;
}

}  // namespace win32

std::uint32_t start_socket_layer(SocketLayerData* data) {
    static_assert(sizeof(WSADATA) <= sizeof data->bytes && alignof(WSADATA) <= alignof(SocketLayerData));
    return static_cast<std::uint32_t>(WSAStartup(MAKEWORD(2, 2), reinterpret_cast<WSADATA*>(data->bytes)));
}

SocketHandle open_tcp_socket() { return static_cast<SocketHandle>(socket(AF_INET, SOCK_STREAM, 0)); }

bool set_type_of_service(SocketHandle socket, int tos) {
    return setsockopt(socket_of(socket), IPPROTO_IP, IP_TOS, reinterpret_cast<const char*>(&tos), sizeof tos) == 0;
}

bool set_reuse_address(SocketHandle socket) {
    int on = 1;
    return setsockopt(socket_of(socket), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

bool bind_any_address(SocketHandle socket, std::uint16_t port) {
    sockaddr_storage local = ipv4_socket_address(Ipv4Address{}, port);
    return bind(socket_of(socket), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

bool listen_for_connections(SocketHandle socket, int backlog) { return listen(socket_of(socket), backlog) == 0; }

bool get_local_port(SocketHandle socket, std::uint16_t* port) {
    sockaddr_in local{};
    int length = sizeof local;
    if (getsockname(socket_of(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    *port = ntohs(local.sin_port);
    return true;
}

SocketHandle accept_connection(SocketHandle socket, Ipv4Address* caller) {
    sockaddr_storage remote{};
    int length = sizeof remote;
    SOCKET accepted = accept(socket_of(socket), reinterpret_cast<sockaddr*>(&remote), &length);
    if (accepted != INVALID_SOCKET)
        std::memcpy(caller->bytes, &reinterpret_cast<sockaddr_in*>(&remote)->sin_addr, sizeof caller->bytes);
    return static_cast<SocketHandle>(accepted);
}

bool is_aborted_connection(std::uint32_t socket_error) { return socket_error == WSAECONNABORTED; }

bool connect_to(SocketHandle socket, const Ipv4Address& address, std::uint16_t port) {
    sockaddr_storage remote = ipv4_socket_address(address, port);
    return connect(socket_of(socket), reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
}

bool shut_down(SocketHandle socket, HalfClose how) {
    return shutdown(socket_of(socket), how == HalfClose::STOP_RECEIVING ? SD_RECEIVE : SD_SEND) == 0;
}

void close_socket(SocketHandle socket) { closesocket(socket_of(socket)); }

bool enable_keep_alive(SocketHandle socket) {
    BOOL on = TRUE;
    return setsockopt(socket_of(socket), SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

// 60 s of silence, then a probe every 10 s; the system sends 10 before it
// gives up, 160 s in all. Keep-alive probes only an idle connection:
// TCP_MAXRT gives up on bytes left unacknowledged for as long, so that a
// peer that vanishes mid-body is given up as soon. mingw-w64 does not
// declare the option, so its value (ws2ipdef.h) stands here. A stack that
// does not know it keeps its own limit on retransmissions, and the run goes
// on with that.
bool set_keep_alive_timing(SocketHandle socket) {
    constexpr int MAXIMUM_RETRANSMISSION_TIME = 5;
    constexpr DWORD KEEP_ALIVE_BOUND_S = 60 + 10 * 10;
    tcp_keepalive values{1, 60000, 10000};
    DWORD returned = 0;
    if (WSAIoctl(socket_of(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) != 0)
        return false;
    return setsockopt(socket_of(socket), IPPROTO_TCP, MAXIMUM_RETRANSMISSION_TIME,
                      reinterpret_cast<const char*>(&KEEP_ALIVE_BOUND_S), sizeof KEEP_ALIVE_BOUND_S) == 0 ||
           WSAGetLastError() == WSAENOPROTOOPT;
}

bool wait_until_readable(SocketHandle socket, std::uint32_t milliseconds) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket_of(socket), &readable);
    timeval limit{static_cast<long>(milliseconds / 1000), static_cast<long>(milliseconds % 1000 * 1000)};
    int ready = select(0, &readable, nullptr, nullptr, &limit);
    if (ready == 0) WSASetLastError(WSAETIMEDOUT);
    return ready > 0;
}

// A look that does not wait asks select() first, as the socket blocks; it
// comes before this end has ended its stream, so an end of stream can be
// told from a reset.
PeerStream look_at_peer_stream(SocketHandle socket, bool wait) {
    if (!wait) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket_of(socket), &readable);
        timeval now{0, 0};
        int ready = select(0, &readable, nullptr, nullptr, &now);
        if (ready < 0) return PeerStream::FAILED;
        if (ready == 0) return PeerStream::NOTHING_YET;
    }
    char byte = 0;
    int n = recv(socket_of(socket), &byte, 1, MSG_PEEK);
    if (n > 0) return PeerStream::DATA;
    if (n == 0 && (wait || win32::still_has_its_peer(socket_of(socket)))) return PeerStream::ENDED;
    return PeerStream::FAILED;
}

// Winsock keeps no count of unacknowledged bytes that every version offers;
// the end of stream after the last byte went out stands for all of them.
bool all_sent_acknowledged(SocketHandle) { return true; }

// Without an overlapped structure the call completes before it returns; a
// pending result still means the bytes were taken.
bool send_all_more_follows(SocketHandle socket, const void* data, std::uint32_t count) {
    WSABUF buffer{count, static_cast<CHAR*>(const_cast<void*>(data))};
    DWORD sent = 0;
    if (WSASend(socket_of(socket), &buffer, 1, &sent, MSG_PARTIAL, nullptr, nullptr) == 0) return true;
    return WSAGetLastError() == WSA_IO_PENDING;
}

// The receiver keeps its own stream open until it is done, so an end of
// stream that leaves the connection without its peer is a reset, as its
// sender tells one.
std::int64_t receive_some(SocketHandle socket, void* buffer, std::uint32_t count) {
    int n = recv(socket_of(socket), static_cast<char*>(buffer), static_cast<int>(count), 0);
    if (n == 0 && !win32::still_has_its_peer(socket_of(socket))) return -1;
    return n;
}

bool reset_connection(SocketHandle socket) { return win32::close_with_reset(socket_of(socket)); }
