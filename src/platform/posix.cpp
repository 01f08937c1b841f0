// The POSIX (Linux) backend. Each function keeps the contract of its Windows
// counterpart; the comment on it says where POSIX differs.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/ioprio.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <time.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/socket_address.h"

const FileHandle INVALID_FILE = static_cast<FileHandle>(-1);
const SocketHandle INVALID_SOCKET_HANDLE = static_cast<SocketHandle>(-1);

namespace {

// errno as it stood when a call of this layer failed; later successful calls
// (and the C library's own bookkeeping) never overwrite it.
std::uint32_t saved_error;

bool false_keeping_errno() {
    saved_error = static_cast<std::uint32_t>(errno);
    return false;
}

bool false_with_errno(int code) {
    errno = code;
    return false_keeping_errno();
}

int fd_of(FileHandle file) { return static_cast<int>(file); }
int fd_of(SocketHandle socket) { return static_cast<int>(socket); }

// Every signal whose default action ends the process and that a process can
// catch: the three that stand for Windows' console events, those a person or
// a script sends (Ctrl+\ on a terminal, kill -USR1), the timers and limits,
// and the faults. SIGXFSZ is not here: it is ignored, so that the write fails
// instead. The real-time signals, which end a process too, are the range
// from SIGRTMIN to SIGRTMAX, which the C library decides at run time.
const int ENDING_SIGNALS[] = {SIGINT,    SIGTERM, SIGHUP,  SIGQUIT, SIGUSR1,   SIGUSR2, SIGALRM,
                              SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL, SIGTRAP,   SIGABRT, SIGBUS,
                              SIGFPE,    SIGILL,  SIGSEGV, SIGSYS,  SIGSTKFLT, SIGPWR};
int interrupted_file = -1;
const char* interrupted_path = nullptr;
std::atomic<std::uint64_t>* interrupted_length = nullptr;
// The signals the handler takes, held while a write to the file and its count
// go together, so that the cut never drops bytes that are in the file.
sigset_t interrupts{};

// An interrupt that comes while a piece lands in the file waits until the
// piece is counted, as Windows' handler waits on the write lock: the count
// then never lags behind the file. Other descriptors (the console) are left
// alone. Returns whether it held them.
bool hold_interrupts_for(int fd, sigset_t* before) {
    if (fd != interrupted_file) return false;
    sigprocmask(SIG_BLOCK, &interrupts, before);
    return true;
}

void count_and_release(bool held, ssize_t landed, const sigset_t& before) {
    if (!held) return;
    if (landed > 0) interrupted_length->fetch_add(static_cast<std::uint64_t>(landed));
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

int interrupted_socket = -1;

// A linger of 0 turns close(2) into a reset.
bool set_linger_zero(int fd) {
    linger abort{1, 0};
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort) == 0;
}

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
    set_linger_zero(interrupted_socket);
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

}  // namespace

// SCHED_IDLE and the idle I/O class together stand for Windows' idle class,
// which lowers both CPU and I/O priority.
bool set_idle_priority() {
    sched_param param{};
    if (sched_setscheduler(0, SCHED_IDLE, &param) != 0) return false_keeping_errno();
    if (syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)) != 0)
        return false_keeping_errno();
    return true;
}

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

unsigned long last_error() { return saved_error; }
unsigned int last_socket_error() { return saved_error; }

// Descriptor 1; a closed descriptor 1 is the invalid handle, with EBADF.
FileHandle standard_output() {
    if (fcntl(STDOUT_FILENO, F_GETFD) == -1) {
        false_keeping_errno();
        return INVALID_FILE;
    }
    return static_cast<FileHandle>(STDOUT_FILENO);
}

// The C stream does no line-end translation here, unlike Windows' text mode.
bool set_output_stream_unbuffered() {
    if (std::setvbuf(stdout, nullptr, _IONBF, 0) != 0) return false_keeping_errno();
    return true;
}

bool standard_error_is_terminal() { return isatty(STDERR_FILENO) == 1; }

void write_standard_error(const char* text, std::uint32_t count) {
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, text, count);
}

