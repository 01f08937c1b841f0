// The process, POSIX: its priority, standard output and error, the clock,
// its end, the command it may start, and its memory.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <linux/ioprio.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_internal.h"

using posix::false_keeping_errno;
using posix::false_with_errno;
using posix::fd_of;

// A name is bytes here, whatever the locale: main's arguments are already
// what the file calls take.
bool read_command_line(int*, char***) { return true; }

// SCHED_IDLE and the idle I/O class together stand for Windows' idle class,
// which lowers both CPU and I/O priority.
bool set_idle_priority() {
    sched_param param{};
    if (sched_setscheduler(0, SCHED_IDLE, &param) != 0) return false_keeping_errno();
    if (syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)) != 0)
        return false_keeping_errno();
    return true;
}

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

namespace {

// Looked at before main, before the run opens anything: a descriptor 2 that
// was closed then may since be the destination or the socket, which must
// never get the words meant for a person. Windows hands out no standard
// handle that way.
const bool standard_error_was_open = fcntl(STDERR_FILENO, F_GETFD) != -1;

}  // namespace

void write_standard_error(const char* text, std::uint32_t count) {
    if (!standard_error_was_open) return;
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, text, count);
}

// A process has one console on Windows; here the two descriptors must be
// the same terminal device.
bool console_shares_terminal() {
    struct stat output {};
    struct stat errors {};
    if (isatty(STDOUT_FILENO) != 1 || isatty(STDERR_FILENO) != 1) return false;
    if (fstat(STDOUT_FILENO, &output) != 0 || fstat(STDERR_FILENO, &errors) != 0) return false;
    return output.st_rdev == errors.st_rdev;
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

namespace {

// glibc's posix_spawnp reports a failed exec as its result, where a plain
// fork would learn it only from the child's status. The tool ignores SIGPIPE
// and SIGXFSZ for its own writes; the command gets the defaults back, so that
// it ends at its next write once its reader has gone, as in a shell pipeline,
// and so do the signals in `also_default`. A SIGCHLD ignored by whoever
// started the tool would have the system reap the command by itself and its
// status lost to the wait: the tool puts it back to its default first, and
// the command gets the default too, for its own children. `end` becomes the
// command's descriptor `as`. A command started while the tool holds its
// interrupts gets `mask`, the one from before the hold.
bool spawn_command(char* const* command, FileHandle end, int as, const int* also_default, int also_count,
                   const sigset_t* mask, ProcessHandle* process) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    if (sigaction(SIGCHLD, &default_action, nullptr) != 0) return false_keeping_errno();
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int error = posix_spawn_file_actions_init(&actions);
    if (error != 0) return false_with_errno(error);
    error = posix_spawn_file_actions_adddup2(&actions, fd_of(end), as);
    if (error == 0) error = posix_spawnattr_init(&attributes);
    if (error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false_with_errno(error);
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigaddset(&defaults, SIGCHLD);
    for (int i = 0; i < also_count; ++i) sigaddset(&defaults, also_default[i]);
    error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (error == 0 && mask != nullptr) error = posix_spawnattr_setsigmask(&attributes, mask);
    short flags = static_cast<short>(POSIX_SPAWN_SETSIGDEF | (mask != nullptr ? POSIX_SPAWN_SETSIGMASK : 0));
    if (error == 0) error = posix_spawnattr_setflags(&attributes, flags);
    pid_t pid = -1;
    if (error == 0) error = posix_spawnp(&pid, command[0], &actions, &attributes, command, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return false_with_errno(error);
    *process = static_cast<ProcessHandle>(pid);
    return true;
}

}  // namespace

bool start_command(char* const* command, FileHandle output, ProcessHandle* process) {
    return spawn_command(command, output, STDOUT_FILENO, nullptr, 0, nullptr, process);
}

// splice(2) moves a socket's data into a pipe, which Windows' transmit calls
// cannot.
bool can_receive_into_command() { return true; }

// end_command and the interrupt ask with SIGTERM, which a command that was
// handed it ignored would never see. The interrupts are held from before the
// start until the interrupt knows the command's pid.
bool start_command_reading(char* const* command, FileHandle input, ProcessHandle* process) {
    static const int ENDING[] = {SIGTERM};
    sigset_t before;
    posix::hold_interrupts(&before);
    bool started = spawn_command(command, input, STDIN_FILENO, ENDING, 1, &before, process);
    if (started) posix::record_command(static_cast<pid_t>(*process));
    posix::release_interrupts(before);
    return started;
}

// A command killed by a signal gets the status a shell gives it, 128 plus
// the signal's number; a Windows process has an exit code only.
namespace {

// Reaps a command that has ended, which a wait with WNOWAIT has seen: the
// reap and the interrupt's forgetting of its pid are one step to an
// interrupt, so that none can signal a pid another process has since been
// given. Returns the pid, 0 when it has not ended (`options` WNOHANG), or -1.
pid_t reap_command(pid_t pid, int* status, int options) {
    sigset_t before;
    posix::hold_interrupts(&before);
    pid_t reaped = waitpid(pid, status, options);
    if (reaped == pid) posix::forget_command(pid);
    posix::release_interrupts(before);
    return reaped;
}

}  // namespace

// A command killed by a signal gets the status a shell gives it, 128 plus
// the signal's number; a Windows process has an exit code only. The wait
// leaves the command unreaped (WNOWAIT), so that the reap is a step of its
// own.
bool wait_for_command(ProcessHandle process, CommandEnd* end) {
    auto pid = static_cast<pid_t>(process);
    siginfo_t ended{};
    while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) == -1)
        if (errno != EINTR) return false_keeping_errno();
    int status = 0;
    if (reap_command(pid, &status, 0) != pid) return false_keeping_errno();
    if (WIFSIGNALED(status)) {
        end->signal = static_cast<std::uint32_t>(WTERMSIG(status));
        end->status = 128 + end->signal;
    } else {
        end->signal = 0;
        end->status = static_cast<std::uint32_t>(WEXITSTATUS(status));
    }
    return true;
}

// Windows would end the process outright (TerminateProcess); a POSIX
// command is given SIGTERM first, to end as it chooses, and SIGKILL once
// COMMAND_GRACE_MS have passed without its end, which a pidfd tells by
// becoming readable. Without a pidfd (a kernel before 5.3) it gets SIGKILL at
// once. Until it is reaped its pid stays its own, so no signal can reach
// another process.
bool end_command(ProcessHandle process) {
    constexpr int COMMAND_GRACE_MS = 2000;
    auto pid = static_cast<pid_t>(process);
    int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (kill(pid, handle == -1 ? SIGKILL : SIGTERM) != 0) return false_keeping_errno();
    if (handle != -1) {
        std::uint64_t end = monotonic_milliseconds() + COMMAND_GRACE_MS;
        for (;;) {
            std::uint64_t now = monotonic_milliseconds();
            pollfd ended{handle, POLLIN, 0};
            int ready = poll(&ended, 1, now >= end ? 0 : static_cast<int>(end - now));
            if (ready >= 0 || errno != EINTR) break;
        }
        close(handle);
        pid_t reaped = reap_command(pid, nullptr, WNOHANG);
        if (reaped == pid) return true;
        if (reaped == -1 || kill(pid, SIGKILL) != 0) return false_keeping_errno();
    }
    siginfo_t ended{};
    while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) == -1)
        if (errno != EINTR) return false_keeping_errno();
    if (reap_command(pid, nullptr, 0) != pid) return false_keeping_errno();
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
