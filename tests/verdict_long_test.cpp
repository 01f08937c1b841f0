// How a transfer ends when nothing more comes from the other end, black box:
// two receivers, a header cut short, a peer whose path vanishes and a
// receiver paused for minutes, idle or with its window shut. Each takes a
// minute or more, as the bounds under test do.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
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
#include "wait.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;

// For the times the tests record, never for a wait.
using Clock = std::chrono::steady_clock;

// Both ends told to receive: neither sends a header, and each gives up a
// minute after the connection with the timeout code, before any file exists.
// The first to give up resets the connection, so the other may instead find
// that reset in the same instant: it fails with the reset code then.
TEST(TwoReceivers, BothFailWithTheTimeoutCodeWithinTheHeaderBound) {
    test::ScratchDir dir;
    const std::uint16_t port = test::free_port();
    test::Running server = test::start(test::linux_tool(), {"sr", "127.0.0.1", std::to_string(port), "a"}, dir.path);
    ASSERT_TRUE(test::wait_for_listener(server.pid, port));
    test::Running client = test::start(test::linux_tool(), {"cr", "127.0.0.1", std::to_string(port), "b"}, dir.path);
    test::Outcome client_outcome = test::finish(client, 120s);
    test::Outcome server_outcome = test::finish(server, 120s);
    const std::string timed_out = CONNECTED + recv_failed("0x6e"), reset = CONNECTED + recv_failed("0x68");
    int timeouts = 0;
    for (const test::Outcome* outcome : {&client_outcome, &server_outcome}) {
        EXPECT_FALSE(outcome->timed_out);
        EXPECT_TRUE(outcome->output == timed_out || outcome->output == reset)
            << testing::PrintToString(outcome->output);
        EXPECT_EQ(outcome->status, outcome->output == reset ? 104 : 110);
        if (outcome->output == timed_out) ++timeouts;
    }
    EXPECT_GE(timeouts, 1);
    EXPECT_FALSE(test::exists(dir.file("a")));
    EXPECT_FALSE(test::exists(dir.file("b")));
}

// A peer that sends half of the 8-byte length and then nothing, its
// connection held open: the minute for the header holds for all 8 bytes,
// so the receiver fails with the timeout code, resets the connection and
// leaves no file.
class HalfAHeader : public testing::TestWithParam<test::Tool> {};

TEST_P(HalfAHeader, ThenSilenceFailsWithTheTimeoutCodeWithinTheHeaderBound) {
    const test::Tool& tool = GetParam();
    KALMIROD_REQUIRE_TOOL(tool);
    const bool on_linux = tool.name == "linux";
    test::ScratchDir dir;
    test::Session session = test::open_session("cr", "copy", dir.path, tool);
    ASSERT_TRUE(session.peer.valid());
    ASSERT_TRUE(test::send_all(session.peer, test::header(5).substr(0, 4)));
    test::Outcome outcome = test::finish(session.tool, 150s);
    EXPECT_FALSE(outcome.timed_out) << "the receiver waited past the header bound";
    EXPECT_EQ(outcome.output, CONNECTED + recv_failed(on_linux ? "0x6e" : "0x274c"));
    // Wine hands on the low byte of WSAETIMEDOUT, 10060.
    EXPECT_EQ(outcome.status, on_linux ? 110 : 10060 % 256);
    EXPECT_TRUE(test::ends_in_reset(session.peer, 10s));
    EXPECT_FALSE(test::exists(dir.file("copy")));
}

KALMIROD_ON_BOTH_BUILDS(HalfAHeader);

// How a path vanishes: the commands, run with the hub's name, after which
// nothing, not even a reset, gets through between the two hosts.
struct VanishingPath {
    const char* what;
    std::vector<std::vector<std::string>> (*cut)(const std::string& hub);
};

void PrintTo(const VanishingPath& row, std::ostream* out) { *out << row.what; }

const VanishingPath vanishing_paths[] = {
    {"sender port leaves the bridge",
     [](const std::string& hub) {
         return std::vector<std::vector<std::string>>{{"ip", "-n", hub, "link", "set", "to3", "nomaster"}};
     }},
    {"bridge drops every frame",
     [](const std::string& hub) {
         return std::vector<std::vector<std::string>>{
             {"ip", "netns", "exec", hub, "nft", "add", "table", "bridge", "cut"},
             {"ip", "netns", "exec", hub, "nft", "add", "chain", "bridge", "cut", "forward",
              "{ type filter hook forward priority 0; policy drop; }"}};
     }},
};

class VanishedPeer : public testing::TestWithParam<VanishingPath> {};

