// Receiving into a command (FILE "-" and a command after it), black box: the
// Linux build starts the command before it connects and moves the body into
// its standard input; the command's status is the run's verdict. A stream
// that is not whole (cut short, reset, interrupted) ends the command before
// its input closes, so that it never reads an end of input for it. The
// Windows build takes the form as too many arguments, as it always has.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "builds.h"
#include "commands.h"
#include "compare.h"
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

const std::string TOO_MANY = "you have given too many arguments!";
// The write of the body into a command that no longer reads its input.
const std::string STOPPED_READING = "WriteFile() failed ecode 0x20\r\n";
// A command that writes what it got to `out` and, only after a clean end of
// its input, the marker; its pid first.
const std::vector<std::string> MARKING = {"sh", "-c", "echo $$ > pid; cat > out; echo clean > marker"};

// The tool's arguments for the `side` of a transfer on `port`, then `rest`:
// FILE, or "-" and a command.
std::vector<std::string> arguments(Side side, Side listener, std::uint16_t port, const std::vector<std::string>& rest) {
    std::vector<std::string> all = {test::mode(side, listener), "127.0.0.1", std::to_string(port)};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

std::vector<std::string> into(const std::vector<std::string>& command) {
    std::vector<std::string> rest = {"-"};
    rest.insert(rest.end(), command.begin(), command.end());
    return rest;
}

// A sender given `sending` (FILE, or "-" and a command) and a Linux receiver
// into `command`, both run in `dir`.
test::Pair start_into_command(Side listener, const test::Tool& sender_tool, const std::vector<std::string>& sending,
                              const std::vector<std::string>& command, const std::string& dir,
                              test::Errors receiver_errors = test::Errors::INHERITED) {
    const std::vector<std::string> sender_command(sending.begin() + 1, sending.end());
    return test::start_pair(
        listener, {.tool = sender_tool, .file = sending[0], .cwd = dir, .command = sender_command},
        {.tool = test::linux_tool(), .file = "-", .cwd = dir, .errors = receiver_errors, .command = command});
}

// The Linux build listening and receiving into `command` in `dir`, with the
// test's peer connected to it as its sender.
test::Session open_command_receiver(const std::vector<std::string>& command, const std::string& dir) {
    test::Session session;
    const std::uint16_t port = test::free_port();
    session.tool = test::start(test::linux_tool(), arguments(Side::RECEIVER, Side::RECEIVER, port, into(command)), dir);
    if (test::wait_for_listener(session.tool.pid, port)) session.peer = test::connect_tcp("127.0.0.1", port);
    if (session.peer.valid()) test::bound_blocking_calls(session.peer);
    return session;
}

// Waits, at most `limit`, until the file at `path` holds `size` bytes.
bool wait_for_size(const std::string& path, std::uint64_t size, std::chrono::milliseconds limit = 30s) {
    return test::wait_until([&] { return test::exists(path) && test::file_size(path) == size; }, limit);
}

// The count a "Completed sending the file" line gives, or -1.
std::int64_t sent_count(const std::string& output) {
    static const std::regex sent("Completed sending the file, sent all ([0-9]+) bytes\r\n$");
    std::smatch m;
    return std::regex_search(output, m, sent) ? std::stoll(m[1]) : -1;
}

class DirectoryMove : public testing::TestWithParam<Side> {};

// A tree of awkward names moves in one step, tar to tar: both ends complete,
// and the unpacked tree is the one that was packed, the empty file and the
// empty directory included.
TEST_P(DirectoryMove, ATreeWithOddNamesArrivesUnpacked) {
    test::ScratchDir dir;
    const std::vector<std::string> names = {"with space",   "new\nline", "-leading-dash", "t\xc3\xa4st \xe2\x82\xac",
                                            "back\\slash",  "quote\"'",  "star*?[x]",     "sub dir/deeper/middle",
                                            "sub dir/tab\t"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string path = dir.file("tree/" + names[i]);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        test::write_bytes(path, test::random_bytes(1000 * i + 7, 40 + static_cast<unsigned>(i)));
    }
    test::write_bytes(dir.file("tree/large"), test::random_bytes((3 << 20) + 5, 50));
    test::write_bytes(dir.file("tree/empty"), "");
    ASSERT_TRUE(std::filesystem::create_directories(dir.file("tree/empty dir")));
    ASSERT_TRUE(std::filesystem::create_directory(dir.file("home")));

    test::Pair pair = start_into_command(GetParam(), test::linux_tool(), into({"tar", "-C", "tree", "-cf", "-", "."}),
                                         {"tar", "-C", "home", "-xf", "-"}, dir.path);
    ASSERT_TRUE(pair.listening);
    test::Outcome sender = test::finish(pair.sender, 60s);
    test::Outcome receiver = test::finish(pair.receiver, 60s);
    const std::int64_t size = sent_count(sender.output);
    ASSERT_GT(size, 3 << 20) << testing::PrintToString(sender.output) << testing::PrintToString(receiver.output);
    EXPECT_EQ(sender.output, sent_in_full(size));
    EXPECT_EQ(sender.status, 0);
    EXPECT_EQ(receiver.output, CONNECTED + UNKNOWN_SIZE + eof_line(size));
    EXPECT_EQ(receiver.status, 0);
    const auto sent = test::tree_of(dir.file("tree")), got = test::tree_of(dir.file("home"));
    EXPECT_EQ(sent.size(), names.size() + 5);  // the two directories the names make, and three more entries
    for (const auto& [name, bytes] : sent) {
        auto found = got.find(name);
        ASSERT_NE(found, got.end()) << testing::PrintToString(name) << " did not arrive";
        EXPECT_TRUE(found->second == bytes) << testing::PrintToString(name) << " differs";
    }
    EXPECT_EQ(got.size(), sent.size());
}

INSTANTIATE_TEST_SUITE_P(Roles, DirectoryMove, testing::ValuesIn(test::SIDES), test::listener_name);

// A file's announced length into `sh -c 'cat > got'`, from either build, in
// both roles: exactly that length arrives, and the run completes as for a
// file once the command has exited 0.
class AnnouncedLength : public testing::TestWithParam<std::tuple<test::Tool, Side>> {};

TEST_P(AnnouncedLength, ArrivesWholeInTheCommandsFile) {
    const auto& [tool, listener] = GetParam();
    KALMIROD_REQUIRE_TOOL(tool);
    test::ScratchDir dir;
    const std::string source = test::random_bytes((3 << 20) + 17, 51);
    test::write_bytes(dir.file("source"), source);
    test::Pair pair = start_into_command(listener, tool, {"source"}, {"sh", "-c", "cat > got"}, dir.path);
    ASSERT_TRUE(pair.listening);
    EXPECT_TRUE(
        test::completed_whole(test::finish_both(pair, 120s), source.size(), dir.file("source"), dir.file("got")));
}

INSTANTIATE_TEST_SUITE_P(Senders, AnnouncedLength,
                         testing::Combine(testing::ValuesIn(test::builds()), testing::ValuesIn(test::SIDES)),
                         test::build_and_listener_name);

// The command's standard output is the tool's: sha256sum's line comes between
// the tool's own, after the body and before the completion line.
TEST(ReceivingCommandOutput, Sha256sumPrintsTheDigestOfExactlyTheAnnouncedBytes) {
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), test::random_bytes(5000000, 52));
    test::Outcome digest = test::run_command({"sh", "-c", "sha256sum < " + dir.file("source")});
    ASSERT_EQ(digest.status, 0);
    test::Pair pair = start_into_command(Side::RECEIVER, test::linux_tool(), {"source"}, {"sha256sum"}, dir.path);
    ASSERT_TRUE(pair.listening);
    test::Outcome sender = test::finish(pair.sender, 60s);
    test::Outcome receiver = test::finish(pair.receiver, 60s);
    EXPECT_EQ(sender.output, sent_in_full(5000000));
    EXPECT_EQ(sender.status, 0);
    EXPECT_EQ(receiver.output, CONNECTED + expecting_line(5000000) + digest.output + completed_line(5000000));
    EXPECT_EQ(receiver.status, 0);
}

