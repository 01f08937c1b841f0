// The receiving end at its edges, black box: a peer that sends more than it
// announced, every signal that would end the run, a file-size limit, a
// destination left without a byte of the body, and one whose file system
// turns read-only.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "messages.h"
#include "peer.h"
#include "proc.h"
#include "process.h"
#include "session.h"
#include "terminal.h"
#include "trace.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;
using test::Side;

constexpr std::uint64_t MIB = 1 << 20;

// The Linux build with no core file for the signals whose default action
// dumps one: the run's 39 MiB buffer has no business on the disk.
test::Tool linux_without_core() {
    test::Tool tool = test::linux_tool();
    tool.launcher = {"prlimit", "--core=0", "--"};
    return tool;
}

// The Linux build limited to files of `bytes`, as by `ulimit -f`.
test::Tool linux_with_file_limit(std::uint64_t bytes) {
    test::Tool tool = test::linux_tool();
    tool.launcher = {"prlimit", "--fsize=" + std::to_string(bytes), "--"};
    return tool;
}

// ---------------------------------------------------------------------------
// A peer that sends past the length it announced.

struct PastTheLength {
    const char* name;
    bool pause_after_length;  // the bytes past it go only once the receiver is done
    bool hold_open;           // the peer keeps the connection until the receiver ends
};

const PastTheLength past_the_length[] = {
    {"all_at_once_then_close", false, false},
    {"all_at_once_then_held_open", false, true},
    {"after_a_pause_then_close", true, false},
};

void PrintTo(const PastTheLength& row, std::ostream* out) { *out << row.name; }

class MoreThanAnnounced : public testing::TestWithParam<std::tuple<PastTheLength, test::Tool>> {};

// 10 bytes announced, then 50,000,000: the file is exactly the first 10,
// the run completes there, whatever else comes and whenever.
TEST_P(MoreThanAnnounced, TheReceiverWritesExactlyTheAnnouncedLengthAndCompletes) {
    const auto& [row, tool] = GetParam();
    KALMIROD_REQUIRE_TOOL(tool);
    const std::string body = test::random_bytes(50'000'000, 51);
    test::ScratchDir dir;
    test::Session session = test::open_session("cr", "copy", dir.path, tool);
    ASSERT_TRUE(session.peer.valid());
    std::optional<test::BackgroundSender> rest;
    if (row.pause_after_length) {
        ASSERT_TRUE(test::send_all(session.peer, test::header(10) + body.substr(0, 10)));
        ASSERT_TRUE(test::wait_for_output(session.tool, completed_line(10), 60s));
        rest.emplace(std::move(session.peer), body.substr(10), row.hold_open);
    } else {
        rest.emplace(std::move(session.peer), test::header(10) + body, row.hold_open);
    }
    test::Outcome outcome = test::finish(session.tool, 60s);
    rest.reset();
    EXPECT_FALSE(outcome.timed_out) << "the receiver waited for the peer past the announced length";
    EXPECT_EQ(outcome.output, CONNECTED + expecting_line(10) + completed_line(10));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(test::read_bytes(dir.file("copy")) == body.substr(0, 10));
}

INSTANTIATE_TEST_SUITE_P(Peers, MoreThanAnnounced,
                         testing::Combine(testing::ValuesIn(past_the_length),
                                          testing::Values(test::linux_tool(), test::windows_tool())),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// ---------------------------------------------------------------------------
// Every signal that would end the receiver.

struct EndingSignal {
    std::string name;
    int number;
};

std::vector<EndingSignal> ending_signals() {
    std::vector<EndingSignal> all = {
        {"SIGINT", SIGINT},   {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},       {"SIGQUIT", SIGQUIT},
        {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2}, {"SIGALRM", SIGALRM},     {"SIGVTALRM", SIGVTALRM},
        {"SIGPROF", SIGPROF}, {"SIGXCPU", SIGXCPU}, {"SIGPOLL", SIGPOLL},     {"SIGTRAP", SIGTRAP},
        {"SIGABRT", SIGABRT}, {"SIGBUS", SIGBUS},   {"SIGFPE", SIGFPE},       {"SIGILL", SIGILL},
        {"SIGSEGV", SIGSEGV}, {"SIGSYS", SIGSYS},   {"SIGSTKFLT", SIGSTKFLT}, {"SIGPWR", SIGPWR},
    };
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) all.push_back({"SIGRTMIN_plus_" + std::to_string(s - SIGRTMIN), s});
    return all;
}

