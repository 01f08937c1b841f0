// Sending what a command writes (FILE "-"), black box: the Linux build runs
// the command and streams its output without announcing a length; the
// receiver reads to the close. A command that fails, is killed, or a sender
// that is interrupted resets the connection, so that the receiver fails
// instead of taking the close for a complete stream. The Windows build
// refuses a pipe source without touching anything.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "messages.h"
#include "builds.h"
#include "commands.h"
#include "compare.h"
#include "peer.h"
#include "proc.h"
#include "process.h"
#include "session.h"
#include "terminal.h"
#include "trace.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;
using test::Side;

const std::string RESET = "recv() 0x68\r\n";
// What a receiver prints for a stream of unannounced length that ends in a
// reset.
const std::string RECEIVED_UNTIL_RESET = CONNECTED + UNKNOWN_SIZE + RESET;

// What a receiver prints for a stream of unannounced length of `n` bytes
// that ends in a clean close.
std::string received_to_the_close(std::uint64_t n) { return CONNECTED + UNKNOWN_SIZE + eof_line(n); }

// A sender of `command`'s output and a receiver into `dir`/copy, both run in
// `dir`. The client starts only once the server listens.
test::Pair start_pipe_pair(Side listener, const std::vector<std::string>& command, const std::string& dir,
                           const test::Tool& receiver_tool = test::linux_tool(),
                           test::Errors sender_errors = test::Errors::INHERITED,
                           const test::Tool& sender_tool = test::linux_tool()) {
    return test::start_pair(listener,
                            {.tool = sender_tool, .file = "-", .cwd = dir, .errors = sender_errors, .command = command},
                            {receiver_tool, "copy", dir});
}

// The pid a command wrote into `path`, 0 when there is none yet.
pid_t pid_in(const std::string& path) {
    std::istringstream text(test::exists(path) ? test::read_bytes(path) : "");
    pid_t pid = 0;
    text >> pid;
    return pid;
}

// The listener names the test: both roles of every behaviour.
class PipeSource : public testing::TestWithParam<Side> {};

// A directory tree through tar, received into one file and unpacked on the
// other side: every file arrives with its bytes, the empty one included.
TEST_P(PipeSource, ATarOfADirectoryTreeUnpacksToTheSameTree) {
    test::ScratchDir dir;
    ASSERT_TRUE(std::filesystem::create_directories(dir.file("tree/sub/deeper")));
    test::write_bytes(dir.file("tree/large"), test::random_bytes((3 << 20) + 5, 31));
    test::write_bytes(dir.file("tree/empty"), "");
    test::write_bytes(dir.file("tree/sub/small"), "small\n");
    test::write_bytes(dir.file("tree/sub/deeper/middle"), test::random_bytes(200000, 32));

    test::Pair pair = start_pipe_pair(GetParam(), {"tar", "-C", "tree", "-cf", "-", "."}, dir.path);
    ASSERT_TRUE(pair.listening);
    test::Outcome sender = test::finish(pair.sender, 60s);
    test::Outcome receiver = test::finish(pair.receiver, 60s);
    const std::uint64_t size = test::file_size(dir.file("copy"));
    EXPECT_EQ(sender.output, sent_in_full(size));
    EXPECT_EQ(sender.status, 0);
    EXPECT_EQ(receiver.output, received_to_the_close(size));
    EXPECT_EQ(receiver.status, 0);

    ASSERT_TRUE(std::filesystem::create_directory(dir.file("unpacked")));
    test::Outcome unpacked = test::run_command({"tar", "-C", dir.file("unpacked"), "-xf", dir.file("copy")});
    ASSERT_EQ(unpacked.status, 0) << unpacked.output;
    const auto sent = test::tree_of(dir.file("tree")), got = test::tree_of(dir.file("unpacked"));
    EXPECT_EQ(sent.size(), 6u);
    for (const auto& [name, bytes] : sent) {
        auto found = got.find(name);
        ASSERT_NE(found, got.end()) << name << " did not arrive";
        EXPECT_TRUE(found->second == bytes) << name << " differs";
    }
    EXPECT_EQ(got.size(), sent.size());
}