// A command that read the whole body and then ended badly: the receiver
// resets, so that the sender fails, and ends with the command's status, or
// 128 plus the signal.
class ReceivingCommandEnd : public testing::TestWithParam<std::tuple<test::CommandEnd, Side>> {};

TEST_P(ReceivingCommandEnd, ResetsTheConnectionAndEndsWithTheCommandsStatus) {
    const auto& [end, listener] = GetParam();
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), test::random_bytes(1000000, 53));
    test::Pair pair = start_into_command(listener, test::linux_tool(), {"source"},
                                         {"sh", "-c", "cat > /dev/null; " + end.ending}, dir.path);
    ASSERT_TRUE(pair.listening);
    test::Outcome sender = test::finish(pair.sender, 60s);
    test::Outcome receiver = test::finish(pair.receiver, 60s);
    EXPECT_EQ(receiver.output, CONNECTED + expecting_line(1000000) + end.line);
    EXPECT_EQ(receiver.status, end.status);
    EXPECT_EQ(sender.output, CONNECTED + recv_failed("0x68"));
    EXPECT_EQ(sender.status, 104);
}

INSTANTIATE_TEST_SUITE_P(Ends, ReceivingCommandEnd, test::named_rows_with_either_listener(test::command_ends()),
                         test::name_and_listener_name<test::CommandEnd>);