std::uint32_t terminal_width() {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

std::uint64_t monotonic_milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

void exit_process(std::uint32_t code) { _exit(static_cast<int>(code)); }

std::uint32_t end_of_file_code() { return ENODATA; }

void describe_error(std::uint32_t code, char* text, std::uint32_t size) {
    std::snprintf(text, size, "%s", std::strerror(static_cast<int>(code)));
}

bool is_existing_name(std::uint32_t code) { return code == EEXIST; }
bool is_refused_connection(std::uint32_t code) { return code == ECONNREFUSED; }
// A peer that closed with nothing unread gives EPIPE; one that had bytes
// left unread, a reset.
bool is_broken_connection(std::uint32_t code) { return code == EPIPE || code == ECONNRESET; }
bool is_timed_out(std::uint32_t code) { return code == ETIMEDOUT; }
std::uint32_t connection_reset_code() { return ECONNRESET; }

// A directory, FIFO or device is refused; O_NONBLOCK keeps a FIFO without a
// writer from blocking the open, and is cleared again for the regular file.
FileHandle open_file_for_sequential_read(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd == -1) {
        false_keeping_errno();
        return INVALID_FILE;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        false_keeping_errno();
        close(fd);
        return INVALID_FILE;
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        false_with_errno(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
        return INVALID_FILE;
    }
    if (fcntl(fd, F_SETFL, O_RDONLY) != 0) {
        false_keeping_errno();
        close(fd);
        return INVALID_FILE;
    }
    // Advice only: a file system without read-ahead control still reads.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return static_cast<FileHandle>(fd);
}

bool get_file_size(FileHandle file, std::uint64_t* size) {
    struct stat info {};
    if (fstat(fd_of(file), &info) != 0) return false_keeping_errno();
    *size = static_cast<std::uint64_t>(info.st_size);
    return true;
}

// O_EXCL never opens an existing file, nor follows a symlink of that name.
// The interrupts are held from before the file exists until the cut knows
// its descriptor (as Windows holds the file lock).
FileHandle create_new_file(const char* path) {
    sigset_t before;
    sigprocmask(SIG_BLOCK, &interrupts, &before);
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    int error = errno;
    if (fd != -1 && interrupted_length != nullptr) interrupted_file = fd;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (fd == -1) {
        false_with_errno(error);
        return INVALID_FILE;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return static_cast<FileHandle>(fd);
}

namespace {

// A position that lseek(2) refused for being past the largest file the file
// system can hold, and the descriptor it is for (-1: none).
int far_position_file = -1;
off_t far_position = 0;

// The current position of fd, the kept one included.
off_t file_position(int fd) { return fd == far_position_file ? far_position : lseek(fd, 0, SEEK_CUR); }

}  // namespace

// SetFilePointerEx moves to any position and lets the next length change or
// write fail; lseek(2) refuses one past the file system's largest file with
// EINVAL. That position is kept here instead, so that the reservation at it
// fails with EFBIG, the file being too large, and any write there too.
bool seek_file(FileHandle file, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false_with_errno(EINVAL);
    int fd = fd_of(file);
    if (far_position_file == fd) far_position_file = -1;
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) != -1) return true;
    if (errno != EINVAL) return false_keeping_errno();
    far_position_file = fd;
    far_position = static_cast<off_t>(offset);
    return true;
}

// ftruncate alone would leave a sparse file that runs out of space mid-way;
// fallocate claims the blocks now, as Windows does. ftruncate stays the
// fallback for file systems without fallocate, and cuts a file shorter.
bool set_end_of_file(FileHandle file) {
    int fd = fd_of(file);
    off_t end = file_position(fd);
    if (end == -1) return false_keeping_errno();
    struct stat info {};
    if (fstat(fd, &info) != 0) return false_keeping_errno();
    if (end > info.st_size) {
        if (fallocate(fd, 0, info.st_size, end - info.st_size) == 0) return true;
        if (errno != EOPNOTSUPP) {
            // ext4 keeps the blocks and the length a failed fallocate got as
            // far as; Windows changes nothing, so the file goes back to its
            // old length and the volume gets its space back.
            int error = errno;
            // Should the undo fail too, the first error is still the one to report.
            [[maybe_unused]] int undone = ftruncate(fd, info.st_size);
            return false_with_errno(error);
        }
    }
    if (ftruncate(fd, end) != 0) return false_keeping_errno();
    return true;
}

namespace {

// A signal ignored when the run started (nohup, a background job of a
// script) stays ignored: whoever started the run chose that.
bool cut_file_on_signal(int signal, const struct sigaction& cut) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0) return false_keeping_errno();
    if (current.sa_handler == SIG_IGN) return true;
    if (sigaction(signal, &cut, nullptr) != 0) return false_keeping_errno();
    return true;
}

}  // namespace

// SIGINT, SIGTERM and SIGHUP stand for Ctrl+C, Ctrl+Break and the console
// closing; Windows has no other events, and every other signal that would end
// the process is handled the same way. The signals are held while a write
// lands and is counted (a write(2) to a regular file is not cut short by a
// handled signal), so the count the handler reads is what the file holds.
bool cut_file_on_interrupt(const char* path, std::atomic<std::uint64_t>* length) {
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
    interrupted_path = path;
    interrupted_length = length;
    sigemptyset(&interrupts);
    for (int signal : ENDING_SIGNALS) sigaddset(&interrupts, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&interrupts, signal);
    struct sigaction cut {};
    cut.sa_handler = cut_file_and_end;
    cut.sa_mask = interrupts;
    for (int signal : ENDING_SIGNALS)
        if (!cut_file_on_signal(signal, cut)) return false;
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        if (!cut_file_on_signal(signal, cut)) return false;
    return true;
}

// The handler reads the descriptor on its own; setting it is a single store.
void reset_connection_when_cut(SocketHandle socket) { interrupted_socket = fd_of(socket); }

// write(2) may write less than asked; the loop writes the whole count.
bool write_file(FileHandle file, const void* data, std::uint32_t count, std::uint32_t* written) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint32_t done = 0;
    if (fd_of(file) == far_position_file) {
        *written = 0;
        return false_with_errno(EFBIG);
    }
    while (done < count) {
        sigset_t before;
        bool held = hold_interrupts_for(fd_of(file), &before);
        ssize_t n = write(fd_of(file), bytes + done, count - done);
        count_and_release(held, n, before);
        if (n < 0) {
            if (errno == EINTR) continue;
            *written = done;
            return false_keeping_errno();
        }
        done += static_cast<std::uint32_t>(n);
    }
    *written = done;
    return true;
}