// The command runs at the sender's idle CPU and I/O priority: what it prints
// about itself is the stream.
TEST_P(PipeSource, TheCommandRunsAtIdlePriority) {
    test::ScratchDir dir;
    test::Pair pair = start_pipe_pair(GetParam(), {"sh", "-c", "ionice; awk '{print $41}' /proc/self/stat"}, dir.path);
    ASSERT_TRUE(pair.listening);
    test::Outcome sender = test::finish(pair.sender);
    test::Outcome receiver = test::finish(pair.receiver);
    EXPECT_EQ(sender.status, 0) << sender.output;
    EXPECT_EQ(receiver.status, 0) << receiver.output;
    // The idle I/O class, and scheduling policy 5, SCHED_IDLE.
    EXPECT_EQ(test::read_bytes(dir.file("copy")), "idle\n5\n");
}

// The tool ignores SIGPIPE and SIGXFSZ for its own writes; the command gets
// their defaults back, so that it ends at its next write once nobody reads
// its output, as in a shell pipeline. What it prints is its own mask of
// ignored signals.
TEST(CommandSignals, TheSignalsTheToolIgnoresAreNotIgnoredByTheCommand) {
    test::ScratchDir dir;
    test::Pair pair =
        start_pipe_pair(Side::RECEIVER, {"awk", "/^SigIgn:/ { print $2 }", "/proc/self/status"}, dir.path);
    ASSERT_TRUE(pair.listening);
    test::Outcome sender = test::finish(pair.sender);
    test::Outcome receiver = test::finish(pair.receiver);
    ASSERT_EQ(sender.status, 0) << sender.output;
    ASSERT_EQ(receiver.status, 0) << receiver.output;
    const std::uint64_t ignored = std::stoull(test::read_bytes(dir.file("copy")), nullptr, 16);
    EXPECT_EQ(ignored & (std::uint64_t{1} << (SIGPIPE - 1)), 0u) << "SIGPIPE is ignored";
    EXPECT_EQ(ignored & (std::uint64_t{1} << (SIGXFSZ - 1)), 0u) << "SIGXFSZ is ignored";
}

// A command that ends badly after 5 MB: the sender resets the connection and
// ends with the command's status, or 128 plus the signal; the receiver fails
// with the reset and keeps a prefix of what the command wrote.
class BadCommandEnd : public testing::TestWithParam<std::tuple<test::CommandEnd, Side>> {};

TEST_P(BadCommandEnd, ResetsTheConnectionAndEndsWithTheCommandsStatus) {
    const auto& [end, listener] = GetParam();
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), test::random_bytes(5000000, 33));
    // sh runs the script with the 5 MB source as $0.
    test::Pair pair = start_pipe_pair(listener, {"sh", "-c", "cat \"$0\"; " + end.ending, "source"}, dir.path);
    ASSERT_TRUE(pair.listening);
    test::Outcome sender = test::finish(pair.sender, 60s);
    test::Outcome receiver = test::finish(pair.receiver, 60s);
    EXPECT_EQ(sender.output, CONNECTED + end.line);
    EXPECT_EQ(sender.status, end.status);
    EXPECT_EQ(receiver.output, RECEIVED_UNTIL_RESET);
    EXPECT_EQ(receiver.status, 104);
    const std::uint64_t kept = test::file_size(dir.file("copy"));
    EXPECT_LE(kept, 5000000u);
    EXPECT_TRUE(test::same_prefix(dir.file("source"), dir.file("copy"), kept)) << "the copy is not a prefix";
}

INSTANTIATE_TEST_SUITE_P(Ends, BadCommandEnd, test::named_rows_with_either_listener(test::command_ends()),
                         test::name_and_listener_name<test::CommandEnd>);

// A signal mid-stream, once all 4 MiB the command wrote have arrived and the
// command waits with the stream open: to the command, which the sender then
// reports as above, or to the sender itself, which resets the connection and
// ends by the signal. Either way the receiver fails with the reset and keeps
// every byte.
struct MidStream {
    const char* name;
    bool to_sender;
    int signal;
    std::string sender_output;
    int sender_status;  // -1: ended by the signal
};