// A command that stops reading before the body is through, by exiting or by
// closing its input, also while the peer sends nothing more: the write's
// failure and a reset. What the command read first it keeps.
struct EarlyStop {
    const char* name;
    std::vector<std::string> command;
    // Of the length announced, before the peer waits: few enough for the
    // socket buffers to hold them all, so that the peer's sends never meet
    // the reset that it then reads.
    std::uint64_t sent;
    std::string kept;  // what the command wrote into `got`
    std::uint64_t announced = 10000000;
};

const std::string TEXT_BODY = "0123456789abcdefghij";

const EarlyStop early_stops[] = {
    {"head_c_10", {"sh", "-c", "head -c 10 > got"}, 65536, "0123456789"},
    {"head_c_10_unannounced", {"sh", "-c", "head -c 10 > got"}, 65536, "0123456789", 0},
    {"closes_its_input", {"sh", "-c", "exec 0<&- > got; exec sleep 600"}, 65536, ""},
    {"exits_before_any_byte", {"sh", "-c", ": > got"}, 0, ""},
    {"exits_3_before_any_byte", {"sh", "-c", ": > got; exit 3"}, 0, ""},
};

void PrintTo(const EarlyStop& row, std::ostream* out) { *out << row.name; }

class EarlyStopReading : public testing::TestWithParam<EarlyStop> {};

TEST_P(EarlyStopReading, FailsTheWriteAndResets) {
    const EarlyStop& row = GetParam();
    test::ScratchDir dir;
    test::Session session = open_command_receiver(row.command, dir.path);
    ASSERT_TRUE(session.peer.valid());
    std::string body;
    for (std::uint64_t i = 0; body.size() < row.sent; ++i) body += TEXT_BODY;
    body.resize(row.sent);
    ASSERT_TRUE(test::send_all(session.peer, test::header(row.announced) + body));
    EXPECT_TRUE(test::ends_in_reset(session.peer, 60s)) << "the connection was not reset";
    test::Outcome outcome = test::finish(session.tool, 60s);
    const std::string size = row.announced == 0 ? UNKNOWN_SIZE : expecting_line(row.announced);
    EXPECT_EQ(outcome.output, CONNECTED + size + STOPPED_READING);
    EXPECT_EQ(outcome.status, 32);
    EXPECT_EQ(test::read_bytes(dir.file("got")), row.kept);
}

