// Running the built programs as real processes, for the black-box tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace test {

using namespace std::chrono_literals;

// How to start one build of the tool: the native binary directly, the
// Windows one through Wine.
struct Tool {
    std::string name;                   // "linux" or "windows", for test names
    std::vector<std::string> launcher;  // empty, or {"wine"}
    std::string path;
};

// gtest prints a test parameter with this.
inline void PrintTo(const Tool& tool, std::ostream* out) { *out << tool.name; }

Tool linux_tool();
// kalmirod.exe under Wine; KALMIROD_EXE and KALMIROD_WINE override the
// configured paths.
Tool windows_tool();

// Why the build cannot run here (its file or its launcher is missing), or
// empty when it can.
std::string unavailable_reason(const Tool& tool);
// KALMIROD_REQUIRE_WINDOWS=1 or CI in the environment: a Windows build that
// cannot run fails its tests instead of skipping them.
bool windows_required();

struct Outcome {
    std::string output;  // every byte the process wrote to stdout
    std::string errors;  // and to stderr, when the test took it
    int status = -1;     // exit status, or -1 when killed by a signal
    int signal = 0;      // the signal that ended it, if any
    bool timed_out = false;
};

// A started process and the read end of its stdout. One that is let go of
// before finish() has reaped it, as when a failed assertion ends a test
// early, is killed with its process group and reaped, so that no server is
// left waiting on its port and no Wine helper outlives the test.
struct Running {
    pid_t pid = -1;
    int output_fd = -1;
    int error_fd = -1;
    std::string output;
    std::string errors;

    Running() = default;
    Running(pid_t p, int output, int error) : pid(p), output_fd(output), error_fd(error) {}
    Running(Running&& other) noexcept;
    Running& operator=(Running&& other) noexcept;
    ~Running();
};

// Where a started process's stdout goes: a pipe the test reads, or a pipe
// whose reader has already gone, as after `| head -1` or a closed terminal.
enum class Output { CAPTURED, BROKEN };
// Where its stderr goes: the test's own, a pipe the test reads, or a
// pseudo-terminal the test reads, as a person at a terminal would see it.
enum class Errors { INHERITED, CAPTURED, TERMINAL };

// Starts the tool with stdin on /dev/null. cwd, when given, is the directory
// it runs in.
Running start(const Tool& tool, const std::vector<std::string>& arguments, const std::string& cwd = "",
              Output output = Output::CAPTURED, Errors errors = Errors::INHERITED);
// Any command, for helpers such as ip or tcpdump.
Running start_command(const std::vector<std::string>& argv, const std::string& cwd = "",
                      Output output = Output::CAPTURED, Errors errors = Errors::INHERITED);

// Collects stdout, and stderr when it was taken, until the process ends;
// kills it after the time limit.
Outcome finish(Running& running, std::chrono::milliseconds limit = 30s);
Outcome run(const Tool& tool, const std::vector<std::string>& arguments, const std::string& cwd = "",
            std::chrono::milliseconds limit = 30s, Output output = Output::CAPTURED);
Outcome run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 30s);

// Reads what the process has written so far, waiting at most `limit` for
// `text` to appear. True when it appeared.
bool wait_for_output(Running& running, const std::string& text, std::chrono::milliseconds limit = 10s);
// The same for the stderr the test took.
bool wait_for_errors(Running& running, const std::string& text, std::chrono::milliseconds limit = 10s);

// True when the tests run as root, as the ones that mount volumes, capture
// packets or make network namespaces need.
bool is_root();

}  // namespace test

// Ends the test early when `tool` cannot run here: a skip, or a failure where
// the Windows build is required.
#define KALMIROD_REQUIRE_TOOL(tool)                                         \
    do {                                                                    \
        const std::string kalmirod_reason = test::unavailable_reason(tool); \
        if (!kalmirod_reason.empty()) {                                     \
            if (test::windows_required()) FAIL() << kalmirod_reason;        \
            GTEST_SKIP() << kalmirod_reason;                                \
        }                                                                   \
    } while (false)