// The sender's host and the receiver's on one bridge, the link to the
// receiver held to 8 Mbit/s so that the transfer is still going when the
// path vanishes. Keep-alive must end the receiver with the timeout code, its
// file cut to a prefix of the source; the bound on unacknowledged bytes must
// end the sender, its body still going out, within the same bound.
TEST_P(VanishedPeer, BothEndsFailWithTheTimeoutCodeAndTheReceiverKeepsAPrefix) {
    if (!test::is_root()) GTEST_SKIP() << "network namespaces need root";
    test::ThreeHosts hosts;
    ASSERT_TRUE(hosts.ready);
    const std::string& hub = hosts.names[0];
    ASSERT_EQ(test::run_command({"ip", "netns", "exec", hub, "tc", "qdisc", "add", "dev", "to2", "root", "tbf", "rate",
                                 "8mbit", "burst", "32kb", "latency", "400ms"})
                  .status,
              0);
    const std::uint64_t size = 64 << 20;
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), test::random_bytes(size, 33));
    const std::string port = std::to_string(test::free_port());
    const std::string binary = test::linux_tool().path;
    test::Running receiver =
        test::start_command(hosts.in(2, {binary, "sr", test::host_address(3), port, dir.file("copy")}), dir.path);
    ASSERT_TRUE(test::wait_for_listener(receiver.pid, static_cast<std::uint16_t>(std::stoi(port))));
    test::Running sender =
        test::start_command(hosts.in(3, {binary, "cs", test::host_address(2), port, dir.file("source")}), dir.path);
    ASSERT_TRUE(test::wait_for_body(receiver.pid, dir.file("copy"), 1 << 20, static_cast<std::int64_t>(size), 60s));
    for (const std::vector<std::string>& step : GetParam().cut(hub)) ASSERT_EQ(test::run_command(step).status, 0);
    const auto cut_at = Clock::now();

    test::Outcome received = test::finish(receiver, 240s);
    RecordProperty("receiver_seconds", std::to_string((Clock::now() - cut_at) / 1s));
    test::Outcome sent = test::finish(sender, 240s);
    RecordProperty("sender_seconds", std::to_string((Clock::now() - cut_at) / 1s));
    EXPECT_FALSE(received.timed_out);
    EXPECT_EQ(received.output, CONNECTED + expecting_line(size) + recv_failed("0x6e"));
    EXPECT_EQ(received.status, 110);
    std::uint64_t kept = test::file_size(dir.file("copy"));
    EXPECT_GE(kept, 1u << 20);
    EXPECT_LT(kept, size);
    EXPECT_TRUE(test::same_prefix(dir.file("source"), dir.file("copy"), kept));
    // The sender's system gives the timeout code, or, when its retransmissions
    // found no neighbour to go to by then, the host's unreachability: both
    // are seen, from one run to the next.
    EXPECT_FALSE(sent.timed_out) << "the sender outlived the bound on unacknowledged bytes";
    const std::string timed_out = CONNECTED + transmit_failed("0x6e"),
                      unreachable = CONNECTED + transmit_failed("0x71");
    EXPECT_TRUE(sent.output == timed_out || sent.output == unreachable) << testing::PrintToString(sent.output);
    EXPECT_EQ(sent.status, sent.output == unreachable ? 113 : 110);
}

INSTANTIATE_TEST_SUITE_P(Paths, VanishedPeer, testing::ValuesIn(vanishing_paths), test::row_name<VanishingPath>);

// A pipe sender whose command has gone quiet, its path to the receiver cut
// by taking its port off the bridge: with nothing left to send, it still
// watches the connection, and keep-alive gives the receiver up within its
// bound. The sender then ends with the timeout code, its command ended and
// reaped (the test takes in every orphan while it runs, so a command left
// behind would be its child), and the receiver fails the same way, keeping
// what arrived.
class CutPathQuietCommand : public testing::TestWithParam<test::Side> {};

