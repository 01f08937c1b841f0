// What the Windows backend's files share, and nothing outside the backend
// includes: the handles behind the tool's handle types, the destination's
// lock, and the few steps one concern takes for another.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>

#include <cstdint>

#include "platform/platform.h"

namespace win32 {

inline HANDLE handle_of(FileHandle file) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(file)); }
inline FileHandle file_of(HANDLE handle) { return static_cast<FileHandle>(reinterpret_cast<std::intptr_t>(handle)); }
inline SOCKET socket_of(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// The control handler runs on a thread of its own while the main thread may
// be inside a call on the destination: the lock lets that call finish first,
// so the cut never meets a write half done and no zeros are left behind it.
// The handler keeps the lock until the process ends, so no later call of the
// main thread meets the handle it closed, or another one given its value.
void lock_destination();
void unlock_destination();

// One call on the destination under the lock, its error kept for the caller.
template <typename Call>
BOOL under_file_lock(Call call) {
    lock_destination();
    BOOL ok = call();
    DWORD error = GetLastError();
    unlock_destination();
    SetLastError(error);
    return ok;
}

// Under the lock: the destination the cut is for, recorded once the cut is
// armed, forgotten once it is closed or removed; and the bytes that landed
// in it, counted as they land.
void record_destination(HANDLE file);
void forget_destination(HANDLE file);
void count_written(HANDLE file, DWORD landed);

// A path as the wide file calls take it: the longest the system allows, with
// the \\?\UNC\ prefix and the end, in UTF-16 units.
struct WidePath {
    wchar_t text[32767 + 8];
};
// The tool's UTF-8 path in UTF-16; one whose absolute form is too long for
// the classic limit of MAX_PATH becomes that absolute form in the \\?\ form,
// which lifts the limit. False, with the code, for a text that is not UTF-8
// or a path longer than the system allows.
bool to_wide_path(const char* path, WidePath* wide);

// A linger of 0 turns closesocket into a reset.
bool close_with_reset(SOCKET socket);
// Whether a connection whose peer's direction reads as ended still has its
// peer; false, with the reset's code, for one that was reset.
bool still_has_its_peer(SOCKET socket);

}  // namespace win32
