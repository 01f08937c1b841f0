// Interrupts, Windows: the console control handler that cuts the destination
// or resets the connection, and the lock it shares with the main thread's
// calls on the destination.
#include "platform/windows_internal.h"

#include <atomic>
#include <cstdio>

using win32::socket_of;

namespace {

// What the handler works on: the destination and its count under the lock,
// the connections in single stores.
HANDLE interrupted_file = INVALID_HANDLE_VALUE;
// The destination's name as the wide calls take it, converted before the
// handler can need it.
win32::WidePath interrupted_path;
std::atomic<std::uint64_t>* interrupted_length = nullptr;
// The connection the cut resets, once the receiver has given it.
std::atomic<SOCKET> cut_socket{INVALID_SOCKET};
// The sender's connection, which its handler resets.
SOCKET interrupted_socket = INVALID_SOCKET;
SRWLOCK file_write_lock = SRWLOCK_INIT;

// A call of the main thread that fails because the handler closed its handle
// or socket would report that failure on standard output before the
// handler's exit: holding the C runtime's own lock of the stream, which
// every formatted write takes, keeps such a line from ever being written.
void silence_standard_output() { _lock_file(stdout); }

bool is_console_end(DWORD event) {
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT;
}

BOOL WINAPI cut_file_and_end(DWORD event) {
    if (!is_console_end(event)) return FALSE;
    silence_standard_output();
    AcquireSRWLockExclusive(&file_write_lock);
    LARGE_INTEGER length{};
    length.QuadPart = static_cast<LONGLONG>(interrupted_length->load());
    // The file is opened without sharing: it can be deleted only once closed.
    // One closed already is complete, or removed, and not the cut's to touch.
    bool open = interrupted_file != INVALID_HANDLE_VALUE;
    if (open && length.QuadPart == 0) {
        CloseHandle(interrupted_file);
        DeleteFileW(interrupted_path.text);
    } else if (open && SetFilePointerEx(interrupted_file, length, nullptr, FILE_BEGIN)) {
        SetEndOfFile(interrupted_file);
    }
    SOCKET connection = cut_socket.load();
    if (connection != INVALID_SOCKET) win32::close_with_reset(connection);
    // What the default handling would have done, for all three events.
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

BOOL WINAPI reset_socket_and_end(DWORD event) {
    if (!is_console_end(event)) return FALSE;
    silence_standard_output();
    win32::close_with_reset(interrupted_socket);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

namespace win32 {

void lock_destination() { AcquireSRWLockExclusive(&file_write_lock); }

void unlock_destination() { ReleaseSRWLockExclusive(&file_write_lock); }

void record_destination(HANDLE file) {
    if (interrupted_length != nullptr) interrupted_file = file;
}

void forget_destination(HANDLE file) {
    if (file == interrupted_file) interrupted_file = INVALID_HANDLE_VALUE;
}

// Counted under the lock, so the handler never cuts away a write that landed.
void count_written(HANDLE file, DWORD landed) {
    if (interrupted_length != nullptr && file == interrupted_file) interrupted_length->fetch_add(landed);
}

}  // namespace win32

// A write to a pipe whose reader has gone just fails here.
void ignore_broken_pipes() {}

// Windows has no limit on a process's file sizes.
void ignore_file_size_limit_signal() {}

bool cut_file_on_interrupt(const char* path, std::atomic<std::uint64_t>* length) {
    // A name that does not convert fails its creation next, with the code, and
    // no file of it ever exists for the handler to touch.
    if (!win32::to_wide_path(path, &interrupted_path)) interrupted_path.text[0] = L'\0';
    interrupted_length = length;
    return SetConsoleCtrlHandler(cut_file_and_end, TRUE) != 0;
}

void reset_connection_when_cut(SocketHandle socket) { cut_socket.store(socket_of(socket)); }

bool reset_connection_on_interrupt(SocketHandle socket) {
    interrupted_socket = socket_of(socket);
    return SetConsoleCtrlHandler(reset_socket_and_end, TRUE) != 0;
}

// This build receives into files only, and never starts a command.
bool end_command_on_interrupt(FileHandle) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}