TEST_P(CutPathQuietCommand, TheSenderEndsWithTheTimeoutCodeAndLeavesNoCommand) {
    if (!test::is_root()) GTEST_SKIP() << "network namespaces need root";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const test::Side listener = GetParam();
    test::ThreeHosts hosts;
    ASSERT_TRUE(hosts.ready);
    test::ScratchDir dir;
    const std::uint16_t port = test::free_port();
    const std::string binary = test::linux_tool().path;
    const std::vector<std::string> receiving = {binary, test::mode(test::Side::RECEIVER, listener),
                                                test::host_address(3), std::to_string(port), dir.file("copy")};
    const std::vector<std::string> sending = {
        binary, test::mode(test::Side::SENDER, listener), test::host_address(2), std::to_string(port), "-", "sh",
        "-c",   "echo $$ > pid; echo hi; exec sleep 600"};
    test::Running receiver, sender;
    test::Running& server = listener == test::Side::RECEIVER ? receiver : sender;
    test::Running& client = listener == test::Side::RECEIVER ? sender : receiver;
    const auto& server_argv = listener == test::Side::RECEIVER ? receiving : sending;
    const auto& client_argv = listener == test::Side::RECEIVER ? sending : receiving;
    const int server_host = listener == test::Side::RECEIVER ? 2 : 3, client_host = 5 - server_host;
    server = test::start_command(hosts.in(server_host, server_argv), dir.path);
    ASSERT_TRUE(test::wait_for_listener(server.pid, port));
    client = test::start_command(hosts.in(client_host, client_argv), dir.path);
    ASSERT_TRUE(test::wait_for_body(receiver.pid, dir.file("copy"), 3, 4, 60s));
    const pid_t command = std::stoi("0" + test::read_bytes(dir.file("pid")));
    ASSERT_GT(command, 0);
    ASSERT_EQ(test::run_command({"ip", "-n", hosts.names[0], "link", "set", "to3", "nomaster"}).status, 0);

    test::Outcome sent = test::finish(sender, 240s);
    test::Outcome received = test::finish(receiver, 240s);
    EXPECT_FALSE(sent.timed_out);
    EXPECT_EQ(sent.output, CONNECTED + transmit_failed("0x6e"));
    EXPECT_EQ(sent.status, 110);
    const pid_t found = waitpid(command, nullptr, WNOHANG);
    const int error = errno;
    EXPECT_EQ(found, -1) << (found == 0 ? "the command outlived the sender" : "the sender did not reap the command");
    EXPECT_EQ(error, ECHILD);
    if (found == 0 && kill(command, SIGKILL) == 0) waitpid(command, nullptr, 0);
    EXPECT_FALSE(received.timed_out);
    EXPECT_EQ(received.output, CONNECTED + UNKNOWN_SIZE + recv_failed("0x6e"));
    EXPECT_EQ(received.status, 110);
    EXPECT_EQ(test::read_bytes(dir.file("copy")), "hi\n");
}

INSTANTIATE_TEST_SUITE_P(Roles, CutPathQuietCommand, testing::ValuesIn(test::SIDES), [](const auto& info) {
    return std::string(info.param == test::Side::RECEIVER ? "receiver_listens" : "sender_listens");
});

// The segments the end on `from_port` sent after its FIN, in a capture of
// one connection: with nothing left to send, they are keep-alive probes.
int segments_after_fin(const std::vector<test::Segment>& segments, std::uint16_t from_port) {
    int after = -1;
    for (const test::Segment& segment : segments) {
        if (segment.source_port != from_port) continue;
        if (after >= 0) ++after;
        else if ((segment.flags & test::FIN) != 0) after = 0;
    }
    return after < 0 ? 0 : after;
}

// A receiver stopped (Ctrl+Z) still answers keep-alive through its kernel:
// the sender, done with its body, probes it and must wait for it as long as
// it takes. An answered probe puts the next one off by the whole idle time,
// a minute: four segments after the sender's end of stream are three minutes
// of pause, past the two after which a silent peer is given up. Then the
// receiver is continued and the transfer completes, identical.
TEST(PausedReceiver, APauseLongerThanTheKeepAliveBoundStillCompletes) {
    if (!test::is_root()) GTEST_SKIP() << "capturing packets needs root";
    // Small enough for the buffers of a connection whose receiver never read:
    // the sender has nothing left to send and probes.
    const std::uint64_t size = 60000;
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), test::random_bytes(size, 34));
    const std::uint16_t port = test::free_port();
    test::Capture capture = test::start_capture(dir.file("capture.pcap"), port);
    ASSERT_TRUE(capture.listening) << capture.tcpdump.output;
    test::StoppedReceiver paused = test::start_with_receiver_stopped(test::linux_tool(), dir.path, port);
    ASSERT_EQ(paused.failed_step, "");

    int probes = 0;
    test::wait_until(
        [&] {
            int connections = 0;
            std::vector<test::Segment> segments =
                test::connection_to(test::read_capture(capture.path), port, &connections);
            for (const test::Segment& segment : segments)
                if (segment.destination_port == port && (segment.flags & test::SYN) != 0) {
                    probes = segments_after_fin(segments, segment.source_port);
                    break;
                }
            return probes >= 4;
        },
        400s, 500ms);
    ASSERT_GE(probes, 4) << "the sender sent too few keep-alive probes";
    ASSERT_EQ(kill(paused.receiver.pid, SIGCONT), 0);

    test::Ends ends;
    ends.receiver = test::finish(paused.receiver, 60s);
    ends.sender = test::finish(paused.sender, 60s);
    test::stop_capture(capture);
    EXPECT_TRUE(test::completed_whole(ends, size, dir.file("source"), dir.file("copy")));
}