namespace {

// Every WRITE_BEHIND_STEP bytes written start on their way to the disk, and
// what lies more than WRITE_BEHIND_LAG behind the last byte written is waited
// for and let go from the cache: the file's pages in the cache, dirty or not,
// stay under the two together, however large the file.
constexpr std::uint64_t WRITE_BEHIND_STEP = 8u << 20;
constexpr std::uint64_t WRITE_BEHIND_LAG = 32u << 20;
// The ranges let go start and end on this boundary, so no page is left
// behind half in one range and half in the next.
constexpr std::uint64_t WRITE_BEHIND_ALIGN = 1u << 20;
std::uint64_t writeback_started = 0;  // bytes from offset 0 whose writeback has started
std::uint64_t writeback_settled = 0;  // bytes from offset 0 on the disk and out of the cache

}  // namespace

// Linux leaves writeback to its flusher threads, at their own priority and
// after the run has ended, so the process starts it (sync_file_range) under
// its idle I/O class, waits for it a lag behind, and lets go of what is on the
// disk (POSIX_FADV_DONTNEED). A wait consumes the file's writeback error, so
// its failure is reported here: a later fdatasync would not see it.
bool write_behind(FileHandle file, std::uint64_t end) {
    int fd = fd_of(file);
    if (end - writeback_started < WRITE_BEHIND_STEP) return true;
    if (sync_file_range(fd, static_cast<off_t>(writeback_started), static_cast<off_t>(end - writeback_started),
                        SYNC_FILE_RANGE_WRITE) != 0)
        return false_keeping_errno();
    writeback_started = end;
    if (end - writeback_settled < WRITE_BEHIND_LAG + WRITE_BEHIND_STEP) return true;
    std::uint64_t settle = (end - WRITE_BEHIND_LAG) & ~(WRITE_BEHIND_ALIGN - 1);
    off_t from = static_cast<off_t>(writeback_settled), length = static_cast<off_t>(settle - writeback_settled);
    if (sync_file_range(fd, from, length,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
        return false_keeping_errno();
    // Advice only: pages someone else holds just stay.
    posix_fadvise(fd, from, length, POSIX_FADV_DONTNEED);
    writeback_settled = settle;
    return true;
}

// fdatasync also lets go of the pages that write_behind had not reached.
bool flush_file(FileHandle file) {
    int fd = fd_of(file);
    if (fdatasync(fd) != 0) return false_keeping_errno();
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return true;
}

namespace {

// A destination closed or removed is no longer the cut's: its name may be
// someone else's by the time an interrupt comes. The interrupts are held
// across the close and the record, so that the two are one step to them.
void close_for_good(int fd) {
    sigset_t before;
    sigprocmask(SIG_BLOCK, &interrupts, &before);
    close(fd);
    if (fd == interrupted_file) interrupted_file = -1;
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

void close_file(FileHandle file) { close_for_good(fd_of(file)); }

// A file open here can be deleted, unlike on Windows; it is closed all the same.
bool remove_created_file(FileHandle file, const char* path) {
    sigset_t before;
    sigprocmask(SIG_BLOCK, &interrupts, &before);
    int removed = unlink(path), error = errno;
    close_for_good(fd_of(file));
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (removed != 0) return false_with_errno(error);
    return true;
}

// splice(2) moves a pipe's pages to a socket, which TransmitFile cannot.
bool can_send_command_output() { return true; }

// pipe2 makes both ends close-on-exec, the Windows default of handles that
// are not marked inheritable. A larger pipe lets each splice move more; the
// size is advice, and a pipe that keeps its default still works.
bool create_pipe(FileHandle* read_end, FileHandle* write_end) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false_keeping_errno();
    fcntl(ends[0], F_SETPIPE_SZ, 1 << 20);
    *read_end = static_cast<FileHandle>(ends[0]);
    *write_end = static_cast<FileHandle>(ends[1]);
    return true;
}

// glibc's posix_spawnp reports a failed exec as its result, where a plain
// fork would learn it only from the child's status. The tool ignores SIGPIPE
// and SIGXFSZ for its own writes; the command gets the defaults back, so that
// it ends at its next write once its reader has gone, as in a shell pipeline.
bool start_command(char* const* command, FileHandle output, ProcessHandle* process) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int error = posix_spawn_file_actions_init(&actions);
    if (error != 0) return false_with_errno(error);
    error = posix_spawn_file_actions_adddup2(&actions, fd_of(output), STDOUT_FILENO);
    if (error == 0) error = posix_spawnattr_init(&attributes);
    if (error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false_with_errno(error);
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (error == 0) error = posix_spawnp(&pid, command[0], &actions, &attributes, command, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return false_with_errno(error);
    *process = static_cast<ProcessHandle>(pid);
    return true;
}

// A command killed by a signal gets the status a shell gives it, 128 plus
// the signal's number; a Windows process has an exit code only.
bool wait_for_command(ProcessHandle process, CommandEnd* end) {
    int status = 0;
    while (waitpid(static_cast<pid_t>(process), &status, 0) == -1)
        if (errno != EINTR) return false_keeping_errno();
    if (WIFSIGNALED(status)) {
        end->signal = static_cast<std::uint32_t>(WTERMSIG(status));
        end->status = 128 + end->signal;
    } else {
        end->signal = 0;
        end->status = static_cast<std::uint32_t>(WEXITSTATUS(status));
    }
    return true;
}

void* allocate_buffer(std::size_t size) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) {
        false_keeping_errno();
        return nullptr;
    }
    return block;
}

// munmap needs the size that VirtualFree finds by itself.
bool free_buffer(void* buffer, std::size_t size) {
    if (munmap(buffer, size) != 0) return false_keeping_errno();
    return true;
}

// inet_pton gives Windows' strict verdicts for a whole argument: exactly four
// decimal parts of 0 to 255, no leading zeros, nothing before or after.
bool parse_ipv4_address_strict(const char* text, Ipv4Address* address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text, &parsed) != 1) return false;
    std::memcpy(address->bytes, &parsed, sizeof address->bytes);
    return true;
}