const MidStream mid_streams[] = {
    {"command_gets_SIGTERM", false, SIGTERM, CONNECTED + command_killed_line(15), 143},
    {"sender_gets_SIGINT", true, SIGINT, CONNECTED, -1},
    {"sender_gets_SIGTERM", true, SIGTERM, CONNECTED, -1},
    {"sender_gets_SIGHUP", true, SIGHUP, CONNECTED, -1},
    {"sender_gets_SIGUSR1", true, SIGUSR1, CONNECTED, -1},
};

void PrintTo(const MidStream& row, std::ostream* out) { *out << row.name; }

class SignalMidStream : public testing::TestWithParam<std::tuple<MidStream, Side>> {};

TEST_P(SignalMidStream, TheReceiverFailsAndKeepsEveryByteThatArrived) {
    const auto& [row, listener] = GetParam();
    constexpr std::int64_t size = 4 << 20;
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), test::random_bytes(size, 34));
    // sh writes its pid, then becomes the sleep: the pid stays the command's.
    test::Pair pair = start_pipe_pair(listener, {"sh", "-c", "echo $$ > pid; cat source; exec sleep 600"}, dir.path);
    ASSERT_TRUE(pair.listening);
    ASSERT_TRUE(test::wait_for_body(pair.receiver.pid, dir.file("copy"), size, size + 1, 60s));
    const pid_t command = pid_in(dir.file("pid"));
    ASSERT_GT(command, 0);
    ASSERT_EQ(kill(row.to_sender ? pair.sender.pid : command, row.signal), 0);

    test::Outcome sender = test::finish(pair.sender);
    test::Outcome receiver = test::finish(pair.receiver);
    // The sender's end leaves the sleep waiting; nothing else ends it.
    kill(command, SIGKILL);
    EXPECT_EQ(sender.output, row.sender_output);
    if (row.sender_status < 0) EXPECT_EQ(sender.signal, row.signal);
    else EXPECT_EQ(sender.status, row.sender_status);
    EXPECT_EQ(receiver.output, RECEIVED_UNTIL_RESET);
    EXPECT_EQ(receiver.status, 104);
    EXPECT_TRUE(test::same_bytes(test::read_bytes(dir.file("copy")), test::read_bytes(dir.file("source"))));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalMidStream, test::named_rows_with_either_listener(mid_streams),
                         test::name_and_listener_name<MidStream>);

// A sender started with SIGHUP ignored, as nohup starts it, keeps it
// ignored: the hangup changes nothing, and the stream goes on until the
// command ends.
TEST(IgnoredSignal, AHangupTheSenderWasStartedToIgnoreStaysIgnored) {
    constexpr std::int64_t size = 1 << 20;
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), test::random_bytes(size, 38));
    test::Tool ignoring = test::linux_tool();
    ignoring.launcher = {"sh", "-c", "trap '' HUP; exec \"$0\" \"$@\""};
    test::Pair pair = start_pipe_pair(Side::RECEIVER, {"sh", "-c", "echo $$ > pid; cat source; exec sleep 600"},
                                      dir.path, test::linux_tool(), test::Errors::INHERITED, ignoring);
    ASSERT_TRUE(pair.listening);
    ASSERT_TRUE(test::wait_for_body(pair.receiver.pid, dir.file("copy"), size, size + 1, 60s));
    const pid_t command = pid_in(dir.file("pid"));
    ASSERT_GT(command, 0);
    // An ignored signal is dropped as it is sent; a caught one would be
    // pending by the time kill returns.
    ASSERT_EQ(kill(pair.sender.pid, SIGHUP), 0);
    ASSERT_EQ(kill(command, SIGTERM), 0);
    test::Outcome sender = test::finish(pair.sender);
    test::Outcome receiver = test::finish(pair.receiver);
    EXPECT_EQ(sender.output, CONNECTED + command_killed_line(15));
    EXPECT_EQ(sender.status, 143);
    EXPECT_EQ(receiver.output, RECEIVED_UNTIL_RESET);
}

// A receiver that resets the connection mid-stream, with or without having
// ended its own stream first, as the tool's receiver does at once: the
// sender fails with the socket's code, as for a file, at once, whether the
// command writes on, has gone quiet, or ignores SIGTERM, and has ended and
// reaped the command by then. The test takes in every orphan while it runs
// (a subreaper), so a command left running, or dead and not reaped, would
// be its child once the sender has gone.
struct GoneReceiver {
    const char* name;
    const char* script;             // run by sh; writes its pid into ./pid first
    std::size_t body_before_reset;  // what the peer reads after the header
    bool peer_ends_its_stream;
};