void PrintTo(const EndingSignal& row, std::ostream* out) { *out << row.name; }

// The signal's bit in one of the masks of /proc/PID/status, such as
// "SigCgt" (caught) or "SigIgn" (ignored).
bool in_signal_mask(pid_t pid, const std::string& mask, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key, value;
    while (status >> key >> value) {
        if (key != mask + ":") continue;
        return (std::stoull(value, nullptr, 16) >> (signal - 1) & 1) != 0;
    }
    return false;
}

// A sanitizer's runtime, in a build with one, catches the faults itself from
// its start, replacing an ignore the tool inherited before the tool's own
// code can look at it; it is asked to leave them alone. A build without one
// never reads the variable.
void leave_faults_to_the_tool() {
    const char* given = std::getenv("ASAN_OPTIONS");
    std::string options = given == nullptr ? "" : std::string(given) + ":";
    options += "handle_segv=0:handle_sigbus=0:handle_sigfpe=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
}

class Signalled : public testing::TestWithParam<EndingSignal> {};

// 8 MiB announced, 1 MiB sent and the connection held: the signal must
// leave exactly that MiB, not a file of the announced length that looks
// complete, and still end the run by that signal.
TEST_P(Signalled, AReceiverMidBodyKeepsExactlyTheBytesThatArrivedAndEndsByTheSignal) {
    const EndingSignal& row = GetParam();
    const std::string body = test::random_bytes(MIB, 52);
    test::ScratchDir dir;
    test::Session session = test::open_session("cr", "copy", dir.path, linux_without_core());
    ASSERT_TRUE(session.peer.valid());
    ASSERT_TRUE(test::send_all(session.peer, test::header(8 * MIB) + body));
    auto all = static_cast<std::int64_t>(body.size());
    ASSERT_TRUE(test::wait_for_body(session.tool.pid, dir.file("copy"), all, all + 1));
    EXPECT_TRUE(in_signal_mask(session.tool.pid, "SigCgt", row.number)) << "the receiver does not catch it";
    ASSERT_EQ(kill(session.tool.pid, row.number), 0);

    test::Outcome outcome = test::finish(session.tool);
    EXPECT_EQ(outcome.signal, row.number);
    EXPECT_EQ(outcome.output, CONNECTED + expecting_line(8 * MIB));
    EXPECT_EQ(test::file_size(dir.file("copy")), body.size());
    EXPECT_TRUE(test::read_bytes(dir.file("copy")) == body) << "the file is not exactly the bytes that arrived";
}

// The same signal ignored by whoever started the run, as nohup or a
// background job of a script does: it stays ignored, and the transfer
// completes.
TEST_P(Signalled, ASignalIgnoredAtTheStartStaysIgnored) {
    const EndingSignal& row = GetParam();
    const std::string body = test::random_bytes(2 * MIB, 53);
    test::ScratchDir dir;
    leave_faults_to_the_tool();
    // A signal ignored in the parent stays ignored across the spawn.
    struct sigaction ignore {};
    struct sigaction before {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(row.number, &ignore, &before), 0);
    test::Session session = test::open_session("cr", "copy", dir.path, linux_without_core());
    sigaction(row.number, &before, nullptr);
    ASSERT_TRUE(session.peer.valid());
    ASSERT_TRUE(test::send_all(session.peer, test::header(body.size()) + body.substr(0, MIB)));
    auto half = static_cast<std::int64_t>(MIB);
    ASSERT_TRUE(test::wait_for_body(session.tool.pid, dir.file("copy"), half, half + 1));
    EXPECT_TRUE(in_signal_mask(session.tool.pid, "SigIgn", row.number)) << "the receiver stopped ignoring it";
    // An ignored signal is dropped when it is sent: kill returning is enough.
    ASSERT_EQ(kill(session.tool.pid, row.number), 0);
    ASSERT_TRUE(test::send_all(session.peer, body.substr(MIB)));

    test::Outcome outcome = test::finish(session.tool);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.output, received_in_full(body.size()));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(test::read_bytes(dir.file("copy")) == body);
}

INSTANTIATE_TEST_SUITE_P(EachSignal, Signalled, testing::ValuesIn(ending_signals()),
                         [](const auto& info) { return info.param.name; });