// ss(8) on the client end of the connections to `port`.
std::vector<std::string> ss_of_client_end(std::uint16_t port) {
    std::string peer_port = ":";
    peer_port += std::to_string(port);
    return {"ss", "-tinoH", "state", "established", "dport", "=", peer_port};
}

// The backoff of the window probes that a sender sends, as the `ss` command
// given reports it: each probe of a shut window doubles the wait for the
// next, from the retransmission timeout up to 2 minutes. -1 while no such
// connection is there or its window is open.
int window_probe_backoff(const std::vector<std::string>& ss) {
    test::Outcome report = test::run_command(ss);
    if (report.output.find("timer:(persist,") == std::string::npos) return -1;
    std::size_t at = report.output.find(" backoff:");
    return at == std::string::npos ? 0 : std::stoi(report.output.substr(at + 9));
}

// Waits until the window probes of the sender `pid` reach `backoff`, or it
// has ended; the backoff last seen.
int wait_for_window_probes(pid_t pid, const std::vector<std::string>& ss, int backoff) {
    int seen = -1;
    test::wait_until(
        [&] {
            std::string state = test::stat_field(pid, 3);
            if (state.empty() || state == "Z") return true;
            seen = window_probe_backoff(ss);
            return seen >= backoff;
        },
        480s, 500ms);
    return seen;
}

// A receiver stopped (Ctrl+Z) before it takes the connection: the body
// fills its buffer, its window shuts, and the sender probes the window, the
// probes answered by the receiver's kernel. The bound on unacknowledged
// bytes must not count them: on loopback's 200 ms timeout, the eleventh
// probe goes out about 5 minutes after the window shut, well past the 2
// minutes of the bound. Then the receiver is continued, and the transfer
// completes, identical.
TEST(PausedReceiver, APauseWithItsWindowShutStillCompletes) {
    const std::uint64_t size = 64 << 20;
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), test::random_bytes(size, 35));
    const std::uint16_t port = test::free_port();
    test::StoppedReceiver paused = test::start_with_receiver_stopped(test::linux_tool(), dir.path, port);
    ASSERT_EQ(paused.failed_step, "");

    constexpr int PROBES = 11;
    int backoff = wait_for_window_probes(paused.sender.pid, ss_of_client_end(port), PROBES);
    RecordProperty("window_probes", std::to_string(backoff));
    ASSERT_GE(backoff, PROBES) << "the sender probed the shut window too few times";
    ASSERT_EQ(kill(paused.receiver.pid, SIGCONT), 0);

    test::Ends ends;
    ends.receiver = test::finish(paused.receiver, 120s);
    ends.sender = test::finish(paused.sender, 120s);
    EXPECT_TRUE(test::completed_whole(ends, size, dir.file("source"), dir.file("copy")));
}

// The same pause between two hosts, and then the path vanishes: the probes
// of the shut window go unanswered, and the sender, which keeps a shut
// window only while its probes are answered, gives up with the timeout
// code. Seven probes are some 25 s of the window shut, past the 10 s after
// which the sender has stopped counting the shut window against its bound.
TEST(PausedReceiver, AShutWindowWhosePathVanishesIsGivenUp) {
    if (!test::is_root()) GTEST_SKIP() << "network namespaces need root";
    test::ThreeHosts hosts;
    ASSERT_TRUE(hosts.ready);
    const std::uint64_t size = 64 << 20;
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), test::random_bytes(size, 38));
    const std::uint16_t port = test::free_port();
    const std::string binary = test::linux_tool().path;
    test::Running receiver = test::start_command(
        hosts.in(2, {binary, "sr", test::host_address(3), std::to_string(port), dir.file("copy")}), dir.path);
    ASSERT_TRUE(test::wait_for_listener(receiver.pid, port));
    ASSERT_EQ(kill(receiver.pid, SIGSTOP), 0);
    ASSERT_TRUE(test::wait_for_state(receiver.pid, 'T'));
    test::Running sender = test::start_command(
        hosts.in(3, {binary, "cs", test::host_address(2), std::to_string(port), dir.file("source")}), dir.path);
    ASSERT_GE(wait_for_window_probes(sender.pid, hosts.in(3, ss_of_client_end(port)), 7), 7);
    ASSERT_EQ(test::run_command({"ip", "-n", hosts.names[0], "link", "set", "to3", "nomaster"}).status, 0);
    const auto cut_at = Clock::now();

    test::Outcome sent = test::finish(sender, 300s);
    RecordProperty("sender_seconds", std::to_string((Clock::now() - cut_at) / 1s));
    EXPECT_FALSE(sent.timed_out) << "the sender kept a shut window whose probes nobody answered";
    EXPECT_EQ(sent.output, CONNECTED + transmit_failed("0x6e"));
    EXPECT_EQ(sent.status, 110);
    kill(receiver.pid, SIGCONT);
}

}  // namespace
