/*
 * Starts commands in process groups of their own, gathers what they print and turns their end into
 * an Outcome. A tool's command line is put together in start and goes through start_command, which
 * makes the pipes and hands their read ends to a Running. From then on drain does the reading for
 * both finish and the text waits, appending to the strings in Running, so text seen by a wait is
 * still in the final Outcome. A pid or descriptor of -1 means there is nothing to kill or close;
 * finish sets the pid so after reaping, and the destructor deals with whatever is left.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "files.h"
#include "wait.h"

extern char** environ;

namespace test {

namespace {

using Clock = std::chrono::steady_clock;

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as set; only an unset one gives the fallback.
    return value != nullptr ? value : fallback;
}

// Reads what stdout and a taken stderr have within `wait`; returns false when
// both are at their end. A pseudo-terminal's end is EIO, once the process and
// everything it started have let go of it.
bool drain(Running& running, std::chrono::milliseconds wait) {
    int* fds[] = {&running.output_fd, &running.error_fd};
    std::string* texts[] = {&running.output, &running.errors};
    pollfd polled[2];
    int count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
        if (*fds[i] >= 0) {
            // Closed streams get no slot, so slots and streams can differ: with stdout at its end,
            // polled[0] is stderr and which[0] is 1.
            which[count] = i;
            polled[count++] = {*fds[i], POLLIN, 0};
        }
    if (count == 0) return false;
    // A timeout or an interrupted poll says nothing about the streams' end, so the caller is told
    // to go on.
    if (poll(polled, static_cast<nfds_t>(count), static_cast<int>(wait.count())) <= 0) return true;
    for (int k = 0; k < count; ++k) {
        // Not a test for POLLIN: a hang-up may be reported alone, and only the read below then
        // finds the end and closes the descriptor.
        if (polled[k].revents == 0) continue;
        int i = which[k];
        char buffer[65536];
        ssize_t n = read(*fds[i], buffer, sizeof buffer);
        if (n > 0) {
            texts[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            // Reached at the end of the stream and on errors other than EINTR. The -1 keeps the
            // descriptor out of the next poll and from being closed twice.
            close(*fds[i]);
            *fds[i] = -1;
        }
    }
    return running.output_fd >= 0 || running.error_fd >= 0;
}

void kill_group(pid_t pid) {
    // A negative pid addresses the whole group, which has the child's pid as its number. The
    // second kill reaches the child itself even if the first found no such group. The pid must be
    // positive, since kill(-1) would address every process the test may signal.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

void stop(Running& running) {
    if (running.pid > 0) {
        kill_group(running.pid);
        // Reaping leaves no zombie, and the wait is short because SIGKILL cannot be caught or
        // blocked.
        waitpid(running.pid, nullptr, 0);
        running.pid = -1;
    }
    for (int* fd : {&running.output_fd, &running.error_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

}  // namespace

// The source is left with -1 in all three numbers, so its destructor neither kills the process nor
// closes the descriptors that now belong to this object.
Running::Running(Running&& other) noexcept
    : pid(std::exchange(other.pid, -1)),
      output_fd(std::exchange(other.output_fd, -1)),
      error_fd(std::exchange(other.error_fd, -1)),
      output(std::move(other.output)),
      errors(std::move(other.errors)) {}

Running& Running::operator=(Running&& other) noexcept {
    if (this != &other) {
        // The process held so far is ended first, or its pid and descriptors would be lost. The
        // check for self-assignment keeps this from killing the very process to be kept.
        stop(*this);
        pid = std::exchange(other.pid, -1);
        output_fd = std::exchange(other.output_fd, -1);
        error_fd = std::exchange(other.error_fd, -1);
        output = std::move(other.output);
        errors = std::move(other.errors);
    }
    return *this;
}

Running::~Running() { stop(*this); }

Tool linux_tool() { return Tool{"linux", {}, env_or("KALMIROD_BINARY", KALMIROD_BINARY_DEFAULT)}; }

Tool windows_tool() {
    return Tool{
        "windows", {env_or("KALMIROD_WINE", KALMIROD_WINE_DEFAULT)}, env_or("KALMIROD_EXE", KALMIROD_EXE_DEFAULT)};
}

namespace {

bool is_runnable(const std::string& program) {
    // A name with a slash is taken as a path; another is looked for in the directories of PATH, of
    // which empty entries are skipped.
    if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0;
    std::istringstream directories(env_or("PATH", ""));
    std::string directory;
    while (std::getline(directories, directory, ':'))
        if (!directory.empty() && access((directory + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

}  // namespace

std::string unavailable_reason(const Tool& tool) {
    if (tool.path.empty()) return "no " + tool.name + " build configured (set KALMIROD_EXE)";
    if (!exists(tool.path)) return tool.path + " does not exist: build it, or point KALMIROD_EXE at it";
    if (!tool.launcher.empty() && !is_runnable(tool.launcher[0]))
        return "cannot run " + tool.launcher[0] + " (install Wine, or point KALMIROD_WINE at it)";
    return "";
}

bool windows_required() {
    // The first variable has to be exactly "1", while for CI a value of any kind will do, even
    // "false".
    return env_or("KALMIROD_REQUIRE_WINDOWS", "") == std::string("1") || !env_or("CI", "").empty();
}

namespace {

// The read end and the child's end of a new stderr; both -1 for the test's own.
void open_errors(Errors errors, int fds[2]) {
    // With both at -1, start_command redirects nothing and the child keeps the test's stderr.
    fds[0] = fds[1] = -1;
    if (errors == Errors::CAPTURED && pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    if (errors != Errors::TERMINAL) return;
    // Raw, so that the test reads the bytes as written, without the CR the
    // line discipline would put before each LF; wide, so that Wine's console
    // wraps no line the tool writes.
    termios raw{};
    cfmakeraw(&raw);
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 400;
    if (openpty(&fds[0], &fds[1], nullptr, &raw, &size) != 0) throw std::runtime_error("openpty");
    // openpty takes no close-on-exec flag, so it is set afterwards. A later child that inherited
    // the terminal's far end would hold it open and delay the end that drain looks for.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

}  // namespace

Running start_command(const std::vector<std::string>& argv, const std::string& cwd, Output output, Errors errors) {
    int pipe_fds[2];
    // Close-on-exec keeps the pipe out of other children. The copy that adddup2 makes as
    // descriptor 1 does not carry the flag, so the child's stdout survives the exec.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    int error_fds[2];
    open_errors(errors, error_fds);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    if (error_fds[1] >= 0) posix_spawn_file_actions_adddup2(&actions, error_fds[1], 2);
    // The directory changes in the child before the exec, so a program given by a relative path
    // with a slash is looked up from cwd, not from the test's directory.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Each child gets its own process group, so a kill reaches Wine's helpers too.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group numbered like the child's pid, which kill_group relies on.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    // Blocked and ignored signals are passed on through an exec. The empty mask and the default
    // SIGPIPE make the child independent of what the test process has set for itself.
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    // The child's stdout is the pipe either way; a broken one has no reader
    // left by the time the child starts.
    if (output == Output::BROKEN) {
        close(pipe_fds[0]);
        pipe_fds[0] = -1;
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child has its own copy by now. If the test kept this one, the pipe would never come to
    // its end and finish would read until its deadline.
    close(pipe_fds[1]);
    if (error_fds[1] >= 0) close(error_fds[1]);
    // posix_spawnp returns the error number instead of setting errno. No Running owns the read
    // ends yet, so they are closed here by hand.
    if (rc != 0) {
        if (pipe_fds[0] >= 0) close(pipe_fds[0]);
        if (error_fds[0] >= 0) close(error_fds[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    return Running(pid, pipe_fds[0], error_fds[0]);
}

Running start(const Tool& tool, const std::vector<std::string>& arguments, const std::string& cwd, Output output,
              Errors errors) {
    std::vector<std::string> argv = tool.launcher;
    argv.push_back(tool.path);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return start_command(argv, cwd, output, errors);
}

// Needs a process that was started and not yet finished: with a pid of -1, waitpid would take any
// child of the test.
Outcome finish(Running& running, std::chrono::milliseconds limit) {
    Outcome outcome;
    auto deadline = Clock::now() + limit;
    // One deadline covers both reading and exiting. The loop may end before the process does, as
    // it can close its streams and run on.
    while (Clock::now() < deadline && drain(running, 50ms)) {
    }
    int wstatus = 0;
    pid_t done = 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // waitpid gives 0 while the process runs, so `done` stays 0 only if the time ran out. Reading
    // may have used up the limit, hence the floor of 0 ms.
    wait_until([&] { return (done = waitpid(running.pid, &wstatus, WNOHANG)) != 0; }, std::max(left, 0ms), 5ms);
    if (done == 0) {
        outcome.timed_out = true;
        kill_group(running.pid);
        waitpid(running.pid, &wstatus, 0);
    }
    // What is left after the exit; a helper the process left behind may hold
    // a stream open, so this is bounded too.
    for (int i = 0; i < 1000 && drain(running, 1ms); ++i) {
    }
    outcome.output = running.output;
    outcome.errors = running.errors;
    // A process killed here at the limit usually shows timed_out, signal 9 and the status left at
    // -1.
    if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) outcome.signal = WTERMSIG(wstatus);
    // The process is reaped and its number may be given to another, so the destructor must not
    // signal it. The descriptors stay for the destructor to close.
    running.pid = -1;
    return outcome;
}

Outcome run(const Tool& tool, const std::vector<std::string>& arguments, const std::string& cwd,
            std::chrono::milliseconds limit, Output output) {
    Running running = start(tool, arguments, cwd, output);
    return finish(running, limit);
}

Outcome run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    Running running = start_command(argv);
    return finish(running, limit);
}

namespace {

// `stream` chooses the text to search, but drain reads both streams, so the process cannot block
// on a full pipe of the other. The search covers everything gathered so far: text that came before
// the call counts, and a second wait for the same text succeeds at once.
bool wait_for_text(Running& running, std::string Running::*stream, const std::string& text,
                   std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while ((running.*stream).find(text) == std::string::npos) {
        if (Clock::now() >= deadline) return false;
        // Once both streams have ended no more text can come, so the rest of the limit is not
        // waited out.
        if (!drain(running, 20ms)) return (running.*stream).find(text) != std::string::npos;
    }
    return true;
}

}  // namespace

bool wait_for_output(Running& running, const std::string& text, std::chrono::milliseconds limit) {
    return wait_for_text(running, &Running::output, text, limit);
}

bool wait_for_errors(Running& running, const std::string& text, std::chrono::milliseconds limit) {
    return wait_for_text(running, &Running::errors, text, limit);
}

bool is_root() { return geteuid() == 0; }

}  // namespace test