// nohup itself, and the hang-up it is for.
TEST(Nohup, AReceiverUnderNohupOutlivesAHangUp) {
    const std::string body = test::random_bytes(2 * MIB, 54);
    test::ScratchDir dir;
    test::Tool tool = test::linux_tool();
    tool.launcher = {"nohup"};
    test::Session session = test::open_session("cr", "copy", dir.path, tool);
    ASSERT_TRUE(session.peer.valid());
    ASSERT_TRUE(test::send_all(session.peer, test::header(body.size()) + body.substr(0, MIB)));
    auto half = static_cast<std::int64_t>(MIB);
    ASSERT_TRUE(test::wait_for_body(session.tool.pid, dir.file("copy"), half, half + 1));
    ASSERT_EQ(kill(session.tool.pid, SIGHUP), 0);
    ASSERT_TRUE(test::send_all(session.peer, body.substr(MIB)));
    test::Outcome outcome = test::finish(session.tool);
    EXPECT_EQ(outcome.output, received_in_full(body.size()));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(test::read_bytes(dir.file("copy")) == body);
}

// ---------------------------------------------------------------------------
// A destination that holds no byte of the body when the run ends badly.

// Waits until the receiver has reserved `length` for `path` and gone back to
// its start, ready for the body: its interrupt handling is in place then.
bool wait_for_reservation(pid_t pid, const std::string& path, std::uint64_t length) {
    return test::wait_until(
        [&] { return test::file_size(path) == length && test::wait_for_body(pid, path, 0, 1, 10ms); }, 20s);
}

class InterruptedEmpty : public testing::TestWithParam<EndingSignal> {};

// Interrupted after the reservation and before the first byte of the body:
// nothing of the file is left, so that a retry finds the name free.
TEST_P(InterruptedEmpty, LeavesNoFile) {
    const EndingSignal& row = GetParam();
    test::ScratchDir dir;
    test::Session session = test::open_session("cr", "copy", dir.path, linux_without_core());
    ASSERT_TRUE(session.peer.valid());
    ASSERT_TRUE(test::send_all(session.peer, test::header(8 * MIB)));
    ASSERT_TRUE(wait_for_reservation(session.tool.pid, dir.file("copy"), 8 * MIB));
    ASSERT_EQ(kill(session.tool.pid, row.number), 0);
    test::Outcome outcome = test::finish(session.tool);
    EXPECT_EQ(outcome.signal, row.number);
    EXPECT_EQ(outcome.output, CONNECTED + expecting_line(8 * MIB));
    EXPECT_FALSE(test::exists(dir.file("copy")));
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedEmpty,
                         testing::Values(EndingSignal{"SIGINT", SIGINT}, EndingSignal{"SIGTERM", SIGTERM},
                                         EndingSignal{"SIGQUIT", SIGQUIT}),
                         [](const auto& info) { return info.param.name; });

// Under Wine, SIGINT is Ctrl+C for the console handler.
class CtrlCBeforeTheBody : public testing::TestWithParam<test::Tool> {};

TEST_P(CtrlCBeforeTheBody, LeavesNoFile) {
    const test::Tool& build = GetParam();
    KALMIROD_REQUIRE_TOOL(build);
    test::ScratchDir dir;
    test::Session session = test::open_session("cr", "copy", dir.path, build);
    ASSERT_TRUE(session.peer.valid()) << "kalmirod.exe never connected";
    ASSERT_TRUE(test::send_all(session.peer, test::header(8 * MIB)));
    ASSERT_TRUE(wait_for_reservation(session.tool.pid, dir.file("copy"), 8 * MIB));
    ASSERT_EQ(kill(session.tool.pid, SIGINT), 0);
    test::Outcome outcome = test::finish(session.tool, 60s);
    EXPECT_EQ(outcome.output, CONNECTED + expecting_line(8 * MIB));
    EXPECT_EQ(outcome.status, 0x3a);
    EXPECT_FALSE(test::exists(dir.file("copy")));
}

INSTANTIATE_TEST_SUITE_P(Builds, CtrlCBeforeTheBody, testing::Values(test::windows_tool()),
                         [](const auto& info) { return info.param.name; });

struct EmptyEnd {
    const char* name;
    test::Tool tool;
    std::string stream;  // what the test sends before it closes or resets
    bool reset;
    std::string output;  // after "Connecting socket... done!"
    int status;
};

void PrintTo(const EmptyEnd& row, std::ostream* out) { *out << row.name; }

