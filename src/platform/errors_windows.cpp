// Error codes, Windows: the thread's last error for the base services,
// Winsock's own for the sockets, and the system's message table.
#include "platform/windows_internal.h"

#include <cstdio>

unsigned long last_error() { return GetLastError(); }

unsigned int last_socket_error() { return static_cast<unsigned int>(WSAGetLastError()); }

std::uint32_t end_of_file_code() { return ERROR_HANDLE_EOF; }

// The message table ends its texts in ".\r\n"; the caller adds its own end.
// The words are UTF-8, as every text for the terminal is, whatever the
// language of the system.
void describe_error(std::uint32_t code, char* text, std::uint32_t size) {
    wchar_t words[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), words, sizeof words / sizeof words[0], nullptr);
    while (n > 0 && (words[n - 1] == L'\r' || words[n - 1] == L'\n' || words[n - 1] == L' ' || words[n - 1] == L'.'))
        --n;
    int length = n == 0 ? 0
                        : WideCharToMultiByte(CP_UTF8, 0, words, static_cast<int>(n), text, static_cast<int>(size) - 1,
                                              nullptr, nullptr);
    if (length == 0) {
        std::snprintf(text, size, "error %lu", static_cast<unsigned long>(code));
        return;
    }
    text[length] = '\0';
}

bool is_existing_name(std::uint32_t code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }
bool is_refused_connection(std::uint32_t code) { return code == WSAECONNREFUSED; }
// TransmitFile may report a dropped connection as the network name deleted.
bool is_broken_connection(std::uint32_t code) {
    return code == WSAECONNRESET || code == WSAECONNABORTED || code == ERROR_NETNAME_DELETED;
}
// A connection that keep-alive gave up on may be reported as reset by the network.
bool is_timed_out(std::uint32_t code) { return code == WSAETIMEDOUT || code == WSAENETRESET; }
std::uint32_t connection_reset_code() { return WSAECONNRESET; }
