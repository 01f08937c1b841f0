// The Windows backend: each function is the one Win32 or Winsock call the
// interface stands for.
#include "platform/platform.h"

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <mstcpip.h>
#include <windows.h>
// The Windows SDK declares the address parser here; mingw-w64 has no such
// header and declares it through ws2tcpip.h.
#if __has_include(<ip2string.h>)
#include <ip2string.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>

#include "platform/socket_address.h"

namespace {

HANDLE handle_of(FileHandle file) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(file)); }
FileHandle file_of(HANDLE handle) { return static_cast<FileHandle>(reinterpret_cast<std::intptr_t>(handle)); }
SOCKET socket_of(SocketHandle socket) { return static_cast<SOCKET>(socket); }

HANDLE interrupted_file = INVALID_HANDLE_VALUE;
const char* interrupted_path = nullptr;
std::atomic<std::uint64_t>* interrupted_length = nullptr;
// The connection the cut resets, once the receiver has given it.
std::atomic<SOCKET> cut_socket{INVALID_SOCKET};
// The control handler runs on a thread of its own while the main thread may
// be inside a call on the destination: the lock lets that call finish first,
// so the cut never meets a write half done and no zeros are left behind it.
// The handler keeps the lock until the process ends, so no later call of the
// main thread meets the handle it closed, or another one given its value.
SRWLOCK file_write_lock = SRWLOCK_INIT;

// A call of the main thread that fails because the handler closed its handle
// or socket would report that failure on standard output before the
// handler's exit: holding the C runtime's own lock of the stream, which
// every formatted write takes, keeps such a line from ever being written.
void silence_standard_output() { _lock_file(stdout); }

// One call on the destination under the lock, its error kept for the caller.
template <typename Call>
BOOL under_file_lock(Call call) {
    AcquireSRWLockExclusive(&file_write_lock);
    BOOL ok = call();
    DWORD error = GetLastError();
    ReleaseSRWLockExclusive(&file_write_lock);
    SetLastError(error);
    return ok;
}

BOOL WINAPI cut_file_and_end(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    silence_standard_output();
    AcquireSRWLockExclusive(&file_write_lock);
    LARGE_INTEGER length{};
    length.QuadPart = static_cast<LONGLONG>(interrupted_length->load());
    // The file is opened without sharing: it can be deleted only once closed.
    // One closed already is complete, or removed, and not the cut's to touch.
    bool open = interrupted_file != INVALID_HANDLE_VALUE;
    if (open && length.QuadPart == 0) {
        CloseHandle(interrupted_file);
        DeleteFileA(interrupted_path);
    } else if (open && SetFilePointerEx(interrupted_file, length, nullptr, FILE_BEGIN)) {
        SetEndOfFile(interrupted_file);
    }
    SOCKET connection = cut_socket.load();
    if (connection != INVALID_SOCKET) {
        LINGER abort{1, 0};
        setsockopt(connection, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
        closesocket(connection);
    }
    // What the default handling would have done, for all three events.
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

SOCKET interrupted_socket = INVALID_SOCKET;

bool close_with_reset(SOCKET socket) {
    LINGER abort{1, 0};
    if (setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort) != 0)
        return false;
    closesocket(socket);
    return true;
}

BOOL WINAPI reset_socket_and_end(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    silence_standard_output();
    close_with_reset(interrupted_socket);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

// The calls of a pipe source, which this build refuses before it would make
// any of them.
bool not_implemented() {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}

}  // namespace

const FileHandle INVALID_FILE = file_of(INVALID_HANDLE_VALUE);
const SocketHandle INVALID_SOCKET_HANDLE = static_cast<SocketHandle>(INVALID_SOCKET);

// A write to a pipe whose reader has gone just fails here.
void ignore_broken_pipes() {}

// Windows has no limit on a process's file sizes.
void ignore_file_size_limit_signal() {}

bool set_idle_priority() { return SetPriorityClass(GetCurrentProcess(), IDLE_PRIORITY_CLASS) != 0; }

unsigned long last_error() { return GetLastError(); }

FileHandle standard_output() { return file_of(GetStdHandle(STD_OUTPUT_HANDLE)); }

// In text mode the runtime would put a CR before every LF, and the texts
// already carry their own CR LF.
bool set_output_stream_unbuffered() {
    _setmode(_fileno(stdout), _O_BINARY);
    return std::setvbuf(stdout, nullptr, _IONBF, 0) == 0;
}

bool standard_error_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void write_standard_error(const char* text, std::uint32_t count) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, count, &written, nullptr);
}

// The visible window, not the buffer, which may be far wider.
std::uint32_t terminal_width() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return static_cast<std::uint32_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

std::uint64_t monotonic_milliseconds() { return GetTickCount64(); }

void exit_process(std::uint32_t code) { ExitProcess(code); }