const GoneReceiver gone_receivers[] = {
    {"command_writes_on", "echo $$ > pid; exec cat /dev/zero", 65536, false},
    {"command_quiet", "echo $$ > pid; echo hi; exec sleep 600", 3, true},
    {"command_quiet_peer_stream_open", "echo $$ > pid; echo hi; exec sleep 600", 3, false},
    {"command_quiet_ignoring_SIGTERM", "trap '' TERM; echo $$ > pid; echo hi; exec sleep 600", 3, true},
};

void PrintTo(const GoneReceiver& row, std::ostream* out) { *out << row.name; }

class GoneReceiverEndsTheCommand : public testing::TestWithParam<std::tuple<GoneReceiver, Side>> {};

TEST_P(GoneReceiverEndsTheCommand, TheSenderFailsAtOnceAndLeavesNoCommandBehind) {
    const auto& [row, listener] = GetParam();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    test::ScratchDir dir;
    const std::vector<std::string> command = {"-", "sh", "-c", row.script};
    test::Running tool;
    test::Socket peer;
    if (listener == Side::SENDER) {
        const std::uint16_t port = test::free_port();
        std::vector<std::string> arguments = {"ss", "127.0.0.1", std::to_string(port)};
        arguments.insert(arguments.end(), command.begin(), command.end());
        tool = test::start(test::linux_tool(), arguments, dir.path);
        if (test::wait_for_listener(tool.pid, port)) peer = test::connect_tcp("127.0.0.1", port);
    } else {
        test::Socket listening = test::listen_tcp("127.0.0.1", 0);
        std::vector<std::string> arguments = {"cs", "127.0.0.1", std::to_string(test::local_port(listening))};
        arguments.insert(arguments.end(), command.begin(), command.end());
        tool = test::start(test::linux_tool(), arguments, dir.path);
        peer = test::accept_tcp(listening);
    }
    ASSERT_TRUE(peer.valid());
    test::bound_blocking_calls(peer);
    if (row.peer_ends_its_stream) test::shut_down_sending(peer);
    std::string some(8 + row.body_before_reset, 'x');
    ASSERT_EQ(recv(peer.fd, some.data(), some.size(), MSG_WAITALL), static_cast<ssize_t>(some.size()));
    EXPECT_EQ(some.substr(0, 8), test::header(0));
    const pid_t command_pid = pid_in(dir.file("pid"));
    ASSERT_GT(command_pid, 0);
    test::reset(peer);

    // As for a file: the splice that meets the reset may return the bytes it
    // moved, and the next one sees only the dead connection, EPIPE. Either
    // code is the true one.
    test::Outcome outcome = test::finish(tool);
    EXPECT_FALSE(outcome.timed_out) << "the sender waited on its command";
    const std::regex failed_send("Connecting socket\\.\\.\\. done!\r\n\r\nTransmitFile\\(\\) 0x(20|68)\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(outcome.output, m, failed_send)) << testing::PrintToString(outcome.output);
    EXPECT_EQ(outcome.status, std::stoi(m[1], nullptr, 16));
    const pid_t found = waitpid(command_pid, nullptr, WNOHANG);
    const int error = errno;
    EXPECT_EQ(found, -1) << (found == 0 ? "the command outlived the sender" : "the sender did not reap the command");
    EXPECT_EQ(error, ECHILD);
    if (found == 0 && kill(command_pid, SIGKILL) == 0) waitpid(command_pid, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, GoneReceiverEndsTheCommand, test::named_rows_with_either_listener(gone_receivers),
                         test::name_and_listener_name<GoneReceiver>);

// A sender started with SIGCHLD ignored, as a parent that ignores it passes
// it on, still learns how its command ended: a command that succeeds
// completes the transfer, and one that fails ends the sender with its
// status and resets the receiver.
struct IgnoredChildSignal {
    const char* name;
    const char* script;
    std::string sender_line;  // after the connection
    int sender_status;
    int receiver_status;
};

const IgnoredChildSignal ignored_child_signals[] = {
    {"exits_0", "echo hello", sent_line(6), 0, 0},
    {"exits_3", "echo hello; exit 3", command_exited_line(3), 3, 104},
};

void PrintTo(const IgnoredChildSignal& row, std::ostream* out) { *out << row.name; }

class StartedWithSigchldIgnored : public testing::TestWithParam<std::tuple<IgnoredChildSignal, Side>> {};

TEST_P(StartedWithSigchldIgnored, TheCommandsStatusIsNotLost) {
    const auto& [row, listener] = GetParam();
    test::ScratchDir dir;
    test::Tool ignoring = test::linux_tool();
    ignoring.launcher = {"perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or exit 127"};
    test::Pair pair = start_pipe_pair(listener, {"sh", "-c", row.script}, dir.path, test::linux_tool(),
                                      test::Errors::INHERITED, ignoring);
    ASSERT_TRUE(pair.listening);
    const auto [sender, receiver] = test::finish_both(pair);
    EXPECT_EQ(sender.output, CONNECTED + row.sender_line);
    EXPECT_EQ(sender.status, row.sender_status);
    EXPECT_EQ(receiver.output, row.receiver_status == 0 ? received_to_the_close(6) : RECEIVED_UNTIL_RESET);
    EXPECT_EQ(receiver.status, row.receiver_status);
}

INSTANTIATE_TEST_SUITE_P(Commands, StartedWithSigchldIgnored,
                         test::named_rows_with_either_listener(ignored_child_signals),
                         test::name_and_listener_name<IgnoredChildSignal>);

// The stream of an empty command arrives as an empty file, completed.
TEST_P(PipeSource, ACommandThatWritesNothingSendsAnEmptyStream) {
    test::ScratchDir dir;
    test::Pair pair = start_pipe_pair(GetParam(), {"true"}, dir.path);
    ASSERT_TRUE(pair.listening);
    test::Outcome sender = test::finish(pair.sender);
    test::Outcome receiver = test::finish(pair.receiver);
    EXPECT_EQ(sender.output, sent_in_full(0));
    EXPECT_EQ(sender.status, 0);
    EXPECT_EQ(receiver.output, received_to_the_close(0));
    EXPECT_EQ(receiver.status, 0);
    EXPECT_EQ(test::read_bytes(dir.file("copy")), "");
}

INSTANTIATE_TEST_SUITE_P(Roles, PipeSource, testing::ValuesIn(test::SIDES), test::listener_name);

// A command that cannot be started, or none at all, ends the run before
// "Connecting socket...": a peer that waits sees no connection.
std::vector<test::Unstartable> unstartables() {
    std::vector<test::Unstartable> rows = test::unstartable_commands();
    rows.push_back({"no_command", {}, USAGE, 87});
    return rows;
}

class CommandNotStarted : public testing::TestWithParam<test::Unstartable> {};

TEST_P(CommandNotStarted, FailsBeforeAnyConnection) {
    test::ScratchDir dir;
    EXPECT_TRUE(test::fails_before_connecting(Side::SENDER, GetParam(), dir.path));
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandNotStarted, testing::ValuesIn(unstartables()),
                         [](const auto& info) { return std::string(info.param.name); });

// 1 GiB through cat arrives identical, and the stream never passes through
// the sender: its read and write calls carry the few hundred bytes of its
// messages and the header, not the body. A sparse source with random blocks
// at its start, middle and end is read by cat from memory.
TEST(LargePipe, OneGibibyteThroughCatArrivesIdenticalWithoutACopyThroughTheSender) {
    constexpr std::uint64_t size = 1 << 30;
    const std::string base = "/dev/shm";
    if (!test::has_room_for(base, 2 * size)) GTEST_SKIP() << base << " has no room for 2 GiB";
    test::ScratchDir dir(base);
    for (std::uint64_t offset : {std::uint64_t{0}, size / 2 + 12345, size - 65536})
        ASSERT_TRUE(test::write_at(dir.file("source"), offset, test::random_bytes(65536, 36)));
    ASSERT_EQ(test::file_size(dir.file("source")), size);
    const std::string trace = dir.file("trace");
    const std::string calls =
        "trace=open,openat,close,read,write,pread64,pwrite64,readv,writev,preadv,pwritev,"
        "preadv2,pwritev2,recvfrom,sendto,recvmsg,sendmsg,recvmmsg,sendmmsg";
    const test::Tool traced = test::traced(test::linux_tool(), trace, {"-e", calls});
    test::Pair pair = start_pipe_pair(Side::RECEIVER, {"cat", "source"}, dir.path, test::linux_tool(),
                                      test::Errors::INHERITED, traced);
    ASSERT_TRUE(pair.listening);
    EXPECT_TRUE(test::completed_whole(test::finish_both(pair, 600s), size, dir.file("source"), dir.file("copy"),
                                      received_to_the_close(size)));
    const std::uint64_t moved = test::bytes_read_and_written(test::read_bytes(trace));
    EXPECT_GT(moved, 0u) << "the trace holds no calls";
    EXPECT_LT(moved, 1024u) << "the stream went through the sender's own reads and writes";
}

// A file that the kernel makes up as it is read has a size that says
// nothing of what it holds: 0 in /proc, a page in /sys. The Linux build
// sends such a file to its end, announced as 0, as a pipe, through its own
// buffer where sendfile refuses the file; the copy is what cat reads. The
// Windows build trusts the size and sends an empty stream, as it always has.
// A truly empty file sends nothing on both.
struct ZeroSize {
    const char* name;
    test::Tool sender;
    std::string dir;  // where the sender runs: FILE is a name in it
    std::string file;
    bool sends_contents;
};

void PrintTo(const ZeroSize& row, std::ostream* out) { *out << row.name; }

const ZeroSize zero_sizes[] = {
    {"linux_proc_file", test::linux_tool(), "/proc", "version", true},
    // sendfile refuses these two; the first is 5 MB.
    {"linux_proc_file_sendfile_refuses", test::linux_tool(), "/proc", "kallsyms", true},
    {"linux_proc_file_of_a_process", test::linux_tool(), "/proc/1", "cmdline", true},
    // Its size says 4096 for 18 bytes.
    {"linux_sysfs_file", test::linux_tool(), "/sys/class/net/lo", "address", true},
    {"windows_proc_file", test::windows_tool(), "/proc", "version", false},
    {"linux_empty_file", test::linux_tool(), "", "empty", false},
};

class ZeroSizeSource : public testing::TestWithParam<ZeroSize> {};

TEST_P(ZeroSizeSource, IsSentToItsEndOnlyByTheLinuxBuild) {
    const ZeroSize& row = GetParam();
    KALMIROD_REQUIRE_TOOL(row.sender);
    test::ScratchDir dir;
    test::write_bytes(dir.file("empty"), "");
    const std::string sender_dir = row.dir.empty() ? dir.path : row.dir;
    const std::string path = sender_dir + "/" + row.file;
    std::string contents;
    if (row.sends_contents) {
        test::Outcome cat = test::run_command({"cat", path});
        ASSERT_EQ(cat.status, 0);
        contents = cat.output;
        ASSERT_NE(contents, "");
        ASSERT_NE(test::file_size(path), contents.size()) << "its size says what it holds";
    } else if (row.sender.name == "windows") {
        ASSERT_EQ(test::file_size(path), 0u);
    }
    test::Pair pair =
        test::start_pair(Side::RECEIVER, {row.sender, row.file, sender_dir}, {test::linux_tool(), "copy", dir.path});
    ASSERT_TRUE(pair.listening);
    test::Outcome sender = test::finish(pair.sender, 60s);
    test::Outcome receiver = test::finish(pair.receiver, 60s);
    EXPECT_EQ(sender.output, sent_in_full(contents.size()));
    EXPECT_EQ(sender.status, 0);
    EXPECT_EQ(receiver.output, received_to_the_close(contents.size()));
    EXPECT_EQ(receiver.status, 0);
    EXPECT_TRUE(test::same_bytes(test::read_bytes(dir.file("copy")), contents));
}

INSTANTIATE_TEST_SUITE_P(Sources, ZeroSizeSource, testing::ValuesIn(zero_sizes),
                         [](const auto& info) { return std::string(info.param.name); });

// On a terminal, a sender of a command's output shows bytes and rate, with
// no total, and says in words how the command ended.
TEST(OnATerminal, ThePipeSenderShowsItsBytesAndHowTheCommandEnded) {
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), test::random_bytes(1 << 20, 37));
    test::Pair pair = start_pipe_pair(Side::RECEIVER, {"sh", "-c", "cat source; exit 2"}, dir.path, test::linux_tool(),
                                      test::Errors::TERMINAL);
    ASSERT_TRUE(pair.listening);
    test::Outcome sender = test::finish(pair.sender, 60s);
    test::Outcome receiver = test::finish(pair.receiver, 60s);
    EXPECT_EQ(sender.output, CONNECTED + command_exited_line(2));
    EXPECT_EQ(sender.status, 2);
    EXPECT_EQ(receiver.status, 104);
    const std::vector<std::string> notes = test::notes_in(sender.errors);
    ASSERT_FALSE(notes.empty()) << testing::PrintToString(sender.errors);
    EXPECT_EQ(notes.back(), "kalmirod: sh: exited with status 2");
    static const std::regex summary("1\\.0 MiB in [0-9]+\\.[0-9] s, [0-9.]+ [KMG]?i?B/s on average *\r\n");
    EXPECT_TRUE(std::regex_search(sender.errors, summary)) << testing::PrintToString(sender.errors);
    EXPECT_EQ(sender.errors.find(" of "), std::string::npos) << "a total was shown";
}