INSTANTIATE_TEST_SUITE_P(Commands, EarlyStopReading, testing::ValuesIn(early_stops),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream that is not whole: the command is ended before its input closes,
// so that `sh -c 'cat > out; echo clean > marker'` never writes its marker,
// and the run ends with the stream's failure, or by the signal that
// interrupted it. The sender's end sees a reset.
enum class Break { CLOSE, RESET, SIGNAL };

struct BrokenStream {
    const char* name;
    std::uint64_t announced;  // 0: none
    Break how;
    int signal;
    std::string tail;  // after "Expecting..." or "Receiving a file of unknown size..."
    int status;        // -1: ended by the signal
    std::vector<std::string> command = MARKING;
};

constexpr std::uint64_t SENT = 300000;
// MARKING, in a shell that ignores SIGTERM: only the kill that follows it
// ends the shell before it would write its marker.
const std::vector<std::string> MARKING_DEAF = {"sh", "-c",
                                               "trap '' TERM; echo $$ > pid; cat > out; echo clean > marker"};

// Waits until the command whose pid is in `path` is gone, as it is once the
// tool that ends and reaps it has ended; then its marker, if it would write
// one, is there. A command ended before it wrote its pid never writes it,
// and one ended between the shell's opening the file and its echo leaves
// it empty: a file still short of its line once a live shell would long
// have written it belongs to a command that is gone.
bool command_gone(const std::string& path) {
    if (!test::exists(path)) return true;
    std::string line;
    bool written = test::wait_until(
        [&] {
            line = test::read_bytes(path);
            return line.find('\n') != std::string::npos;
        },
        5s, 10ms);
    if (!written) return true;
    const pid_t pid = std::stoi(line);
    return test::wait_until([&] { return kill(pid, 0) != 0 && errno == ESRCH; }, 20s);
}

const BrokenStream broken_streams[] = {
    {"cut_short", 1000000, Break::CLOSE, 0, eof_line(SENT) + incomplete_line("0x3d"), 61},
    {"reset", 1000000, Break::RESET, 0, recv_failed("0x68"), 104},
    {"reset_unannounced", 0, Break::RESET, 0, recv_failed("0x68"), 104},
    {"SIGTERM", 1000000, Break::SIGNAL, SIGTERM, "", -1},
    {"SIGINT_unannounced", 0, Break::SIGNAL, SIGINT, "", -1},
    {"SIGHUP", 1000000, Break::SIGNAL, SIGHUP, "", -1},
    {"reset_SIGTERM_ignored", 1000000, Break::RESET, 0, recv_failed("0x68"), 104, MARKING_DEAF},
    {"SIGINT_SIGTERM_ignored", 1000000, Break::SIGNAL, SIGINT, "", -1, MARKING_DEAF},
};

void PrintTo(const BrokenStream& row, std::ostream* out) { *out << row.name; }

class NotWhole : public testing::TestWithParam<BrokenStream> {};

TEST_P(NotWhole, TheCommandNeverSeesACleanEndOfInput) {
    const BrokenStream& row = GetParam();
    test::ScratchDir dir;
    test::Session session = open_command_receiver(row.command, dir.path);
    ASSERT_TRUE(session.peer.valid());
    const std::string body = test::random_bytes(SENT, 54);
    ASSERT_TRUE(test::send_all(session.peer, test::header(row.announced) + body));
    ASSERT_TRUE(wait_for_size(dir.file("out"), SENT)) << "the command did not get the body";
    if (row.how == Break::CLOSE) test::shut_down_sending(session.peer);
    else if (row.how == Break::RESET) test::reset(session.peer);
    else ASSERT_EQ(kill(session.tool.pid, row.signal), 0);
    if (row.how != Break::RESET) {
        EXPECT_TRUE(test::ends_in_reset(session.peer, 60s)) << "the connection was closed";
    }
    test::Outcome outcome = test::finish(session.tool, 60s);
    const std::string size = row.announced == 0 ? UNKNOWN_SIZE : expecting_line(row.announced);
    EXPECT_EQ(outcome.output, CONNECTED + size + row.tail);
    if (row.status < 0) {
        EXPECT_EQ(outcome.signal, row.signal);
    } else {
        EXPECT_EQ(outcome.status, row.status);
    }
    EXPECT_TRUE(command_gone(dir.file("pid"))) << "the command outlived the tool";
    EXPECT_FALSE(test::exists(dir.file("marker"))) << "the command saw a clean end of its input";
    EXPECT_TRUE(test::same_bytes(test::read_bytes(dir.file("out")), body));
}

INSTANTIATE_TEST_SUITE_P(Streams, NotWhole, testing::ValuesIn(broken_streams),
                         [](const auto& info) { return std::string(info.param.name); });

// Interrupted while it waits for its peer: the command, started before
// anything was connected, is ended too.
TEST(NotWholeBeforeConnecting, AnInterruptedServerEndsItsCommand) {
    test::ScratchDir dir;
    const std::uint16_t port = test::free_port();
    test::Running tool =
        test::start(test::linux_tool(), arguments(Side::RECEIVER, Side::RECEIVER, port, into(MARKING)), dir.path);
    ASSERT_TRUE(test::wait_for_listener(tool.pid, port));
    ASSERT_EQ(kill(tool.pid, SIGTERM), 0);
    test::Outcome outcome = test::finish(tool);
    EXPECT_EQ(outcome.output, CONNECTING);
    EXPECT_EQ(outcome.signal, SIGTERM);
    EXPECT_TRUE(command_gone(dir.file("pid"))) << "the command outlived the tool";
    EXPECT_FALSE(test::exists(dir.file("marker"))) << "the command saw a clean end of its input";
}

// A client whose connection is refused ends its command before the exit
// closes its input.
TEST(NotWholeBeforeConnecting, ARefusedClientEndsItsCommand) {
    test::ScratchDir dir;
    test::Socket refusing = test::refusing_port();
    ASSERT_TRUE(refusing.valid());
    test::Outcome outcome =
        test::run(test::linux_tool(),
                  arguments(Side::RECEIVER, Side::SENDER, test::local_port(refusing), into(MARKING)), dir.path);
    EXPECT_EQ(outcome.output, CONNECTING + "connect() 0x6f\r\n");
    EXPECT_EQ(outcome.status, 111);
    EXPECT_TRUE(command_gone(dir.file("pid"))) << "the command outlived the tool";
    EXPECT_FALSE(test::exists(dir.file("marker"))) << "the command saw a clean end of its input";
}

// Two ends both told to receive into a command: neither gets a length within
// the minute, both fail, and neither command sees a clean end of its input.
// The first to give up, with the timeout code, resets the connection, so the
// other may find that reset in the same instant and fail with its code.
TEST(TwoCommandReceivers, BothFailWithTheTimeoutAndEndTheirCommands) {
    test::ScratchDir one, two;
    const std::uint16_t port = test::free_port();
    test::Running server =
        test::start(test::linux_tool(), arguments(Side::RECEIVER, Side::RECEIVER, port, into(MARKING)), one.path);
    ASSERT_TRUE(test::wait_for_listener(server.pid, port));
    test::Running client =
        test::start(test::linux_tool(), arguments(Side::RECEIVER, Side::SENDER, port, into(MARKING)), two.path);
    test::Outcome served = test::finish(server, 150s);
    test::Outcome connected = test::finish(client, 150s);
    const std::string timed_out = CONNECTED + recv_failed("0x6e"), reset = CONNECTED + recv_failed("0x68");
    int timeouts = 0;
    for (const test::Outcome* outcome : {&served, &connected}) {
        EXPECT_TRUE(outcome->output == timed_out || outcome->output == reset)
            << testing::PrintToString(outcome->output);
        EXPECT_EQ(outcome->status, outcome->output == reset ? 104 : 110);
        if (outcome->output == timed_out) ++timeouts;
    }
    EXPECT_GE(timeouts, 1);
    EXPECT_TRUE(command_gone(one.file("pid")) && command_gone(two.file("pid"))) << "a command outlived its tool";
    EXPECT_FALSE(test::exists(one.file("marker")));
    EXPECT_FALSE(test::exists(two.file("marker")));
}

// A command that cannot be started ends the run before "Connecting
// socket...", with the pipe source's message: a peer that waits sees no
// connection.
class ReceivingCommandNotStarted : public testing::TestWithParam<test::Unstartable> {};

TEST_P(ReceivingCommandNotStarted, FailsBeforeAnyConnection) {
    test::ScratchDir dir;
    EXPECT_TRUE(test::fails_before_connecting(Side::RECEIVER, GetParam(), dir.path));
}

INSTANTIATE_TEST_SUITE_P(Commands, ReceivingCommandNotStarted, testing::ValuesIn(test::unstartable_commands()),
                         [](const auto& info) { return std::string(info.param.name); });

// What the receive mode makes of FILE and what follows it, on each build:
// "-" alone is a file name; another FILE with arguments, and on Windows "-"
// with arguments, are too many arguments, before anything is connected or
// created.
struct Form {
    const char* what;
    std::vector<std::string> rest;
};

const Form forms[] = {
    {"dash and a command", {"-", "cmd", "/c", "echo"}},
    {"a file and a command", {"copy", "tar", "-xf", "-"}},
    {"a file and one argument", {"copy", "x"}},
};

void PrintTo(const Form& row, std::ostream* out) { *out << row.what; }

class TooManyArguments : public testing::TestWithParam<std::tuple<test::Tool, Form>> {};

TEST_P(TooManyArguments, RefusesBeforeAnything) {
    const auto& [tool, form] = GetParam();
    KALMIROD_REQUIRE_TOOL(tool);
    test::ScratchDir dir;
    test::Socket listener = test::listen_tcp("127.0.0.1", 0);
    test::Outcome outcome =
        test::run(tool, arguments(Side::RECEIVER, Side::SENDER, test::local_port(listener), form.rest), dir.path, 60s);
    EXPECT_EQ(outcome.output, TOO_MANY);
    EXPECT_EQ(outcome.status, 87);
    EXPECT_FALSE(test::connection_waits(listener)) << "a connection arrived";
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

// The Linux build receives into the command of the first form.
INSTANTIATE_TEST_SUITE_P(Linux, TooManyArguments,
                         testing::Combine(testing::Values(test::linux_tool()), testing::ValuesIn(forms + 1, forms + 3)),
                         test::build_and_row_name<Form>);
INSTANTIATE_TEST_SUITE_P(Windows, TooManyArguments,
                         testing::Combine(testing::Values(test::windows_tool()), testing::ValuesIn(forms)),
                         test::build_and_row_name<Form>);

// "-" alone, with nothing after it, is the name of the file received into.
TEST(DashAlone, IsAnOrdinaryFileName) {
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), "a few bytes\n");
    test::Pair pair =
        test::start_pair(Side::RECEIVER, {test::linux_tool(), "source", dir.path}, {test::linux_tool(), "-", dir.path});
    ASSERT_TRUE(pair.listening);
    test::Outcome sender = test::finish(pair.sender);
    test::Outcome receiver = test::finish(pair.receiver);
    EXPECT_EQ(sender.output, sent_in_full(12));
    EXPECT_EQ(receiver.output, received_in_full(12));
    EXPECT_EQ(receiver.status, 0);
    EXPECT_EQ(test::read_bytes(dir.file("-")), "a few bytes\n");
}