// The scratch space is tmpfs, where a reservation of a PiB fails at once.
const EmptyEnd empty_ends[] = {
    {"reservation_fails", test::linux_tool(), test::header(std::uint64_t{1} << 50), false,
     expecting_line(std::uint64_t{1} << 50) + "SetEndOfFile() failed ecode 0x1c\r\n", 28},
    {"sender_closes_after_its_length", test::linux_tool(), test::header(3), false,
     expecting_line(3) + eof_line(0) + incomplete_line("0x3d"), 61},
    {"sender_resets_after_its_length", test::linux_tool(), test::header(3), true, expecting_line(3) + "recv() 0x68\r\n",
     104},
    {"sender_closes_after_its_length_windows", test::windows_tool(), test::header(3), false,
     expecting_line(3) + eof_line(0) + incomplete_line("0x26"), 0x26},
};

class FailedEmpty : public testing::TestWithParam<EmptyEnd> {};

// The run fails before a byte of the body is written: the file it created is
// removed, and the words on the terminal say so.
TEST_P(FailedEmpty, RemovesTheDestinationItCreated) {
    const EmptyEnd& row = GetParam();
    KALMIROD_REQUIRE_TOOL(row.tool);
    test::ScratchDir dir("/dev/shm");
    test::Socket listener = test::listen_tcp("127.0.0.1", 0);
    test::Running tool = test::start(row.tool, {"cr", "127.0.0.1", std::to_string(test::local_port(listener)), "copy"},
                                     dir.path, test::Output::CAPTURED, test::Errors::TERMINAL);
    test::Socket peer = test::accept_tcp(listener, 60s);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(test::send_all(peer, row.stream));
    if (row.reset) {
        ASSERT_TRUE(wait_for_reservation(tool.pid, dir.file("copy"), 3));
        test::reset(peer);
    } else {
        peer = test::Socket();
    }
    test::Outcome outcome = test::finish(tool, 60s);
    EXPECT_EQ(outcome.output, CONNECTED + row.output);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_FALSE(test::exists(dir.file("copy")));
    if (row.tool.name == "linux" && row.status != 28) {
        std::vector<std::string> notes = test::notes_in(outcome.errors);
        ASSERT_FALSE(notes.empty()) << testing::PrintToString(outcome.errors);
        EXPECT_TRUE(notes.back().ends_with(" (no byte of the file arrived: it is removed)")) << notes.back();
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, FailedEmpty, testing::ValuesIn(empty_ends),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A file-size limit (ulimit -f): the write or the reservation fails with the
// file-too-large code, reported as any failed write or reservation.

struct FileLimitRow {
    const char* name;
    std::uint64_t announced;  // 0: not announced
    std::string output;       // after "Connecting socket... done!"
    std::uint64_t kept;       // what the file holds afterwards; UINT64_MAX: there is no file
    const char* note;         // the words after the message, on a terminal
};

void PrintTo(const FileLimitRow& row, std::ostream* out) { *out << row.name; }

const FileLimitRow file_limit_rows[] = {
    {"announced_length_past_the_limit", 4 * MIB, expecting_line(4 * MIB) + "SetEndOfFile() failed ecode 0x1b\r\n",
     UINT64_MAX, "kalmirod: copy: cannot reserve the announced length: File too large"},
    {"unannounced_stream_past_the_limit", 0, UNKNOWN_SIZE + "WriteFile() failed ecode 0x1b\r\n", MIB,
     "kalmirod: copy: cannot write: File too large (the file keeps the first 1048576 bytes)"},
};

class FileSizeLimit : public testing::TestWithParam<FileLimitRow> {};

TEST_P(FileSizeLimit, FailsTheWriteWithItsCodeAndCutsTheFile) {
    const FileLimitRow& row = GetParam();
    const std::string body = test::random_bytes(4 * MIB, 55);
    test::ScratchDir dir;
    test::Socket listener = test::listen_tcp("127.0.0.1", 0);
    test::Running tool =
        test::start(linux_with_file_limit(MIB), {"cr", "127.0.0.1", std::to_string(test::local_port(listener)), "copy"},
                    dir.path, test::Output::CAPTURED, test::Errors::TERMINAL);
    test::Socket peer = test::accept_tcp(listener);
    ASSERT_TRUE(peer.valid());
    std::optional<test::BackgroundSender> sender;
    sender.emplace(std::move(peer), test::header(row.announced) + body);
    test::Outcome outcome = test::finish(tool);
    sender.reset();
    EXPECT_EQ(outcome.signal, 0) << "ended by signal " << outcome.signal;
    EXPECT_EQ(outcome.output, CONNECTED + row.output);
    EXPECT_EQ(outcome.status, 27);
    if (row.kept == UINT64_MAX) {
        EXPECT_FALSE(test::exists(dir.file("copy")));
    } else {
        EXPECT_EQ(test::file_size(dir.file("copy")), row.kept);
        EXPECT_TRUE(test::read_bytes(dir.file("copy")) == body.substr(0, row.kept));
    }
    std::vector<std::string> notes = test::notes_in(outcome.errors);
    ASSERT_FALSE(notes.empty()) << testing::PrintToString(outcome.errors);
    EXPECT_EQ(notes.back(), row.note);
}

INSTANTIATE_TEST_SUITE_P(Limits, FileSizeLimit, testing::ValuesIn(file_limit_rows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A destination whose file system turns read-only mid-body: the write into
// it fails with EROFS, and so does the cut to the bytes that arrived, each
// made exact by strace. The write's failure is the one reported; the words
// on a terminal say how many bytes at the file's start are the stream's.

struct ReadOnlyRow {
    const char* name;
    std::uint64_t announced;  // 0: not announced
    std::string announcement;
};

void PrintTo(const ReadOnlyRow& row, std::ostream* out) { *out << row.name; }

const ReadOnlyRow read_only_rows[] = {
    {"unannounced_stream", 0, UNKNOWN_SIZE},
    {"announced_length", 8 * MIB, expecting_line(8 * MIB)},
};

// The Linux build with every cut (ftruncate) failing as on a read-only file
// system, and the second move of the body from the receive pipe into the
// file (the fourth splice) failing the same way.
test::Tool linux_turning_read_only() {
    return test::traced(test::linux_tool(), "/dev/null",
                        {"-e", "trace=splice,ftruncate", "-e", "inject=splice:error=EROFS:when=4", "-e",
                         "inject=ftruncate:error=EROFS"});
}

class TurnsReadOnly : public testing::TestWithParam<ReadOnlyRow> {};

TEST_P(TurnsReadOnly, TheWriteFailureIsReportedAndTheWordsSayWhatIsValid) {
    if (!test::can_trace()) GTEST_SKIP() << "strace cannot run here";
    const ReadOnlyRow& row = GetParam();
    const std::string body = test::random_bytes(3 * MIB, 57);
    test::ScratchDir dir;
    test::Socket listener = test::listen_tcp("127.0.0.1", 0);
    test::Running tool =
        test::start(linux_turning_read_only(), {"cr", "127.0.0.1", std::to_string(test::local_port(listener)), "copy"},
                    dir.path, test::Output::CAPTURED, test::Errors::TERMINAL);
    test::Socket peer = test::accept_tcp(listener);
    ASSERT_TRUE(peer.valid());
    std::optional<test::BackgroundSender> sender;
    sender.emplace(std::move(peer), test::header(row.announced) + body, true);
    test::Outcome outcome = test::finish(tool);
    sender.reset();
    EXPECT_EQ(outcome.output, CONNECTED + row.announcement + "WriteFile() failed ecode 0x1e\r\n");
    EXPECT_EQ(outcome.status, 30);
    std::vector<std::string> notes = test::notes_in(outcome.errors);
    ASSERT_FALSE(notes.empty()) << testing::PrintToString(outcome.errors);
    const std::string lead = "kalmirod: copy: cannot write: Read-only file system (only the first ";
    const std::string tail = " bytes of the file are valid: it could not be cut to them)";
    const std::string& note = notes.back();
    ASSERT_TRUE(note.starts_with(lead) && note.ends_with(tail)) << note;
    const std::uint64_t valid = std::stoull(note.substr(lead.size(), note.size() - lead.size() - tail.size()));
    EXPECT_GT(valid, 0u);
    EXPECT_LT(valid, body.size());
    // The cut failed: the file is as long as the write or the reservation
    // left it, and its first `valid` bytes are the stream's.
    EXPECT_EQ(test::file_size(dir.file("copy")), row.announced != 0 ? row.announced : valid);
    EXPECT_TRUE(test::same_bytes(test::read_at(dir.file("copy"), 0, valid), body.substr(0, valid)));
}

INSTANTIATE_TEST_SUITE_P(Streams, TurnsReadOnly, testing::ValuesIn(read_only_rows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