// On a terminal, a command that cannot start is named with the system's
// reason; on Windows the refusal is said in words instead.
TEST(OnATerminal, ACommandThatCannotStartIsNamed) {
    test::ScratchDir dir;
    test::Running tool = test::start(test::linux_tool(), {"cs", "127.0.0.1", "9", "-", "no-such-cmd"}, dir.path,
                                     test::Output::CAPTURED, test::Errors::TERMINAL);
    test::Outcome outcome = test::finish(tool);
    EXPECT_EQ(outcome.output, cannot_start_line("0x2"));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(test::notes_in(outcome.errors),
              std::vector<std::string>{"kalmirod: no-such-cmd: cannot start the command: No such file or directory"});
}

// The Windows build refuses a pipe source byte for byte: no command runs,
// nothing connects and no file is made.
class PipeRefusal : public testing::TestWithParam<test::Tool> {};

TEST_P(PipeRefusal, TouchesNothing) {
    const test::Tool& tool = GetParam();
    KALMIROD_REQUIRE_TOOL(tool);
    test::ScratchDir dir;
    test::Socket listener = test::listen_tcp("127.0.0.1", 0);
    test::Outcome outcome = test::run(
        tool, {"cs", "127.0.0.1", std::to_string(test::local_port(listener)), "-", "cmd", "/c", "echo"}, dir.path, 60s);
    EXPECT_EQ(outcome.output, PIPE_REFUSED);
    EXPECT_EQ(outcome.status, 120);
    EXPECT_FALSE(test::connection_waits(listener)) << "a connection arrived";
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

INSTANTIATE_TEST_SUITE_P(Builds, PipeRefusal, testing::Values(test::windows_tool()), test::build_name);

// The Linux build's stream of a command's output, received by the Windows
// build, in both roles.
class ToTheWindowsReceiver : public testing::TestWithParam<Side> {};

TEST_P(ToTheWindowsReceiver, TheCopyIsIdentical) {
    KALMIROD_REQUIRE_TOOL(test::windows_tool());
    test::ScratchDir dir;
    const std::string source = test::random_bytes((3 << 20) + 17, 35);
    test::write_bytes(dir.file("source"), source);
    test::Pair pair = start_pipe_pair(GetParam(), {"cat", "source"}, dir.path, test::windows_tool());
    ASSERT_TRUE(pair.listening);
    EXPECT_TRUE(test::completed_whole(test::finish_both(pair, 60s), source.size(), dir.file("source"), dir.file("copy"),
                                      received_to_the_close(source.size())));
}

INSTANTIATE_TEST_SUITE_P(Roles, ToTheWindowsReceiver, testing::ValuesIn(test::SIDES),
                         [](const auto& info) { return "linux_to_windows_" + test::listener_name(info); });

}  // namespace
