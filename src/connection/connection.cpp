#include "connection/connection.h"

#include "common/transfer_state.h"

namespace {

// DSCP 1 (Lower Effort) in the upper six bits, ECN 0.
constexpr int TOS_BYTE = 4;
constexpr int LISTEN_BACKLOG = 1024;

// The start-up's result is its error code; there is no last error to read.
void start_sockets() {
    std::uint32_t result = start_socket_layer(&transfer_state.winsock_data);
    if (result != 0)
        fail_with_code("failed WSAStartup() ecode 0x%lx\r\n", static_cast<unsigned long>(result),
                       {"cannot start the socket layer", Subject::NONE, Hint::NONE});
}

SocketHandle create_marked_socket() {
    SocketHandle s = open_tcp_socket();
    if (s == INVALID_SOCKET_HANDLE)
        fail_with_code("socket() 0x%x\r\n", last_socket_error(),
                       {"cannot open a TCP socket", Subject::NONE, Hint::NONE});
    // In server mode this is the listening socket; the accepted one inherits
    // the mark.
    if (!set_type_of_service(s, TOS_BYTE))
        fail_with_code("IP_TOS (DSCP) setsockopt() failed 0x%x\r\n", last_socket_error(),
                       {"cannot mark the socket Lower-Effort", Subject::NONE, Hint::NONE});
    return s;
}

// Only the caller's address is compared: any source port of the peer will do.
void accept_peer(SocketHandle listener) {
    for (;;) {
        Ipv4Address caller{};
        transfer_state.data_socket = accept_connection(listener, &caller);
        if (transfer_state.data_socket == INVALID_SOCKET_HANDLE) {
            unsigned int error = last_socket_error();
            if (is_aborted_connection(error)) continue;
            fail_with_code("accept() 0x%x\r\n", error, {"cannot accept a connection", Subject::PORT, Hint::NONE});
        }
        if (caller == transfer_state.peer_address) return;
        write_console("got connection from non-peer!\r\n");
        note_on_terminal("turned away %s (not the peer %s)", ipv4_text(caller).text,
                         ipv4_text(transfer_state.peer_address).text);
        close_socket(transfer_state.data_socket);
    }
}

// Port 0 lets the system pick one, which only the listening socket knows; the
// peer cannot connect without it. From here on PORT means the picked one.
void say_which_port_was_picked(SocketHandle listener) {
    if (transfer_state.port != 0) return;
    if (!get_local_port(listener, &transfer_state.port))
        fail_with_code("getsockname() 0x%x\r\n", last_socket_error(),
                       {"cannot tell which port it listens on", Subject::NONE, Hint::NONE});
    note_on_terminal("waiting on port %u for %s", transfer_state.port, ipv4_text(transfer_state.peer_address).text);
}

void listen_and_accept_peer(SocketHandle listener) {
    if (!set_reuse_address(listener))
        fail_with_code("SO_REUSEADDR setsockopt() failed 0x%x\r\n", last_socket_error(),
                       {"cannot reuse the address", Subject::PORT, Hint::NONE});
    if (!bind_any_address(listener, transfer_state.port))
        fail_with_code("bind() 0x%x\r\n", last_socket_error(), {"cannot listen on it", Subject::PORT, Hint::NONE});
    if (!listen_for_connections(listener, LISTEN_BACKLOG))
        fail_with_code("listen() 0x%x\r\n", last_socket_error(), {"cannot listen on it", Subject::PORT, Hint::NONE});
    say_which_port_was_picked(listener);
    accept_peer(listener);
    // One connection per run: nobody else gets in after the peer.
    close_socket(listener);
}

void connect_to_peer(SocketHandle s) {
    transfer_state.data_socket = s;
    if (!connect_to(s, transfer_state.peer_address, transfer_state.port))
        fail_with_code("connect() 0x%x\r\n", last_socket_error(),
                       {"cannot connect", Subject::PEER, Hint::NOT_LISTENING});
}

// A peer that vanishes without a word (its host off, the path cut) would
// otherwise leave this end waiting for ever.
void keep_connection_alive() {
    if (!enable_keep_alive(transfer_state.data_socket))
        fail_with_code("SO_KEEPALIVE setsockopt() failed 0x%x\r\n", last_socket_error(),
                       {"cannot turn on keep-alive", Subject::PEER, Hint::NONE});
    if (!set_keep_alive_timing(transfer_state.data_socket))
        fail_with_code("SIO_KEEPALIVE_VALS WSAIoctl() failed 0x%x\r\n", last_socket_error(),
                       {"cannot set the keep-alive times", Subject::PEER, Hint::NONE});
}

}  // namespace

// Both directions stay open: the receiver's close is the sender's
// confirmation, and whatever a sender hears while it sends tells it the peer
// is no receiver.
void establish_connection() {
    start_sockets();
    SocketHandle s = create_marked_socket();
    if (is_server()) listen_and_accept_peer(s);
    else connect_to_peer(s);
    transfer_state.connection_open = true;
    keep_connection_alive();
}

// A server given port 0 names its port once the system has picked it, when
// it listens.
void say_whom_we_connect_with() {
    Ipv4Text peer = ipv4_text(transfer_state.peer_address);
    if (!is_server()) note_on_terminal("connecting to %s port %u", peer.text, transfer_state.port);
    else if (transfer_state.port != 0) note_on_terminal("waiting on port %u for %s", transfer_state.port, peer.text);
}
