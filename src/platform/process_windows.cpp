// The process, Windows: its priority, standard output and error, the clock,
// its end, the command this build does not start, and its memory.
#include "platform/windows_internal.h"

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

}  // namespace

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

// TransmitFile sends files only; a pipe's output would need a copy through
// the tool.
bool can_send_command_output() { return false; }

bool create_pipe(FileHandle*, FileHandle*) { return not_implemented(); }

bool start_command(char* const*, FileHandle, ProcessHandle*) { return not_implemented(); }

bool wait_for_command(ProcessHandle, CommandEnd*) { return not_implemented(); }

bool end_command(ProcessHandle) { return not_implemented(); }

void* allocate_buffer(std::size_t size) {
    return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

bool free_buffer(void* buffer, std::size_t) { return VirtualFree(buffer, 0, MEM_RELEASE) != 0; }
