// The process, Windows: its command line, its priority, standard output and
// error, the clock, its end, the command this build does not start, and its
// memory.
#include "platform/windows_internal.h"

#include <shellapi.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

using win32::file_of;

namespace {

// The calls of a pipe source, which this build refuses before it would make
// any of them.
bool not_implemented() {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}

// Strict: a lone surrogate fails the conversion instead of turning into a
// replacement character, which would name another file.
int utf8_length(const wchar_t* text) {
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
}

}  // namespace

// The runtime's narrow arguments are in the active code page, which holds
// only a few of the names a volume can: the wide command line holds them
// all. The vector and its texts are one block that lives until the process
// ends, as the runtime's own does.
bool read_command_line(int* argc, char*** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return false;
    std::size_t size = (static_cast<std::size_t>(count) + 1) * sizeof(char*);
    for (int i = 0; i < count; ++i) {
        int length = utf8_length(wide[i]);
        if (length == 0) return false;
        size += static_cast<std::size_t>(length);
    }
    auto* block = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, size));
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    auto** arguments = reinterpret_cast<char**>(block);
    char* text = block + (static_cast<std::size_t>(count) + 1) * sizeof(char*);
    for (int i = 0; i < count; ++i) {
        int length = utf8_length(wide[i]);
        arguments[i] = text;
        if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide[i], -1, text, length, nullptr, nullptr) == 0)
            return false;
        text += length;
    }
    arguments[count] = nullptr;
    LocalFree(wide);
    *argc = count;
    *argv = arguments;
    return true;
}

bool set_idle_priority() { return SetPriorityClass(GetCurrentProcess(), IDLE_PRIORITY_CLASS) != 0; }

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

// A process has one console, which both handles are when both are it.
bool console_shares_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0 &&
           GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

// The texts are UTF-8, as the names in them are, and a console shows bytes in
// its own code page: they go to it as characters. A text cut short inside a
// character shows a replacement character there instead of losing the line.
// A file or a pipe takes the UTF-8 bytes as they are.
void write_standard_error(const char* text, std::uint32_t count) {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    DWORD mode = 0;
    wchar_t wide[8192];
    int length = 0;
    if (GetConsoleMode(error, &mode) && count <= sizeof wide / sizeof wide[0])
        length = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(count), wide, sizeof wide / sizeof wide[0]);
    if (length > 0) WriteConsoleW(error, wide, static_cast<DWORD>(length), &written, nullptr);
    else WriteFile(error, text, count, &written, nullptr);
}

// The visible window, not the buffer, which may be far wider.
std::uint32_t terminal_width() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    return static_cast<std::uint32_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

std::uint64_t monotonic_milliseconds() { return GetTickCount64(); }

void exit_process(std::uint32_t code) { ExitProcess(code); }

// TransmitFile sends files only; a pipe's output would need a copy through
// the tool.
bool can_send_command_output() { return false; }

bool create_pipe(FileHandle*, FileHandle*) { return not_implemented(); }

bool start_command(char* const*, FileHandle, ProcessHandle*) { return not_implemented(); }

bool wait_for_command(ProcessHandle, CommandEnd*) { return not_implemented(); }

// The transmit calls move files to sockets only: the body would need a copy
// through the tool on its way into a command.
bool can_receive_into_command() { return false; }

bool start_command_reading(char* const*, FileHandle, ProcessHandle*) { return not_implemented(); }

bool end_command(ProcessHandle) { return not_implemented(); }

void* allocate_buffer(std::size_t size) {
    return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

bool free_buffer(void* buffer, std::size_t) { return VirtualFree(buffer, 0, MEM_RELEASE) != 0; }
