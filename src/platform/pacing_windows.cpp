// Pacing, Windows: the transport paces a background connection itself once
// asked; it tells nothing of its path and takes no cap.
#include "platform/windows_internal.h"

#include <mstcpip.h>

using win32::socket_of;

// The transport's own path figures are not offered; the hint below leaves
// the pacing to the system.
bool read_path_sample(SocketHandle, PathSample*) {
    WSASetLastError(WSAEOPNOTSUPP);
    return false;
}

bool set_pacing_limit(SocketHandle, std::uint64_t) {
    WSASetLastError(WSAEOPNOTSUPP);
    return false;
}

// SIO_PRIORITY_HINT with SocketPriorityHintVeryLow: from Windows 10 1809 and
// Server 2019 the connection sends with LEDBAT++. mingw-w64 declares both
// only for newer targets than ours, so their values stand here.
bool ask_background_priority(SocketHandle socket) {
    constexpr DWORD PRIORITY_HINT_CODE = 0x98000018;
    int very_low = 0;
    DWORD returned = 0;
    return WSAIoctl(socket_of(socket), PRIORITY_HINT_CODE, &very_low, sizeof very_low, nullptr, 0, &returned, nullptr,
                    nullptr) == 0;
}