// Nothing to start on POSIX.
std::uint32_t start_socket_layer(SocketLayerData* data) {
    std::memset(data->bytes, 0, sizeof data->bytes);
    return 0;
}

SocketHandle open_tcp_socket() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        false_keeping_errno();
        return INVALID_SOCKET_HANDLE;
    }
    return static_cast<SocketHandle>(fd);
}

bool set_type_of_service(SocketHandle socket, int tos) {
    if (setsockopt(fd_of(socket), IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) return false_keeping_errno();
    return true;
}

bool set_reuse_address(SocketHandle socket) {
    int on = 1;
    if (setsockopt(fd_of(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return false_keeping_errno();
    return true;
}

bool bind_any_address(SocketHandle socket, std::uint16_t port) {
    sockaddr_storage local = ipv4_socket_address(Ipv4Address{}, port);
    if (bind(fd_of(socket), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false_keeping_errno();
    return true;
}

bool listen_for_connections(SocketHandle socket, int backlog) {
    if (listen(fd_of(socket), backlog) != 0) return false_keeping_errno();
    return true;
}

bool get_local_port(SocketHandle socket, std::uint16_t* port) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) return false_keeping_errno();
    *port = ntohs(local.sin_port);
    return true;
}

// EINTR is retried here; the caller never sees it.
SocketHandle accept_connection(SocketHandle socket, Ipv4Address* caller) {
    for (;;) {
        sockaddr_storage remote{};
        socklen_t length = sizeof remote;
        int fd = accept4(fd_of(socket), reinterpret_cast<sockaddr*>(&remote), &length, SOCK_CLOEXEC);
        if (fd != -1) {
            std::memcpy(caller->bytes, &reinterpret_cast<sockaddr_in*>(&remote)->sin_addr, sizeof caller->bytes);
            return static_cast<SocketHandle>(fd);
        }
        if (errno == EINTR) continue;
        false_keeping_errno();
        return INVALID_SOCKET_HANDLE;
    }
}

// accept(2) passes on the pending network errors of a dying connection and
// asks the caller to retry them, as Windows retries WSAECONNABORTED.
bool is_aborted_connection(std::uint32_t socket_error) {
    switch (socket_error) {
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

bool connect_to(SocketHandle socket, const Ipv4Address& address, std::uint16_t port) {
    sockaddr_storage remote = ipv4_socket_address(address, port);
    if (connect(fd_of(socket), reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return false_keeping_errno();
    return true;
}

bool shut_down(SocketHandle socket, HalfClose how) {
    if (shutdown(fd_of(socket), how == HalfClose::STOP_RECEIVING ? SHUT_RD : SHUT_WR) != 0)
        return false_keeping_errno();
    return true;
}

// Bytes the peer sent that nobody read turn close(2) into a reset, and a reset
// throws away the part of the file still queued to go out. The tool reads
// nothing it is sent, so those bytes are dropped (MSG_TRUNC: not even copied)
// before the close; a listening socket just fails the recv.
void close_socket(SocketHandle socket) {
    int fd = fd_of(socket);
    for (int i = 0; i < 64 && recv(fd, nullptr, 1u << 30, MSG_DONTWAIT | MSG_TRUNC) > 0; ++i) {
    }
    close(fd);
}

bool enable_keep_alive(SocketHandle socket) {
    int on = 1;
    if (setsockopt(fd_of(socket), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return false_keeping_errno();
    return true;
}

// Three options stand for the one SIO_KEEPALIVE_VALS, which leaves the count
// at Windows' 10 probes: here 60 s of silence, then 6 probes 10 s apart, so
// a dead peer is given up after 2 minutes; on Windows after 60 + 10 x 10 s.
bool set_keep_alive_timing(SocketHandle socket) {
    const int settings[][2] = {{TCP_KEEPIDLE, 60}, {TCP_KEEPINTVL, 10}, {TCP_KEEPCNT, 6}};
    for (const auto& setting : settings)
        if (setsockopt(fd_of(socket), IPPROTO_TCP, setting[0], &setting[1], sizeof setting[1]) != 0)
            return false_keeping_errno();
    return true;
}

// poll(2) stands for select(); a stop and continue or a handled signal
// shortens the wait, so the rest of it is waited again.
bool wait_until_readable(SocketHandle socket, std::uint32_t milliseconds) {
    std::uint64_t end = monotonic_milliseconds() + milliseconds;
    for (;;) {
        std::uint64_t now = monotonic_milliseconds();
        pollfd watched{fd_of(socket), POLLIN, 0};
        int ready = poll(&watched, 1, now >= end ? 0 : static_cast<int>(end - now));
        if (ready > 0) return true;
        if (ready == 0) return false_with_errno(ETIMEDOUT);
        if (errno != EINTR) return false_keeping_errno();
    }
}

// One byte looked at with MSG_PEEK; MSG_DONTWAIT keeps a look that does not
// wait from blocking.
PeerStream look_at_peer_stream(SocketHandle socket, bool wait) {
    for (;;) {
        char byte = 0;
        ssize_t n = recv(fd_of(socket), &byte, 1, MSG_PEEK | (wait ? 0 : MSG_DONTWAIT));
        if (n > 0) return PeerStream::DATA;
        if (n == 0) return PeerStream::ENDED;
        if (errno == EINTR) continue;
        if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return PeerStream::NOTHING_YET;
        false_keeping_errno();
        return PeerStream::FAILED;
    }
}

// SIOCOUTQ counts the bytes sent and not yet acknowledged, this end's end of
// stream among them as one; Windows cannot tell, and answers true.
bool all_sent_acknowledged(SocketHandle socket) {
    int unacknowledged = 0;
    if (ioctl(fd_of(socket), SIOCOUTQ, &unacknowledged) != 0) return true;
    return unacknowledged <= 1;
}

// MSG_MORE stands for MSG_PARTIAL: the bytes wait to share a segment with the
// data that follows. send(2) may send less than asked, so the loop sends all.
bool send_all_more_follows(SocketHandle socket, const void* data, std::uint32_t count) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint32_t done = 0;
    while (done < count) {
        ssize_t n = send(fd_of(socket), bytes + done, count - done, MSG_MORE);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false_keeping_errno();
        }
        done += static_cast<std::uint32_t>(n);
    }
    return true;
}

// recv(2) returns a short count when a signal interrupts MSG_WAITALL after
// some bytes (a stop and continue is enough) and when an error follows them;
// the loop keeps the Windows promise of the whole count, the end of the
// stream or an error.
std::int64_t receive_all(SocketHandle socket, void* buffer, std::uint32_t count) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::uint32_t done = 0;
    while (done < count) {
        ssize_t n = recv(fd_of(socket), bytes + done, count - done, MSG_WAITALL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            false_keeping_errno();
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::uint32_t>(n);
    }
    return done;
}

std::int64_t receive_some(SocketHandle socket, void* buffer, std::uint32_t count) {
    for (;;) {
        ssize_t n = recv(fd_of(socket), buffer, count, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        false_keeping_errno();
        return -1;
    }
}

namespace {

// The pipe the received bytes go through from the socket to the file; made
// by the first receive and kept for the run.
int receive_pipe[2] = {-1, -1};
// 1 MiB, the largest an unprivileged process may ask for by default: fewer
// calls per byte than the 64 KiB a pipe starts with.
constexpr int RECEIVE_PIPE_SIZE = 1 << 20;
std::uint32_t receive_pipe_capacity = 0;

bool make_receive_pipe() {
    if (pipe2(receive_pipe, O_CLOEXEC) != 0) return false_keeping_errno();
    int size = fcntl(receive_pipe[1], F_SETPIPE_SZ, RECEIVE_PIPE_SIZE);
    if (size < 0) size = fcntl(receive_pipe[1], F_GETPIPE_SZ);
    if (size < 0) return false_keeping_errno();
    receive_pipe_capacity = static_cast<std::uint32_t>(size);
    return true;
}

// A failed send gives EPIPE for every dead connection; the error the
// connection died of (a reset, a peer given up on) waits in SO_ERROR. A
// sendfile call that had moved bytes when it died returns their count and
// drops that error; this end never stops sending on its own, so the
// connection was then reset under it: a timeout finds it waiting in poll.
// What the peer's direction says while this end sends: nothing yet, its end
// of stream (not watched from then on, as it stays readable), or data, which
// only a second sender sends. False, with the error set, when the transmit
// must stop.
bool peer_lets_us_go_on(SocketHandle socket, short revents, bool* watching) {
    if (!*watching || (revents & POLLIN) == 0) return true;
    PeerStream seen = look_at_peer_stream(socket, false);
    if (seen == PeerStream::DATA) return false_with_errno(ECONNRESET);
    if (seen == PeerStream::FAILED) return false;
    if (seen == PeerStream::ENDED) *watching = false;
    return true;
}

bool false_with_connection_error(int fd) {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (errno != EPIPE) return false_keeping_errno();
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0) return false_with_errno(pending);
    return false_with_errno(ECONNRESET);
}

}  // namespace

// splice(2) moves the bytes from the socket through a pipe into the file, so
// they never pass through the process: `buffer` is never touched, and its
// mapping is never given memory. A failure to make the pipe counts as a
// failed receive.
bool receive_into_file(SocketHandle socket, FileHandle file, void*, std::uint32_t count, std::int64_t* received,
                       std::uint32_t* written) {
    *received = -1;
    *written = 0;
    if (receive_pipe[0] == -1 && !make_receive_pipe()) return false;
    std::uint32_t asked = count < receive_pipe_capacity ? count : receive_pipe_capacity;
    ssize_t n;
    do n = splice(fd_of(socket), nullptr, receive_pipe[1], nullptr, asked, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return false_keeping_errno();
    *received = n;
    // As write_file: no byte lands at a position the file system cannot hold.
    if (fd_of(file) == far_position_file) return false_with_errno(EFBIG);
    while (*written < static_cast<std::uint32_t>(n)) {
        sigset_t before;
        bool held = hold_interrupts_for(fd_of(file), &before);
        ssize_t m = splice(receive_pipe[0], nullptr, fd_of(file), nullptr, static_cast<std::uint32_t>(n) - *written, 0);
        count_and_release(held, m, before);
        if (m < 0 && errno == EINTR) continue;
        if (m < 0) return false_keeping_errno();
        // A file that takes nothing from a full pipe would never take the rest.
        if (m == 0) return false_with_errno(EIO);
        *written += static_cast<std::uint32_t>(m);
    }
    return true;
}

namespace {

// The sender's survey of its source: the ranges that were not in the cache
// before the run read them, found by mincore(2) ahead of the reads and let go
// from the cache once sent, oldest first. A range that finds the ring full is
// not recorded, and so is kept in the cache: it may have been there before.
struct ByteRange {
    std::uint64_t start, end;
};
constexpr std::size_t UNCACHED_RANGES = 1024;
ByteRange uncached[UNCACHED_RANGES];
std::size_t uncached_first = 0, uncached_count = 0;
std::uint64_t surveyed_to = 0;  // bytes from offset 0 already surveyed
// Read-ahead runs ahead of the reads (8 MiB and twice that for a sequential
// file on common disks); the survey stays further ahead, so it never takes a
// page read ahead for one that was cached before.
constexpr std::uint64_t SURVEY_AHEAD = 64u << 20;
constexpr std::uint64_t SURVEY_WINDOW = 16u << 20;
constexpr std::uint64_t SURVEY_PAGE = 4096;
// A sent page stays held by the socket buffers until the peer has it (on
// loopback, until the receiver has read it), and a held page cannot be let
// go: pages are let go this far behind the last one sent, and once more
// twice as far, for the few that were still held the first time. Asking
// for pages that are held makes every ask drain the page lists of every CPU.
constexpr std::uint64_t RELEASE_LAG = 64u << 20;
// A multiple of the largest folio the cache keeps a file in (2 MiB), so that
// no folio straddles the end of one range let go and the start of the next.
constexpr std::uint64_t RELEASE_ALIGN = 4u << 20;
std::uint64_t released_once = 0;  // bytes from offset 0 let go of once

void record_uncached(std::uint64_t start, std::uint64_t end) {
    if (uncached_count > 0) {
        ByteRange& last = uncached[(uncached_first + uncached_count - 1) % UNCACHED_RANGES];
        if (last.end == start) {
            last.end = end;
            return;
        }
    }
    if (uncached_count == UNCACHED_RANGES) return;
    uncached[(uncached_first + uncached_count) % UNCACHED_RANGES] = {start, end};
    ++uncached_count;
}

// A window that cannot be mapped or asked about is skipped, and so kept.
void survey_source(int fd, std::uint64_t up_to) {
    static unsigned char resident[SURVEY_WINDOW / SURVEY_PAGE];
    static const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    if (page == 0 || page % SURVEY_PAGE != 0) return;
    while (surveyed_to < up_to) {
        std::uint64_t length = up_to - surveyed_to < SURVEY_WINDOW ? up_to - surveyed_to : SURVEY_WINDOW;
        length = (length + page - 1) / page * page;
        void* view = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(surveyed_to));
        if (view != MAP_FAILED) {
            if (mincore(view, length, resident) == 0)
                for (std::uint64_t i = 0; i < length / page; ++i)
                    if ((resident[i] & 1) == 0) record_uncached(surveyed_to + i * page, surveyed_to + (i + 1) * page);
            munmap(view, length);
        }
        surveyed_to += length;
    }
}

// Advice only: a page that is still held just stays.
void let_go(int fd, std::uint64_t from, std::uint64_t to) {
    for (std::size_t i = 0; i < uncached_count; ++i) {
        const ByteRange& range = uncached[(uncached_first + i) % UNCACHED_RANGES];
        if (range.start >= to) return;
        std::uint64_t start = range.start > from ? range.start : from, end = range.end < to ? range.end : to;
        if (start < end)
            posix_fadvise(fd, static_cast<off_t>(start), static_cast<off_t>(end - start), POSIX_FADV_DONTNEED);
    }
}

void forget_before(std::uint64_t offset) {
    while (uncached_count > 0 && uncached[uncached_first].end <= offset) {
        uncached_first = (uncached_first + 1) % UNCACHED_RANGES;
        --uncached_count;
    }
    if (uncached_count > 0 && uncached[uncached_first].start < offset) uncached[uncached_first].start = offset;
}

std::uint64_t behind(std::uint64_t position, std::uint64_t lag) {
    return position > lag ? (position - lag) & ~(RELEASE_ALIGN - 1) : 0;
}

void release_sent(int fd, std::uint64_t position) {
    std::uint64_t once = behind(position, RELEASE_LAG), twice = behind(position, 2 * RELEASE_LAG);
    if (once > released_once) {
        let_go(fd, released_once, once);
        released_once = once;
    }
    if (twice > 0) {
        let_go(fd, 0, twice);
        forget_before(twice);
    }
}

}  // namespace

// What the peer has not yet taken stays held, and so in the cache.
void release_sent_file(FileHandle file) {
    let_go(fd_of(file), 0, UINT64_MAX);
    forget_before(UINT64_MAX);
}

namespace {

// The kernel's tcp_info goes on past the end of the C library's, and
// linux/tcp.h cannot be included beside netinet/tcp.h; the fields that
// follow are laid out here as the kernel lays them out.
struct KernelTcpInfo {
    tcp_info common;
    std::uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
    std::uint32_t segs_out, segs_in, notsent_bytes, min_rtt;
};
static_assert(sizeof(tcp_info) == 104 && offsetof(KernelTcpInfo, bytes_acked) == 120 &&
              offsetof(KernelTcpInfo, min_rtt) == 148);

}  // namespace

// Windows' transport keeps this to itself; Linux tells it through TCP_INFO.
// A kernel older than the fields needed (4.6) reports a shorter record.
bool read_path_sample(SocketHandle socket, PathSample* sample) {
    KernelTcpInfo info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd_of(socket), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false_keeping_errno();
    if (length < sizeof info) return false_with_errno(EOPNOTSUPP);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    sample->taken_us =
        static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    sample->smoothed_rtt_us = info.common.tcpi_rtt;
    sample->min_rtt_us = info.min_rtt;
    sample->bytes_acked = info.bytes_acked;
    return true;
}

namespace {

// About 16 ms of sending at a pacing cap, in whole 16 KiB: the most a
// transmit piece carries, and the most of it that waits unsent.
constexpr std::uint64_t PIECE_UNIT = 16384;

std::uint64_t sixteen_ms_at(std::uint64_t bytes_per_second) {
    std::uint64_t piece = bytes_per_second / 64 / PIECE_UNIT * PIECE_UNIT;
    return piece < PIECE_UNIT ? PIECE_UNIT : piece;
}

}  // namespace

// Windows has no cap of this kind. The stack paces by itself, so the cap
// needs no fq queue discipline on the interface. A socket buffer grown at a
// high rate would hold seconds of data at a low one and wake a sender only
// when a third of it has gone, so under a cap the unsent bytes are held to
// about a piece; 0 gives the limit back to the system's default.
bool set_pacing_limit(SocketHandle socket, std::uint64_t bytes_per_second) {
    int fd = fd_of(socket);
    if (setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &bytes_per_second, sizeof bytes_per_second) != 0)
        return false_keeping_errno();
    std::uint64_t unsent = bytes_per_second == UINT64_MAX ? 0 : sixteen_ms_at(bytes_per_second);
    int lowat = unsent > INT32_MAX ? 0 : static_cast<int>(unsent);
    if (setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat) != 0) return false_keeping_errno();
    return true;
}

// Linux has no background class for a connection that an unprivileged
// process may choose; the sender paces itself instead.
bool ask_background_priority(SocketHandle) { return false_with_errno(EOPNOTSUPP); }

namespace {

// Never more than the piece of an uncapped connection: at a low cap the
// sender still gets back between pieces several times a round trip.
std::uint32_t piece_at_pacing_cap(int fd, std::uint32_t largest) {
    std::uint64_t cap = UINT64_MAX;
    socklen_t length = sizeof cap;
    if (getsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &cap, &length) != 0 || length != sizeof cap) return largest;
    std::uint64_t piece = sixteen_ms_at(cap);
    return piece > largest ? largest : static_cast<std::uint32_t>(piece);
}

}  // namespace

// sendfile(2) moves at most 0x7ffff000 bytes a call, so the loop goes on until
// the count is done; a file that ends early fails with ENODATA. Pieces of a
// few MiB, fewer at a low pacing cap, let the sender report as it goes,
// where TransmitFile reports once, and let go of what they read in a lag
// behind, as the sequential-scan flag has Windows' cache do. The socket is non-blocking meanwhile and poll(2)
// waits for room to send or something to read, as the overlapped call waits
// beside the socket's events.
bool transmit_file(SocketHandle socket, FileHandle file, std::uint32_t count, void (*report)(std::uint64_t sent)) {
    constexpr std::uint32_t LARGEST_PIECE = 4u << 20;
    int fd = fd_of(file), connection = fd_of(socket);
    off_t start = lseek(fd, 0, SEEK_CUR);
    struct stat info {};
    if (start == -1 || fstat(fd, &info) != 0) return false_keeping_errno();
    auto position = static_cast<std::uint64_t>(start), size = static_cast<std::uint64_t>(info.st_size);
    int flags = fcntl(connection, F_GETFL);
    if (flags == -1 || fcntl(connection, F_SETFL, flags | O_NONBLOCK) != 0) return false_keeping_errno();
    bool ok = true;
    // Cleared at the peer's end of stream, which stays readable from then on.
    bool watching = true;
    // A piece that went out in part is finished before the next one starts.
    std::uint32_t sent = 0, piece = 0;
    while (ok && sent < count) {
        pollfd watched{connection, static_cast<short>(POLLOUT | (watching ? POLLIN : 0)), 0};
        if (poll(&watched, 1, -1) < 0) {
            if (errno != EINTR) ok = false_keeping_errno();
            continue;
        }
        if (!(ok = peer_lets_us_go_on(socket, watched.revents, &watching))) continue;
        if ((watched.revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
        if (piece == 0) {
            survey_source(fd, position + SURVEY_AHEAD < size ? position + SURVEY_AHEAD : size);
            std::uint32_t most = piece_at_pacing_cap(connection, LARGEST_PIECE);
            piece = count - sent < most ? count - sent : most;
        }
        ssize_t n = sendfile(connection, fd, nullptr, piece);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN) ok = false_with_connection_error(connection);
            continue;
        }
        if (n == 0) {
            ok = false_with_errno(ENODATA);
            continue;
        }
        sent += static_cast<std::uint32_t>(n);
        piece -= static_cast<std::uint32_t>(n);
        position += static_cast<std::uint64_t>(n);
        release_sent(fd, position);
        report(static_cast<std::uint64_t>(n));
    }
    // Back to blocking for the calls after it; a descriptor that took the
    // flag gives it back.
    fcntl(connection, F_SETFL, flags);
    return ok;
}

// splice(2) moves a pipe's pages to the socket without a copy through the
// tool, as sendfile(2) does for a file; sendfile cannot read a pipe. Files in
// /proc and /sys report a size of 0 whatever they hold: they are read until
// sendfile finds nothing more, and a truly empty file is just that.
bool transmit_to_end(SocketHandle socket, FileHandle source, void (*report)(std::uint64_t sent), std::uint64_t* sent) {
    constexpr std::size_t PIECE = 4u << 20;
    int from = fd_of(source), connection = fd_of(socket);
    struct stat info {};
    if (fstat(from, &info) != 0) return false_keeping_errno();
    const bool pipe = S_ISFIFO(info.st_mode);
    // Non-blocking, as in transmit_file, so that the peer's direction is
    // watched while both ends wait to send: a peer that sends is a second
    // sender. A pipe that has nothing yet is waited on beside it.
    int flags = fcntl(connection, F_GETFL);
    if (flags == -1 || fcntl(connection, F_SETFL, flags | O_NONBLOCK) != 0) return false_keeping_errno();
    *sent = 0;
    bool ok = true, watching = true, ended = false, source_ready = !pipe;
    while (ok && !ended) {
        pollfd watched[2] = {
            {connection, static_cast<short>((source_ready ? POLLOUT : 0) | (watching ? POLLIN : 0)), 0},
            {from, POLLIN, 0}};
        if (poll(watched, source_ready ? 1 : 2, -1) < 0) {
            if (errno != EINTR) ok = false_keeping_errno();
            continue;
        }
        if (!(ok = peer_lets_us_go_on(socket, watched[0].revents, &watching))) continue;
        if (!source_ready) {
            source_ready = (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            continue;
        }
        if ((watched[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
        ssize_t n = pipe ? splice(from, nullptr, connection, nullptr, PIECE, SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                         : sendfile(connection, from, nullptr, PIECE);
        if (n < 0) {
            // For a pipe, EAGAIN may mean it is empty: it is waited on again.
            if (errno == EAGAIN) source_ready = !pipe;
            else if (errno != EINTR) ok = false_with_connection_error(connection);
            continue;
        }
        if (n == 0) {
            ended = true;
            continue;
        }
        *sent += static_cast<std::uint64_t>(n);
        report(static_cast<std::uint64_t>(n));
    }
    fcntl(connection, F_SETFL, flags);
    return ok;
}

bool reset_connection(SocketHandle socket) {
    if (!set_linger_zero(fd_of(socket))) return false_keeping_errno();
    close(fd_of(socket));
    return true;
}

// The signals of the receiver's cut: the three that stand for the Windows
// console events and every other one that would end the process, since each
// would otherwise close the connection as if the stream were complete. One
// that the tool was started with ignored (nohup, a background job) stays
// ignored, as for the cut.
bool reset_connection_on_interrupt(SocketHandle socket) {
    interrupted_socket = fd_of(socket);
    struct sigaction reset {};
    reset.sa_handler = reset_socket_and_end;
    sigemptyset(&reset.sa_mask);
    for (int signal : ENDING_SIGNALS) sigaddset(&reset.sa_mask, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaddset(&reset.sa_mask, signal);
    for (int signal : ENDING_SIGNALS)
        if (!cut_file_on_signal(signal, reset)) return false;
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        if (!cut_file_on_signal(signal, reset)) return false;
    return true;
}