std::uint32_t end_of_file_code() { return ERROR_HANDLE_EOF; }

// The message table ends its texts in ".\r\n"; the caller adds its own end.
void describe_error(std::uint32_t code, char* text, std::uint32_t size) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, size, nullptr);
    if (n == 0) {
        std::snprintf(text, size, "error %lu", static_cast<unsigned long>(code));
        return;
    }
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
    text[n] = '\0';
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

FileHandle open_file_for_sequential_read(const char* path) {
    return file_of(
        CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

bool get_file_size(FileHandle file, std::uint64_t* size) {
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(handle_of(file), &length)) return false;
    *size = static_cast<std::uint64_t>(length.QuadPart);
    return true;
}

// Under the file lock, so that the handler sees either no file or this one.
FileHandle create_new_file(const char* path) {
    HANDLE file = INVALID_HANDLE_VALUE;
    under_file_lock([&] {
        file =
            CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (file != INVALID_HANDLE_VALUE && interrupted_length != nullptr) interrupted_file = file;
        return file != INVALID_HANDLE_VALUE;
    });
    return file_of(file);
}

bool seek_file(FileHandle file, std::uint64_t offset) {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    return under_file_lock([&] { return SetFilePointerEx(handle_of(file), position, nullptr, FILE_BEGIN); }) != 0;
}

bool set_end_of_file(FileHandle file) {
    return under_file_lock([&] { return SetEndOfFile(handle_of(file)); }) != 0;
}

bool cut_file_on_interrupt(const char* path, std::atomic<std::uint64_t>* length) {
    interrupted_path = path;
    interrupted_length = length;
    return SetConsoleCtrlHandler(cut_file_and_end, TRUE) != 0;
}

void reset_connection_when_cut(SocketHandle socket) { cut_socket.store(socket_of(socket)); }

bool write_file(FileHandle file, const void* data, std::uint32_t count, std::uint32_t* written) {
    DWORD done = 0;
    AcquireSRWLockExclusive(&file_write_lock);
    BOOL ok = WriteFile(handle_of(file), data, count, &done, nullptr);
    DWORD error = GetLastError();
    // Counted under the lock, so the handler never cuts away a write that landed.
    if (interrupted_length != nullptr && handle_of(file) == interrupted_file) interrupted_length->fetch_add(done);
    ReleaseSRWLockExclusive(&file_write_lock);
    SetLastError(error);
    *written = done;
    return ok != 0;
}

// The cache manager writes behind by itself; the sequential-scan flag the file
// was opened with is its hint not to hold on to the pages.
bool write_behind(FileHandle, std::uint64_t) { return true; }

bool flush_file(FileHandle file) {
    return under_file_lock([&] { return FlushFileBuffers(handle_of(file)); }) != 0;
}

// A complete file closed is no longer the handler's to cut.
void close_file(FileHandle file) {
    under_file_lock([&] {
        if (handle_of(file) == interrupted_file) interrupted_file = INVALID_HANDLE_VALUE;
        return CloseHandle(handle_of(file));
    });
}

// The file is opened without sharing, so it is closed before the delete.
bool remove_created_file(FileHandle file, const char* path) {
    return under_file_lock([&] {
               if (handle_of(file) == interrupted_file) interrupted_file = INVALID_HANDLE_VALUE;
               CloseHandle(handle_of(file));
               return DeleteFileA(path);
           }) != 0;
}

// TransmitFile sends files only; a pipe's output would need a copy through
// the tool.
bool can_send_command_output() { return false; }

bool create_pipe(FileHandle*, FileHandle*) { return not_implemented(); }

bool start_command(char* const*, FileHandle, ProcessHandle*) { return not_implemented(); }

bool wait_for_command(ProcessHandle, CommandEnd*) { return not_implemented(); }

void* allocate_buffer(std::size_t size) {
    return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

bool free_buffer(void* buffer, std::size_t) { return VirtualFree(buffer, 0, MEM_RELEASE) != 0; }

namespace {

// The terminator is PCSTR* in the Windows SDK and LPSTR* in mingw-w64; its
// type is taken from the declaration at hand.
template <typename Text>
bool parse_whole_ipv4(LONG(NTAPI* parse)(PCSTR, BOOLEAN, Text*, IN_ADDR*), const char* text, IN_ADDR* parsed) {
    Text terminator = nullptr;
    return parse(text, TRUE, &terminator, parsed) == 0 && *terminator == '\0';
}

}  // namespace

// A strict parse still succeeds on a valid prefix and points the terminator
// at what follows it.
bool parse_ipv4_address_strict(const char* text, Ipv4Address* address) {
    IN_ADDR parsed{};
    if (!parse_whole_ipv4(RtlIpv4StringToAddressA, text, &parsed)) return false;
    std::memcpy(address->bytes, &parsed, sizeof address->bytes);
    return true;
}

std::uint32_t convert_unsigned_32(const char* text, const char** end) {
    char* stop = nullptr;
    unsigned long value = std::strtoul(text, &stop, 0);
    *end = stop;
    return value;
}

std::uint32_t start_socket_layer(SocketLayerData* data) {
    static_assert(sizeof(WSADATA) <= sizeof data->bytes && alignof(WSADATA) <= alignof(SocketLayerData));
    return static_cast<std::uint32_t>(WSAStartup(MAKEWORD(2, 2), reinterpret_cast<WSADATA*>(data->bytes)));
}

unsigned int last_socket_error() { return static_cast<unsigned int>(WSAGetLastError()); }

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
// gives up, 160 s in all.
bool set_keep_alive_timing(SocketHandle socket) {
    tcp_keepalive values{1, 60000, 10000};
    DWORD returned = 0;
    return WSAIoctl(socket_of(socket), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                    nullptr) == 0;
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

namespace {

// Wine reports a reset as an end of stream too; a connection that still has
// its peer was only closed in the peer's direction. Only while this end's
// own stream is open: once both ends have ended theirs, no connection has
// its peer. A connection without it is given the reset's code, as Wine calls
// one that its peer reset not connected.
bool still_has_its_peer(SOCKET s) {
    sockaddr_storage peer{};
    int length = sizeof peer;
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0) return true;
    WSASetLastError(WSAECONNRESET);
    return false;
}

}  // namespace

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
    if (n == 0 && (wait || still_has_its_peer(socket_of(socket)))) return PeerStream::ENDED;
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

std::int64_t receive_all(SocketHandle socket, void* buffer, std::uint32_t count) {
    return recv(socket_of(socket), static_cast<char*>(buffer), static_cast<int>(count), MSG_WAITALL);
}

std::int64_t receive_some(SocketHandle socket, void* buffer, std::uint32_t count) {
    return recv(socket_of(socket), static_cast<char*>(buffer), static_cast<int>(count), 0);
}

bool receive_into_file(SocketHandle socket, FileHandle file, void* buffer, std::uint32_t count, std::int64_t* received,
                       std::uint32_t* written) {
    *written = 0;
    *received = receive_some(socket, buffer, count);
    if (*received <= 0) return *received == 0;
    return write_file(file, buffer, static_cast<std::uint32_t>(*received), written);
}

// The sequential-scan flag has the cache manager let go of the pages behind
// the reads.
void release_sent_file(FileHandle) {}

namespace {

// The one transmit in flight. It lives on past a call that gives up on it:
// the system may still write its result here until the process ends.
WSAOVERLAPPED transmit_overlapped;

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
        if (still_has_its_peer(s)) return true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
        return true;
    }
    return false;
}

}  // namespace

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

