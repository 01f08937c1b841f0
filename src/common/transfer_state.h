#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "common/terminal_notes.h"

// The two settings of AC, as bits of mode_flags. No other bit is ever set,
// and nothing outside this process sees them.
inline constexpr std::uint8_t MODE_SERVER = 0x01;  // set: listen and accept; clear: connect
inline constexpr std::uint8_t MODE_SEND = 0x04;    // set: send FILE; clear: receive into it

// Windows' ERROR_INVALID_PARAMETER and ERROR_CALL_NOT_IMPLEMENTED, kept on
// every build so that scripts see one set of statuses.
inline constexpr std::uint32_t EXIT_USAGE = 87;
inline constexpr std::uint32_t EXIT_PIPE_UNSUPPORTED = 120;

// The progress display on standard error; see common/progress.h.
struct ProgressLine {
    bool on_terminal;            // standard error is a terminal: draw at all
    std::uint64_t total;         // body bytes announced, 0 when not announced
    std::uint64_t moved;         // body bytes moved so far
    std::uint64_t started_ms;    // when the body started, for the average
    std::uint64_t drawn_ms;      // when the line was last drawn, for the rate
    std::uint64_t drawn_bytes;   // `moved` at that draw
    std::uint32_t shown_length;  // characters of the line now on the screen, 0 when none
};

// Everything one run knows. There is exactly one, zero at start-up, and it
// lives until the process ends: a failure ends the run without releasing
// anything, so every handle stays reachable from here until then.
struct TransferState {
    // The connected TCP socket that carries the stream; set by the connection,
    // closed by the transfer.
    SocketHandle data_socket;
    // data_socket is connected and not yet closed: set by the connection once
    // the peer is there, cleared by the transfer just before it closes it.
    // Only while it is set does a failure have a connection to reset.
    bool connection_open;
    // Send: the source's size. Receive: the length the peer announced, 0 when
    // it announced none. Also the 8 bytes the size header is sent from and
    // received into, so it is in network order while on the wire.
    std::uint64_t file_size;
    // PORT, in host order; converted only inside socket addresses. A server
    // given 0 puts the port the system picked here once it listens.
    std::uint16_t port;
    // IPV4_PEER_ADDRESS in network order, as the address parser wrote it: the
    // only caller a server accepts, and the host a client connects to.
    Ipv4Address peer_address;
    // MODE_SERVER and MODE_SEND, from AC.
    std::uint8_t mode_flags;
    // What the socket layer's start-up fills in (WSADATA on Windows); nothing
    // reads it, but Winsock wants it to outlive the start-up call.
    SocketLayerData winsock_data;
    // The source (send) or the destination (receive).
    FileHandle file_handle;
    // The byte count of every raw console write. Nothing reads it: the write
    // call needs somewhere to put it, and a console write that fails has
    // nowhere to be reported.
    std::uint32_t console_bytes_written;
    // Standard output, where every message of the run goes.
    FileHandle console_handle;
    // The last raw console text while it ends without a line end, so that
    // the console's line is still open ("Connecting socket..."), and its
    // byte count; null once a text with a line end follows. Written by the
    // console writes, read by a note that must not split that line.
    const char* console_open_text;
    std::uint32_t console_open_count;
    // FILE as given on the command line; it is never copied.
    const char* file_argument;
    // What follows FILE on the command line, ended by the null entry that
    // ends the argument vector: the command of a pipe source.
    char* const* command;
    // The started command: sending from one, waited for at the end of its
    // output; receiving into one, waited for once its input is closed.
    ProcessHandle command_process;
    // command_process runs or has ended without being reaped: set once it is
    // started, cleared by the wait for it or by ending it. Only while it is
    // set does a failure have a command to end.
    bool command_running;
    // Body bytes the receiver has written, for an interrupt that cuts the
    // destination to them while the main line of the run is elsewhere. The
    // platform's writes to the destination keep it, each write counted
    // before an interrupt can read it.
    std::atomic<std::uint64_t> bytes_written;
    // The receiver's exclusive create of FILE succeeded: the destination is
    // this run's own, and a failure that leaves it without a byte of the
    // body may remove it. Never set for a file that was there before.
    bool destination_created;
    // The progress display's own state.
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
// A command that failed or was killed did not do its part: its line on the
// console, its words, and its status (or 128 plus the signal, as a shell
// gives) as the run's. The caller has reset the connection.
[[noreturn]] void fail_as_the_command_did(const CommandEnd& end);
// How the run's command ended, once it has; a wait that fails ends the run.
// Either way the command is no longer this run's to signal.
CommandEnd await_command_end();

// Once connected, a failing end resets its connection instead of letting the
// exit close it, whichever end it is: a receiver's close is its sender's
// confirmation, and a sender's close the end of a stream whose length its
// receiver may not know. Nothing that fails can then pass for either.
void reset_connection_of_failed_run();
// A pipe source's command still running when the run fails would write to
// nobody, or keep the run waiting on output nobody can take: it is ended and
// reaped, so the run ends at once and leaves no process behind. A
// receiver's command is ended and reaped while its input is still open, so
// that it never reads an end of input for a stream that was not whole.
void end_command_of_failed_run();

// The start-up failures are returned from main instead of ending through
// fail_with_code, so the runtime's normal exit still runs: prints the message
// with the last error and gives that code back as main's status.
int report_start_up_failure(const char* format, const PlainWords& words);
void make_console_unbuffered();
