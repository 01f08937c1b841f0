// Moving the body, Windows: received into the one buffer and written, and
// sent with one overlapped TransmitFile watched beside the socket's events.
#include "platform/windows_internal.h"

#include <mswsock.h>

using win32::handle_of;
using win32::socket_of;

namespace {

// The one transmit in flight. It lives on past a call that gives up on it:
// the system may still write its result here until the process ends.
WSAOVERLAPPED transmit_overlapped;

// Where the one transmit stands.
enum class TransmitEnd {
    NOT_STARTED,  // TransmitFile refused the call
    GOING,        // the call is in flight
    COMPLETED,    // the call ended by itself; its result says how
    GIVEN_UP,     // the socket's events stopped it: cancelled, never waited for
};

// What the socket's events say while the file goes out: true to keep
// waiting; false, with the code set, to give up. *watching is cleared at the
// peer's end of stream, after which only the transmit is waited for: the
// close event comes once.
bool still_sending(SOCKET s, WSAEVENT events, bool* watching) {
    WSANETWORKEVENTS happened{};
    if (WSAEnumNetworkEvents(s, events, &happened) != 0) return false;
    if ((happened.lNetworkEvents & FD_CLOSE) != 0 && happened.iErrorCode[FD_CLOSE_BIT] != 0) {
        WSASetLastError(happened.iErrorCode[FD_CLOSE_BIT]);
        return false;
    }
    if ((happened.lNetworkEvents & (FD_READ | FD_CLOSE)) == 0) return true;
    char byte = 0;
    int n = recv(s, &byte, 1, MSG_PEEK);
    if (n > 0) {
        WSASetLastError(WSAECONNRESET);
        return false;
    }
    if (n == 0) {
        *watching = false;
        if (win32::still_has_its_peer(s)) return true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        return true;
    }
    return false;
}

// Back to a blocking socket without events for the calls after it.
void stop_watching(SOCKET s, WSAEVENT events) {
    u_long blocking = 0;
    WSAEventSelect(s, nullptr, 0);
    ioctlsocket(s, FIONBIO, &blocking);
    WSACloseEvent(events);
}

}  // namespace

bool receive_into_file(SocketHandle socket, FileHandle file, void* buffer, std::uint32_t count, std::int64_t* received,
                       std::uint32_t* written) {
    *written = 0;
    *received = receive_some(socket, buffer, count);
    if (*received <= 0) return *received == 0;
    return write_file(file, buffer, static_cast<std::uint32_t>(*received), written);
}

// One call sends the whole count, so it reports once, at the end. A plain
// TransmitFile sends a file that ends early up to its end and reports
// success; only an overlapped call says how much it sent, so the call is
// overlapped (it then reads from the offset in its structure, not the file
// position) and a short count fails with ERROR_HANDLE_EOF. It is waited for
// together with the socket's read and close events; a call given up on is
// cancelled and not waited for, as a stack may never complete a call on a
// connection that is gone.
bool transmit_file(SocketHandle socket, FileHandle file, std::uint32_t count, void (*report)(std::uint64_t sent)) {
    SOCKET s = socket_of(socket);
    LARGE_INTEGER position{};
    if (!SetFilePointerEx(handle_of(file), LARGE_INTEGER{}, &position, FILE_CURRENT)) return false;
    WSAEVENT socket_events = WSACreateEvent();
    if (socket_events == WSA_INVALID_EVENT) return false;
    transmit_overlapped = WSAOVERLAPPED{};
    transmit_overlapped.Offset = position.LowPart;
    transmit_overlapped.OffsetHigh = static_cast<DWORD>(position.HighPart);
    transmit_overlapped.hEvent = WSACreateEvent();
    if (transmit_overlapped.hEvent == WSA_INVALID_EVENT) return false;
    if (WSAEventSelect(s, socket_events, FD_READ | FD_CLOSE) != 0) return false;
    TransmitEnd state = TransmitFile(s, handle_of(file), count, 0, &transmit_overlapped, nullptr, 0) ||
                                WSAGetLastError() == WSA_IO_PENDING
                            ? TransmitEnd::GOING
                            : TransmitEnd::NOT_STARTED;
    bool watching = true;
    while (state == TransmitEnd::GOING) {
        WSAEVENT waited[] = {transmit_overlapped.hEvent, socket_events};
        DWORD woken = WSAWaitForMultipleEvents(watching ? 2 : 1, waited, FALSE, WSA_INFINITE, FALSE);
        if (woken == WSA_WAIT_EVENT_0) state = TransmitEnd::COMPLETED;
        else if (woken != WSA_WAIT_EVENT_0 + 1 || !still_sending(s, socket_events, &watching))
            state = TransmitEnd::GIVEN_UP;
    }
    DWORD sent = 0, flags = 0;
    bool done =
        state == TransmitEnd::COMPLETED && WSAGetOverlappedResult(s, &transmit_overlapped, &sent, FALSE, &flags);
    int error = done && sent < count ? ERROR_HANDLE_EOF : WSAGetLastError();
    // The socket was connected: a stack may call one that its peer reset not
    // connected.
    if (error == WSAENOTCONN) error = WSAECONNRESET;
    if (state == TransmitEnd::GIVEN_UP) CancelIoEx(reinterpret_cast<HANDLE>(s), &transmit_overlapped);
    stop_watching(s, socket_events);
    if (done) WSACloseEvent(transmit_overlapped.hEvent);
    if (!done || sent < count) {
        WSASetLastError(error);
        return false;
    }
    report(sent);
    return true;
}

// No pipe gets here, and Windows reports a file's true size: a size of 0 is
// an empty file, with nothing to send and no call to make.
bool transmit_to_end(SocketHandle, FileHandle, void (*)(std::uint64_t), std::uint64_t* sent) {
    *sent = 0;
    return true;
}

// No command is ever fed here: can_receive_into_command says so first.
bool receive_into_pipe(SocketHandle, FileHandle, std::uint32_t, bool, std::int64_t* received) {
    *received = -1;
    WSASetLastError(WSAEOPNOTSUPP);
    return false;
}