// One call sends the whole count, so it reports once, at the end. A plain
// TransmitFile sends a file that ends early up to its end and reports
// success; only an overlapped call says how much it sent, so the call is
// overlapped (it then reads from the offset in its structure, not the file
// position) and a short count fails with ERROR_HANDLE_EOF. It is waited for
// together with the socket's read and close events; a call given up on is
// cancelled and not waited for, as Wine may never complete it.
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
    bool started = TransmitFile(s, handle_of(file), count, 0, &transmit_overlapped, nullptr, 0) ||
                   WSAGetLastError() == WSA_IO_PENDING;
    bool going = started;
    bool watching = true;
    while (going) {
        WSAEVENT waited[] = {transmit_overlapped.hEvent, socket_events};
        DWORD woken = WSAWaitForMultipleEvents(watching ? 2 : 1, waited, FALSE, WSA_INFINITE, FALSE);
        if (woken == WSA_WAIT_EVENT_0) break;
        going = woken == WSA_WAIT_EVENT_0 + 1 && still_sending(s, socket_events, &watching);
    }
    DWORD sent = 0, flags = 0;
    bool done = going && WSAGetOverlappedResult(s, &transmit_overlapped, &sent, FALSE, &flags);
    int error = done && sent < count ? ERROR_HANDLE_EOF : WSAGetLastError();
    // The socket was connected: Wine calls one that its peer reset, not connected.
    if (error == WSAENOTCONN) error = WSAECONNRESET;
    if (started && !going) CancelIoEx(reinterpret_cast<HANDLE>(s), &transmit_overlapped);
    // Back to a blocking socket without events for the calls after it.
    u_long blocking = 0;
    WSAEventSelect(s, nullptr, 0);
    ioctlsocket(s, FIONBIO, &blocking);
    WSACloseEvent(socket_events);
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

bool reset_connection(SocketHandle socket) { return close_with_reset(socket_of(socket)); }

bool reset_connection_on_interrupt(SocketHandle socket) {
    interrupted_socket = socket_of(socket);
    return SetConsoleCtrlHandler(reset_socket_and_end, TRUE) != 0;
}
