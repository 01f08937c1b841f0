// How a transfer ends, black box: the sender's success waits for its
// receiver's close, and every wrong pairing or vanished peer ends in a
// failure at both ends, with real processes and sockets on loopback or
// between network namespaces the test makes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "builds.h"
#include "capture.h"
#include "files.h"
#include "hosts.h"
#include "messages.h"
#include "peer.h"
#include "proc.h"
#include "process.h"
#include "session.h"
#include "trace.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;
using test::Side;

bool is_windows(const test::Tool& tool) { return tool.name == "windows"; }

// A shell sees the low byte of a Windows code.
int status_of(const test::Tool& tool, int linux_code, int windows_code) {
    return is_windows(tool) ? windows_code & 0xFF : linux_code;
}

// The reset code as printed: ECONNRESET or WSAECONNRESET.
std::string reset_code(const test::Tool& tool) { return is_windows(tool) ? "0x2746" : "0x68"; }

// What a sender prints that finds its connection reset or its peer sending:
// TransmitFile() while the body goes out, recv() once it waits for the
// receiver's close. Which one depends only on how far it got.
bool is_reset_sender_output(const test::Tool& tool, const std::string& output) {
    return output == CONNECTED + transmit_failed(reset_code(tool)) ||
           output == CONNECTED + recv_failed(reset_code(tool));
}

// The sender's and the receiver's builds of one row.
struct BuildPair {
    std::string name;
    test::Tool sender, receiver;
};

void PrintTo(const BuildPair& pair, std::ostream* out) { *out << pair.name; }

const BuildPair BUILD_PAIRS[] = {
    {"linux_to_linux", test::linux_tool(), test::linux_tool()},
    {"windows_to_linux", test::windows_tool(), test::linux_tool()},
    {"linux_to_windows", test::linux_tool(), test::windows_tool()},
};

// A refused file is the case a script most needs to see: the receiver fails
// at once and resets, and the sender, whose 1 MB fit in the socket buffers
// long before, must not report success.
class Refusal : public testing::TestWithParam<std::tuple<BuildPair, Side>> {};

TEST_P(Refusal, TheSenderFailsWhenTheReceiverRefusesTheFile) {
    const auto& [builds, listener] = GetParam();
    KALMIROD_REQUIRE_TOOL(builds.sender);
    KALMIROD_REQUIRE_TOOL(builds.receiver);
    const std::uint64_t size = 1000000;
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), test::random_bytes(size, 31));
    test::write_bytes(dir.file("taken"), "keep me");
    test::Pair pair =
        test::start_pair(listener, {builds.sender, "source", dir.path}, {builds.receiver, "taken", dir.path});
    ASSERT_TRUE(pair.listening);
    test::Outcome received = test::finish(pair.receiver, 60s);
    test::Outcome sent = test::finish(pair.sender, 60s);
    const std::string refused = is_windows(builds.receiver) ? "0x50" : "0x11";
    EXPECT_EQ(received.output, CONNECTED + expecting_line(size) + "CreateFile() failed ecode " + refused + "\r\n");
    EXPECT_EQ(received.status, status_of(builds.receiver, 17, 0x50));
    EXPECT_FALSE(sent.timed_out);
    EXPECT_TRUE(is_reset_sender_output(builds.sender, sent.output)) << testing::PrintToString(sent.output);
    EXPECT_EQ(sent.status, status_of(builds.sender, 104, 0x2746));
    EXPECT_EQ(test::read_bytes(dir.file("taken")), "keep me");
}

INSTANTIATE_TEST_SUITE_P(Builds, Refusal, test::named_rows_with_either_listener(BUILD_PAIRS),
                         test::name_and_listener_name<BuildPair>);

// The children of a process, from /proc, such as the tool under strace.
std::vector<pid_t> children_of(pid_t pid) {
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    for (pid_t child = 0; list >> child;) children.push_back(child);
    return children;
}

