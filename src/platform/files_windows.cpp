// Files, Windows: the source opened, the destination created new, reserved,
// written, flushed, closed or removed, each call on the destination under the
// lock the interrupt handler takes.
#include "platform/windows_internal.h"

using win32::file_of;
using win32::handle_of;
using win32::under_file_lock;

const FileHandle INVALID_FILE = file_of(INVALID_HANDLE_VALUE);

namespace {

// The main thread's one path at a time; the interrupt handler has its own.
win32::WidePath wide_path;

bool starts_with(const wchar_t* text, const wchar_t* prefix) {
    for (; *prefix != L'\0'; ++text, ++prefix)
        if (*text != *prefix) return false;
    return true;
}

}  // namespace

namespace win32 {

// A path that fits the classic limit is given as it was, so that it means
// exactly what it always has (a device name such as NUL, a relative path).
// Only a longer one is made absolute first, as the \\?\ form is taken
// without any of the usual rewriting. A path the system cannot make absolute
// is left to the file call to report on.
bool to_wide_path(const char* path, WidePath* wide) {
    constexpr DWORD room = sizeof wide->text / sizeof wide->text[0];
    // Only the main thread converts paths.
    static WidePath full;
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide->text, room) == 0) return false;
    DWORD length = GetFullPathNameW(wide->text, room, full.text, nullptr);
    if (length == 0 || length < MAX_PATH) return true;
    // One in the \\?\ or the device form is taken as it is anyway;
    // \\server\share\name becomes \\?\UNC\server\share\name, C:\name \\?\C:\name.
    if (length < room && (starts_with(full.text, L"\\\\?\\") || starts_with(full.text, L"\\\\.\\"))) return true;
    bool unc = starts_with(full.text, L"\\\\");
    const wchar_t* prefix = unc ? L"\\\\?\\UNC" : L"\\\\?\\";
    auto prefix_length = static_cast<DWORD>(lstrlenW(prefix));
    if (length + prefix_length >= room) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    const wchar_t* rest = unc ? full.text + 1 : full.text;
    DWORD rest_length = unc ? length - 1 : length;
    CopyMemory(wide->text, prefix, prefix_length * sizeof(wchar_t));
    CopyMemory(wide->text + prefix_length, rest, (rest_length + 1) * sizeof(wchar_t));
    return true;
}

}  // namespace win32

bool is_directory(const char* path) {
    if (!win32::to_wide_path(path, &wide_path)) return false;
    DWORD attributes = GetFileAttributesW(wide_path.text);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FileHandle open_file_for_sequential_read(const char* path) {
    if (!win32::to_wide_path(path, &wide_path)) return INVALID_FILE;
    return file_of(CreateFileW(wide_path.text, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

bool get_file_size(FileHandle file, std::uint64_t* size) {
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(handle_of(file), &length)) return false;
    *size = static_cast<std::uint64_t>(length.QuadPart);
    return true;
}

// Under the file lock, so that the handler sees either no file or this one.
FileHandle create_new_file(const char* path) {
    if (!win32::to_wide_path(path, &wide_path)) return INVALID_FILE;
    HANDLE file = INVALID_HANDLE_VALUE;
    under_file_lock([&] {
        file = CreateFileW(wide_path.text, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (file != INVALID_HANDLE_VALUE) win32::record_destination(file);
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

bool write_file(FileHandle file, const void* data, std::uint32_t count, std::uint32_t* written) {
    DWORD done = 0;
    BOOL ok = under_file_lock([&] {
        BOOL wrote = WriteFile(handle_of(file), data, count, &done, nullptr);
        win32::count_written(handle_of(file), done);
        return wrote;
    });
    *written = done;
    return ok != 0;
}

// The cache manager writes behind by itself; the sequential-scan flag the file
// was opened with is its hint not to hold on to the pages.
bool write_behind(FileHandle, std::uint64_t) { return true; }

bool flush_file(FileHandle file) {
    return under_file_lock([&] { return FlushFileBuffers(handle_of(file)); }) != 0;
}

// A complete file closed is not the handler's to cut.
void close_file(FileHandle file) {
    under_file_lock([&] {
        win32::forget_destination(handle_of(file));
        return CloseHandle(handle_of(file));
    });
}

// The file is opened without sharing, so it is closed before the delete.
bool remove_created_file(FileHandle file, const char* path) {
    bool named = win32::to_wide_path(path, &wide_path);
    return under_file_lock([&] {
               win32::forget_destination(handle_of(file));
               CloseHandle(handle_of(file));
               return named && DeleteFileW(wide_path.text);
           }) != 0;
}