// 256 MiB into `sh -c 'cat > got'` arrive identical, and the body never
// passes through the receiver: its own read and write calls (the command's
// are not traced) carry the few hundred bytes of its messages and the
// header.
TEST(NoCopyIntoCommand, TheBodyNeverPassesThroughTheReceiversReadsAndWrites) {
    constexpr std::uint64_t size = 256 << 20;
    const std::string base = "/dev/shm";
    if (!test::has_room_for(base, 2 * size + (1 << 20))) GTEST_SKIP() << base << " has no room for 512 MiB";
    test::ScratchDir dir(base);
    for (std::uint64_t offset : {std::uint64_t{0}, size / 2 + 12345, size - 65536})
        ASSERT_TRUE(test::write_at(dir.file("source"), offset, test::random_bytes(65536, 55)));
    const std::string trace = dir.file("trace");
    const std::uint16_t port = test::free_port();
    const test::Tool traced =
        test::traced(test::linux_tool(), trace,
                     {"-e",
                      "trace=open,openat,close,read,write,pread64,pwrite64,readv,writev,preadv,pwritev,"
                      "preadv2,pwritev2,recvfrom,sendto,recvmsg,sendmsg,recvmmsg,sendmmsg"});
    test::Running receiver =
        test::start(traced, arguments(Side::RECEIVER, Side::RECEIVER, port, into({"sh", "-c", "cat > got"})), dir.path);
    ASSERT_TRUE(test::wait_for_listener(receiver.pid, port));
    test::Running sender =
        test::start(test::linux_tool(), arguments(Side::SENDER, Side::RECEIVER, port, {"source"}), dir.path);
    test::Outcome sent = test::finish(sender, 600s);
    test::Outcome received = test::finish(receiver, 600s);
    EXPECT_EQ(sent.output, sent_in_full(size));
    EXPECT_EQ(received.output, received_in_full(size));
    EXPECT_EQ(received.status, 0);
    EXPECT_TRUE(test::same_contents(dir.file("source"), dir.file("got")));
    const std::uint64_t moved = test::bytes_read_and_written(test::read_bytes(trace));
    EXPECT_GT(moved, 0u) << "the trace holds no calls";
    EXPECT_LT(moved, 1024u) << "the body went through the receiver's own reads and writes";
}