// Waits, at most `limit`, for the child of pid that runs `program` and
// returns it, or -1. strace starts short-lived children of its own first.
pid_t wait_for_child(pid_t pid, const std::string& program, std::chrono::milliseconds limit = 20s) {
    pid_t found = -1;
    test::wait_until(
        [&] {
            for (pid_t child : children_of(pid)) {
                std::string command_line = test::read_bytes("/proc/" + std::to_string(child) + "/cmdline");
                if (command_line.substr(0, command_line.find('\0')) == program) {
                    found = child;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

// strace writes its tracee's group stops into its log: the injected SIGSTOP
// is the only one, so once the log tells of it the receiver is held where the
// row says. A stop its state shows may be one of strace's own syscall stops.
bool wait_for_injected_stop(const std::string& log, std::chrono::milliseconds limit = 120s) {
    return test::wait_until(
        [&] { return test::read_bytes(log).find("--- stopped by SIGSTOP ---") != std::string::npos; }, limit);
}

// True while pid exists and has not ended (a zombie has).
bool is_running(pid_t pid) {
    std::string state = test::stat_field(pid, 3);
    return !state.empty() && state != "Z";
}

// The sender is past its last byte once its end of the connection has ended
// its stream: FIN_WAIT1 ("04") or FIN_WAIT2 ("05").
// The bound is generous: both ends run at idle priority, and on a machine
// busy with other tests they wait behind all of them.
bool wait_for_sender_end_of_stream(pid_t pid, std::uint16_t port, Side listener,
                                   std::chrono::milliseconds limit = 120s) {
    const test::ConnectionEnd end =
        listener == Side::RECEIVER ? test::ConnectionEnd::CLIENT : test::ConnectionEnd::SERVER;
    return test::wait_until(
        [&] {
            std::string state = test::connection_state(pid, port, end);
            return state == "04" || state == "05";
        },
        limit);
}

// A failing receiver resets by itself: with nothing left unread, a plain
// exit would end the connection with a close, which a sender takes for its
// confirmation. The peer sends only the length, for a name that is taken.
class FailingReceiver : public testing::TestWithParam<Side> {};

TEST_P(FailingReceiver, ResetsEvenWithNothingLeftUnread) {
    const Side listener = GetParam();
    test::ScratchDir dir;
    test::write_bytes(dir.file("taken"), "keep me");
    test::Session session = test::open_session(test::mode(Side::RECEIVER, listener), "taken", dir.path);
    ASSERT_TRUE(session.peer.valid());
    ASSERT_TRUE(test::send_all(session.peer, test::header(5)));
    EXPECT_TRUE(test::ends_in_reset(session.peer));

    test::Outcome outcome = test::finish(session.tool);
    EXPECT_EQ(outcome.output, CONNECTED + expecting_line(5) + "CreateFile() failed ecode 0x11\r\n");
    EXPECT_EQ(outcome.status, 17);
    EXPECT_EQ(test::read_bytes(dir.file("taken")), "keep me");
}

KALMIROD_WITH_EITHER_LISTENER(FailingReceiver);

// Where a receiver is interrupted, once its sender has sent its last byte:
// the system call on whose entry strace's signal injection stops it, from
// which call on, and what it has printed and kept by then.
struct InterruptRow {
    std::string name;
    std::string call;
    std::string from;  // strace's "when": the first call to stop at, and "+" for every one after
    bool body_read;
};

void PrintTo(const InterruptRow& row, std::ostream* out) { *out << row.name; }

const InterruptRow INTERRUPT_ROWS[] = {
    // Just after it created the file: its first call on it, the advice to
    // read ahead. An interrupt here must find the cut already in place.
    {"just_after_creating_the_file", "fadvise64", "1", false},
    // Reserving the announced length, before it reads any of the body.
    {"before_reading_the_body", "fallocate", "1", false},
    // Flushing the file once the whole body is written, before it closes the
    // file and the connection. The flush is the one call of its kind in a
    // run, where an unmapping, say, is also made by the start-up and by a
    // sanitizer's runtime, which would stop a listening receiver before it
    // listens.
    {"after_writing_the_body", "fdatasync", "1", true},
};

class InterruptedReceiver : public testing::TestWithParam<std::tuple<InterruptRow, Side>> {};

// The receiver is stopped where the row says, its interrupt handling already
// in place. Once the sender has ended its stream it is past its last byte,
// the rest of the body waiting in the buffers of both ends; only then is the
// receiver sent SIGTERM and continued. Its reset must fail the sender.
TEST_P(InterruptedReceiver, TheSenderFailsWhenTheReceiverIsTerminatedAfterItsLastByte) {
    const auto& [row, listener] = GetParam();
    if (!test::can_trace()) GTEST_SKIP() << "strace is not installed";
    // Small enough for the buffers of a connection whose receiver never read.
    const std::uint64_t size = 16384;
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), test::random_bytes(size, 32));
    const test::Tool stopping =
        test::traced(test::linux_tool(), dir.file("trace"),
                     {"-e", "trace=" + row.call, "-e", "inject=" + row.call + ":signal=SIGSTOP:when=" + row.from});
    const std::uint16_t port = test::free_port();
    test::Pair pair =
        test::start_pair(listener, {test::linux_tool(), "source", dir.path}, {stopping, "copy", dir.path}, port);
    ASSERT_TRUE(pair.listening);
    pid_t receiver = wait_for_child(pair.receiver.pid, test::linux_tool().path);
    ASSERT_NE(receiver, -1);
    ASSERT_TRUE(wait_for_injected_stop(dir.file("trace")));
    ASSERT_TRUE(wait_for_sender_end_of_stream(pair.sender.pid, port, listener));
    ASSERT_EQ(kill(receiver, SIGTERM), 0);
    // A continue that comes while strace still holds the injected stop is
    // lost to the stop that follows: it is repeated until the receiver
    // has ended.
    test::wait_until(
        [&] {
            if (!is_running(receiver)) return true;
            kill(receiver, SIGCONT);
            return false;
        },
        20s, 50ms);

    test::Outcome sent = test::finish(pair.sender, 60s);
    test::Outcome received = test::finish(pair.receiver, 60s);
    EXPECT_EQ(sent.output, CONNECTED + recv_failed("0x68"));
    EXPECT_EQ(sent.status, 104);
    EXPECT_EQ(received.output, CONNECTED + expecting_line(size));
    EXPECT_EQ(received.signal, SIGTERM);
    // Before the body the destination holds nothing and is removed; after
    // it, it holds all of it.
    EXPECT_EQ(test::exists(dir.file("copy")), row.body_read);
    if (row.body_read) {
        EXPECT_EQ(test::file_size(dir.file("copy")), size);
    }
}

INSTANTIATE_TEST_SUITE_P(Instants, InterruptedReceiver, test::named_rows_with_either_listener(INTERRUPT_ROWS),
                         test::name_and_listener_name<InterruptRow>);

// Both ends write into one pipe, so its bytes come in the order the two
// wrote them: the sender's completion line can only follow the receiver's,
// whose close is its confirmation. The sender listens, the receiver connects
// once a FIFO is opened and closed, after the sender listens.
TEST(Confirmation, TheSendersCompletionLineFollowsTheReceivers) {
    const std::uint64_t size = 64 << 20;
    test::ScratchDir dir;
    ASSERT_TRUE(test::write_at(dir.file("source"), size - 5, "last!"));
    ASSERT_EQ(mkfifo(dir.file("go").c_str(), 0600), 0);
    const std::uint16_t port = test::free_port();
    const std::string p = std::to_string(port);
    test::Running both = test::start_command(
        {"sh", "-c", "\"$0\" ss 127.0.0.1 \"$1\" source & cat go; \"$0\" cr 127.0.0.1 \"$1\" copy; wait",
         test::linux_tool().path, p},
        dir.path);
    ASSERT_TRUE(test::wait_for_listener(both.pid, port));
    { std::ofstream go(dir.file("go")); }
    test::Outcome outcome = test::finish(both, 120s);
    const std::string received = "Completed recieving the file, got all " + std::to_string(size) + " bytes\r\n";
    const std::string sent = "Completed sending the file, sent all " + std::to_string(size) + " bytes\r\n";
    std::size_t received_at = outcome.output.find(received), sent_at = outcome.output.find(sent);
    ASSERT_NE(received_at, std::string::npos) << testing::PrintToString(outcome.output);
    ASSERT_NE(sent_at, std::string::npos) << testing::PrintToString(outcome.output);
    EXPECT_LT(received_at, sent_at) << testing::PrintToString(outcome.output);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(test::same_contents(dir.file("source"), dir.file("copy")));
}

// Both ends told to send: each hears the other's header, resets and fails
// with the reset code; neither says it completed. 256 MiB keeps both blocked
// sending, with full buffers, when they find out.
struct TwoSendersRow {
    std::string name;
    test::Tool server, client;
    std::uint64_t size;
};

void PrintTo(const TwoSendersRow& row, std::ostream* out) { *out << row.name; }

class TwoSenders : public testing::TestWithParam<TwoSendersRow> {};

TEST_P(TwoSenders, BothFailWithTheResetCode) {
    const TwoSendersRow& row = GetParam();
    KALMIROD_REQUIRE_TOOL(row.server);
    KALMIROD_REQUIRE_TOOL(row.client);
    test::ScratchDir dir;
    ASSERT_TRUE(test::write_at(dir.file("source"), row.size - 7, "the end"));
    const std::string port = std::to_string(test::free_port());
    test::Running server = test::start(row.server, {"ss", "127.0.0.1", port, "source"}, dir.path);
    ASSERT_TRUE(test::wait_for_listener(server.pid, static_cast<std::uint16_t>(std::stoi(port))));
    test::Running client = test::start(row.client, {"cs", "127.0.0.1", port, "source"}, dir.path);
    test::Outcome client_outcome = test::finish(client, 60s);
    test::Outcome server_outcome = test::finish(server, 60s);
    EXPECT_FALSE(client_outcome.timed_out);
    EXPECT_FALSE(server_outcome.timed_out);
    EXPECT_TRUE(is_reset_sender_output(row.client, client_outcome.output))
        << testing::PrintToString(client_outcome.output);
    EXPECT_TRUE(is_reset_sender_output(row.server, server_outcome.output))
        << testing::PrintToString(server_outcome.output);
    EXPECT_EQ(client_outcome.status, status_of(row.client, 104, 0x2746));
    EXPECT_EQ(server_outcome.status, status_of(row.server, 104, 0x2746));
}

std::vector<TwoSendersRow> two_senders_rows() {
    const test::Tool linux = test::linux_tool(), windows = test::windows_tool();
    std::vector<TwoSendersRow> rows;
    for (auto [size_name, size] : {std::pair<std::string, std::uint64_t>{"1KB", 1000}, {"256MiB", 256u << 20}}) {
        rows.push_back({"linux_with_linux_" + size_name, linux, linux, size});
        rows.push_back({"linux_server_windows_client_" + size_name, linux, windows, size});
        rows.push_back({"windows_server_linux_client_" + size_name, windows, linux, size});
        rows.push_back({"windows_with_windows_" + size_name, windows, windows, size});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Pairings, TwoSenders, testing::ValuesIn(two_senders_rows()),
                         [](const auto& info) { return info.param.name; });

// Both ends told to send a command's output: neither stream has a length,
// and each end blocks in its splice once the buffers are full, so each must
// watch the other's direction while it waits, as a file sender does.
class TwoPipeSenders : public testing::TestWithParam<std::uint64_t> {};

TEST_P(TwoPipeSenders, BothFailWithTheResetCode) {
    test::ScratchDir dir;
    ASSERT_TRUE(test::write_at(dir.file("source"), GetParam() - 7, "the end"));
    const std::uint16_t port = test::free_port();
    const std::string p = std::to_string(port);
    test::Running server = test::start(test::linux_tool(), {"ss", "127.0.0.1", p, "-", "cat", "source"}, dir.path);
    ASSERT_TRUE(test::wait_for_listener(server.pid, port));
    test::Running client = test::start(test::linux_tool(), {"cs", "127.0.0.1", p, "-", "cat", "source"}, dir.path);
    test::Outcome client_outcome = test::finish(client, 60s);
    test::Outcome server_outcome = test::finish(server, 60s);
    EXPECT_FALSE(client_outcome.timed_out);
    EXPECT_FALSE(server_outcome.timed_out);
    EXPECT_TRUE(is_reset_sender_output(test::linux_tool(), client_outcome.output))
        << testing::PrintToString(client_outcome.output);
    EXPECT_TRUE(is_reset_sender_output(test::linux_tool(), server_outcome.output))
        << testing::PrintToString(server_outcome.output);
    EXPECT_EQ(client_outcome.status, 104);
    EXPECT_EQ(server_outcome.status, 104);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TwoPipeSenders, testing::Values(1000, 256u << 20), [](const auto& info) {
    return info.param == 1000 ? std::string("1KB") : std::string("256MiB");
});

}  // namespace
