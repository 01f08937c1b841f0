#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "run/terminal_notes.h"

inline constexpr std::uint8_t MODE_SERVER = 0x01;
inline constexpr std::uint8_t MODE_SEND = 0x04;

inline constexpr std::uint32_t EXIT_USAGE = 87;
inline constexpr std::uint32_t EXIT_PIPE_UNSUPPORTED = 120;

// The progress display on standard error; see run/progress.h.
struct ProgressLine {
    bool on_terminal;
    std::uint64_t total;
    std::uint64_t moved;
    std::uint64_t started_ms;
    std::uint64_t drawn_ms;
    std::uint64_t drawn_bytes;
    // Characters of the line now on the screen, 0 when there is none.
    std::uint32_t shown_length;
};

// Everything one run knows. There is exactly one, zero at start-up.
struct TransferState {
    SocketHandle data_socket;
    // Also the 8 bytes the size header is sent from and received into.
    std::uint64_t file_size;
    std::uint16_t port;
    Ipv4Address peer_address;
    std::uint8_t mode_flags;
    SocketLayerData winsock_data;
    FileHandle file_handle;
    std::uint32_t console_bytes_written;
    FileHandle console_handle;
    // FILE as given on the command line; it is never copied.
    const char* file_argument;
    // Body bytes the receiver has written, for an interrupt that cuts the
    // destination to them while the main line of the run is elsewhere.
    std::atomic<std::uint64_t> bytes_written;
    ProgressLine progress;
};

extern TransferState transfer_state;

inline bool is_sending() { return (transfer_state.mode_flags & MODE_SEND) != 0; }
inline bool is_server() { return (transfer_state.mode_flags & MODE_SERVER) != 0; }

void write_console(const char* text, std::uint32_t count);

template <std::uint32_t N>
void write_console(const char (&text)[N]) {
    write_console(text, N - 1);
}

[[gnu::format(printf, 1, 2)]] void print_console(const char* format, ...);

// A base-service code goes with a "%lx" message, a socket code with "%x": the
// code's type matches the conversion on every platform. After the message, a
// person at a terminal reads the failure in words.
[[noreturn]] void fail_with_code(const char* format, unsigned long code, const PlainWords& words);
[[noreturn]] void fail_with_code(const char* format, unsigned int code, const PlainWords& words);
[[noreturn]] void fail_usage();

// The start-up failures are returned from main instead of ending through
// fail_with_code, so the runtime's normal exit still runs: prints the message
// with the last error and gives that code back as main's status.
int report_start_up_failure(const char* format, const PlainWords& words);
void make_console_unbuffered();
