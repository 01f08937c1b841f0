// Interrupts, POSIX: the signals that stand for Windows' console events, the
// handler that cuts the destination, ends a receiver's command or resets the
// connection, and the hold that keeps a write and its count one step to it.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_internal.h"

using posix::false_keeping_errno;
using posix::fd_of;

namespace {

// Every signal whose default action ends the process and that a process can
// catch: the three that stand for Windows' console events, those a person or
// a script sends (Ctrl+\ on a terminal, kill -USR1), the timers and limits,
// and the faults. SIGXFSZ is not here: it is ignored, so that the write fails
// instead. The real-time signals, which end a process too, are the range
// from SIGRTMIN to SIGRTMAX, which the C library decides at run time.
const int ENDING_SIGNALS[] = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
                              SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGTRAP,   SIGABRT, SIGBUS,
                              SIGFPE,    SIGILL,  SIGSEGV, SIGSYS,  SIGSTKFLT, SIGPWR};

// What the handler works on. It reads them on its own; each is set in a
// single store, or while the interrupts are held.
int interrupted_file = -1;
const char* interrupted_path = nullptr;
std::atomic<std::uint64_t>* interrupted_length = nullptr;
int interrupted_socket = -1;
pid_t interrupted_command = -1;
// The signals the handler takes; empty until one is installed, so that
// holding them before then holds nothing.
sigset_t interrupts{};

// The raised signal, blocked while its handler runs, ends the process with
// its default action once the handler returns. Async-signal-safe.
void end_by(int signal) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal, &default_action, nullptr);
    raise(signal);
}

// The peer must not take the end of the process for the end of a whole
// stream. Async-signal-safe.
void reset_interrupted_socket() {
    posix::set_linger_zero(interrupted_socket);
    close(interrupted_socket);
}

// Async-signal-safe calls only. The signal stays blocked until the handler
// returns, so the raised one ends the process with its default action then;
// a fault raised by an instruction comes back from it and ends it the same
// way. A file with nothing written is removed rather than cut to nothing.
// The connection, when given, is reset after the cut.
void cut_file_and_end(int signal) {
    std::uint64_t length = interrupted_length->load();
    if (interrupted_file != -1 && length == 0) {
        [[maybe_unused]] int removed = unlink(interrupted_path);
    } else if (interrupted_file != -1) {
        [[maybe_unused]] int cut = ftruncate(interrupted_file, static_cast<off_t>(length));
    }
    if (interrupted_socket != -1) reset_interrupted_socket();
    end_by(signal);
}

// Async-signal-safe calls only, as in cut_file_and_end.
void reset_socket_and_end(int signal) {
    reset_interrupted_socket();
    end_by(signal);
}

// Async-signal-safe calls only, as in cut_file_and_end. The command is told
// to end while its input is still open, so that it never reads an end of
// input for a stream that was not whole, and the reset follows once there
// is a connection. As for a failing run, a command still there 2 s later is
// killed, and it is reaped before the exit closes its input.
void end_command_and_end(int signal) {
    constexpr int COMMAND_GRACE_MS = 2000;
    const pid_t command = interrupted_command;
    int handle = -1;
    if (command > 0) {
        handle = static_cast<int>(syscall(SYS_pidfd_open, command, 0));
        kill(command, handle == -1 ? SIGKILL : SIGTERM);
    }
    if (interrupted_socket != -1) reset_interrupted_socket();
    if (command > 0) {
        pollfd ended{handle, POLLIN, 0};
        if (handle != -1 && poll(&ended, 1, COMMAND_GRACE_MS) == 0) kill(command, SIGKILL);
        while (waitpid(command, nullptr, 0) == -1 && errno == EINTR) {
        }
    }
    end_by(signal);
}

// A signal ignored when the run started (nohup, a background job of a
// script) stays ignored: whoever started the run chose that.
bool catch_unless_ignored(int signal, const struct sigaction& action) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0) return false_keeping_errno();
    if (current.sa_handler == SIG_IGN) return true;
    if (sigaction(signal, &action, nullptr) != 0) return false_keeping_errno();
    return true;
}

// Windows has three console events and no other way to end a process from
// outside; here every signal that would end it gets the one handler, each
// blocked while it runs, since any would otherwise close the connection as if
// the stream were complete.
bool catch_ending_signals(void (*handler)(int)) {
    sigemptyset(&interrupts);
    for (int signal : ENDING_SIGNALS) sigaddset(&interrupts, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&interrupts, signal);
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_mask = interrupts;
    for (int signal : ENDING_SIGNALS)
        if (!catch_unless_ignored(signal, action)) return false;
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        if (!catch_unless_ignored(signal, action)) return false;
    return true;
}

}  // namespace

namespace posix {

void hold_interrupts(sigset_t* before) { sigprocmask(SIG_BLOCK, &interrupts, before); }

void release_interrupts(const sigset_t& before) { sigprocmask(SIG_SETMASK, &before, nullptr); }

// An interrupt that comes while a piece lands in the file waits until the
// piece is counted, as Windows' handler waits on the write lock: the count
// then never lags behind the file. Other descriptors (the console) are left
// alone.
bool hold_interrupts_for(int fd, sigset_t* before) {
    if (fd != interrupted_file) return false;
    hold_interrupts(before);
    return true;
}

void count_and_release(bool held, ssize_t landed, const sigset_t& before) {
    if (!held) return;
    if (landed > 0) interrupted_length->fetch_add(static_cast<std::uint64_t>(landed));
    release_interrupts(before);
}

// Only once the cut is armed: before then the file is nobody's to cut.
void record_destination(int fd) {
    if (interrupted_length != nullptr) interrupted_file = fd;
}

void forget_destination(int fd) {
    if (fd == interrupted_file) interrupted_file = -1;
}

// Both are called while the interrupts are held, as the command starts and
// as it is reaped.
void record_command(pid_t pid) { interrupted_command = pid; }

void forget_command(pid_t pid) {
    if (pid == interrupted_command) interrupted_command = -1;
}

}  // namespace posix

// Windows has no such signal: a write to a pipe whose reader has gone fails,
// and the console write that made it changes nothing. sigaction can only
// fail for a bad signal number.
void ignore_broken_pipes() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);
}

// Windows has no such limit. sigaction can only fail for a bad signal
// number.
void ignore_file_size_limit_signal() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, nullptr);
}

// SIGINT, SIGTERM and SIGHUP stand for Ctrl+C, Ctrl+Break and the console
// closing, and every other ending signal is handled the same way. The
// signals are held while a write lands and is counted (a write(2) to a
// regular file is not cut short by a handled signal), so the count the
// handler reads is what the file holds.
bool cut_file_on_interrupt(const char* path, std::atomic<std::uint64_t>* length) {
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
    interrupted_path = path;
    interrupted_length = length;
    return catch_ending_signals(cut_file_and_end);
}

void reset_connection_when_cut(SocketHandle socket) { interrupted_socket = fd_of(socket); }

// The sender's: it has no file to cut, only the connection to reset.
bool reset_connection_on_interrupt(SocketHandle socket) {
    interrupted_socket = fd_of(socket);
    return catch_ending_signals(reset_socket_and_end);
}

// The receiver's of a command's input: its interrupts end the command first;
// until start_command_reading records it there is none to end. The input
// needs nothing here: it stays open until the process ends.
bool end_command_on_interrupt(FileHandle) { return catch_ending_signals(end_command_and_end); }