// On a terminal the receiver shows the bytes and the rate, with the total
// when one was announced, and names the command in the words of its end.
struct TerminalCase {
    const char* name;
    std::vector<std::string> sending;
    const char* total;  // in the summary: " of ..." or nothing
};

const TerminalCase terminal_cases[] = {
    {"announced", {"source"}, "1.0 MiB"},
    {"unannounced", {"-", "cat", "source"}, nullptr},
};

void PrintTo(const TerminalCase& row, std::ostream* out) { *out << row.name; }

class ReceiverOnATerminal : public testing::TestWithParam<TerminalCase> {};

TEST_P(ReceiverOnATerminal, TheReceiverShowsItsBytesAndNamesTheCommand) {
    const TerminalCase& row = GetParam();
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), test::random_bytes(1 << 20, 56));
    test::Pair pair = start_into_command(Side::RECEIVER, test::linux_tool(), row.sending,
                                         {"sh", "-c", "cat > /dev/null; exit 2"}, dir.path, test::Errors::TERMINAL);
    ASSERT_TRUE(pair.listening);
    test::Outcome sender = test::finish(pair.sender, 60s);
    test::Outcome receiver = test::finish(pair.receiver, 60s);
    EXPECT_EQ(receiver.status, 2);
    EXPECT_EQ(sender.status, 104);
    const std::vector<std::string> notes = test::notes_in(receiver.errors);
    ASSERT_FALSE(notes.empty()) << testing::PrintToString(receiver.errors);
    EXPECT_EQ(notes.back(), "kalmirod: sh: exited with status 2");
    static const std::regex summary("1\\.0 MiB in [0-9]+\\.[0-9] s, [0-9.]+ [KMG]?i?B/s on average *\r\n");
    EXPECT_TRUE(std::regex_search(receiver.errors, summary)) << testing::PrintToString(receiver.errors);
    if (row.total == nullptr) {
        EXPECT_EQ(receiver.errors.find(" of "), std::string::npos) << "a total was shown";
    } else {
        EXPECT_NE(receiver.errors.find(std::string(" of ") + row.total), std::string::npos) << "no total was shown";
        EXPECT_NE(receiver.errors.find("%"), std::string::npos) << "no percentage was shown";
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ReceiverOnATerminal, testing::ValuesIn(terminal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
