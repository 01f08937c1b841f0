// A transfer between separate network stacks, black box: three network
// namespaces on one bridge, a transfer between two of them in either role,
// and the third turned away; a slow line, where the sender's closing rate is
// the line's and its rate controller sets a cap.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "files.h"
#include "hosts.h"
#include "messages.h"
#include "proc.h"
#include "process.h"
#include "session.h"
#include "trace.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;
using test::Side;

TEST(SeparateHosts, TransfersInBothRolesAndAThirdHostIsTurnedAway) {
    if (!test::is_root()) GTEST_SKIP() << "network namespaces need root";
    test::ThreeHosts hosts;
    ASSERT_TRUE(hosts.ready) << "could not build the namespaces";
    test::ScratchDir dir;
    const std::string contents = test::random_bytes(3 << 20, 11);
    test::write_bytes(dir.file("source"), contents);
    const std::string tool = test::linux_tool().path;
    struct Row {
        const char* what;
        int receiver;  // host 1 or 2; the sender is the other one
        Side listener;
    };
    const Row rows[] = {{"host 1 receives as server", 1, Side::RECEIVER}, {"host 2 sends as server", 1, Side::SENDER}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const bool receiver_listens = row.listener == Side::RECEIVER;
        int sender = 3 - row.receiver;
        int server = receiver_listens ? row.receiver : sender;
        std::uint16_t port = test::free_port();
        std::string dest = dir.file("received-" + std::to_string(port));
        std::vector<std::string> receive = {tool, test::mode(Side::RECEIVER, row.listener), test::host_address(sender),
                                            std::to_string(port), dest};
        std::vector<std::string> send = {tool, test::mode(Side::SENDER, row.listener), test::host_address(row.receiver),
                                         std::to_string(port), dir.file("source")};
        test::Running server_run = test::start_command(hosts.in(server, receiver_listens ? receive : send));
        ASSERT_TRUE(test::wait_for_listener(server_run.pid, port));

        // Host 3 calls and stays until the server hangs up on it.
        std::string knock = "exec 3<>/dev/tcp/" + test::host_address(server) + "/" + std::to_string(port) +
                            " || exit 9; read -t 10 -u 3 line; echo \"read $?\"";
        test::Outcome stranger = test::run_command(hosts.in(3, {"bash", "-c", knock}));
        EXPECT_EQ(stranger.output, "read 1\n") << "host 3 was not hung up on";
        ASSERT_TRUE(test::wait_for_output(server_run, NON_PEER));

        test::Running client_run = test::start_command(hosts.in(3 - server, receiver_listens ? send : receive));
        test::Outcome client = test::finish(client_run);
        test::Outcome served = test::finish(server_run);
        const test::Outcome& got = receiver_listens ? served : client;
        const test::Outcome& sent = receiver_listens ? client : served;
        const std::string turned_away = CONNECTING + NON_PEER + DONE;
        EXPECT_EQ(got.output, (receiver_listens ? turned_away : CONNECTED) + expecting_line(contents.size()) +
                                  completed_line(contents.size()));
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(sent.output, (receiver_listens ? CONNECTED : turned_away) + sent_line(contents.size()));
        EXPECT_EQ(sent.status, 0);
        EXPECT_TRUE(test::same_bytes(test::read_bytes(dest), contents));
    }
}

// The seconds and the average rate, in MiB/s, of the summary that closes
// the progress display on `errors`; -1 for both when there is none.
struct Summary {
    double seconds = -1, rate = -1;
};

Summary summary_in(const std::string& errors) {
    static const std::regex line("1\\.0 MiB in ([0-9]+\\.[0-9]) s, ([0-9.]+) (B|KiB|MiB|GiB)/s on average");
    std::smatch m;
    Summary summary;
    if (!std::regex_search(errors, m, line)) return summary;
    const double scale = m[3] == "B" ? 1.0 / (1 << 20) : m[3] == "KiB" ? 1.0 / 1024 : m[3] == "MiB" ? 1 : 1024;
    summary.seconds = std::stod(m[1]);
    summary.rate = std::stod(m[2]) * scale;
    return summary;
}

// Host 3's line, where the sender is, held to 8 Mbit/s with up to 400 ms of
// queue before it.
bool hold_the_senders_line(const test::ThreeHosts& hosts) {
    return test::run_command(hosts.in(3, {"tc", "qdisc", "add", "dev", "eth0", "root", "tbf", "rate", "8mbit", "burst",
                                          "32kb", "latency", "400ms"}))
               .status == 0;
}

// Three hosts, the sender's line held.
class SlowLine : public testing::Test {
protected:
    void SetUp() override {
        if (!test::is_root()) GTEST_SKIP() << "network namespaces need root";
        ASSERT_TRUE(hosts.ready) << "could not build the namespaces";
        ASSERT_TRUE(hold_the_senders_line(hosts)) << "could not hold host 3's line";
    }

    test::ThreeHosts hosts;
    test::ScratchDir dir;
};

struct Ends {
    test::Outcome sent, got;
};

// The file `source` in `dir` from host 3 to host 2 into `copy`, the sender
// started as `sending` (the tool, or the tool under strace), both ends on a
// terminal.
Ends transfer_from_host_3(const test::ThreeHosts& hosts, const test::ScratchDir& dir, const test::Tool& sending) {
    const std::uint16_t port = test::free_port();
    test::Running receiver = test::start_command(
        hosts.in(2, {test::linux_tool().path, "sr", test::host_address(3), std::to_string(port), dir.file("copy")}),
        dir.path, test::Output::CAPTURED, test::Errors::TERMINAL);
    EXPECT_TRUE(test::wait_for_listener(receiver.pid, port));
    std::vector<std::string> argv = sending.launcher;
    argv.insert(argv.end(), {sending.path, "cs", test::host_address(2), std::to_string(port), dir.file("source")});
    test::Running sender =
        test::start_command(hosts.in(3, argv), dir.path, test::Output::CAPTURED, test::Errors::TERMINAL);
    test::Outcome sent = test::finish(sender, 60s);
    return {sent, test::finish(receiver, 60s)};
}

// 1 MiB through a line held to 8 Mbit/s, a little under 1 MiB/s: the socket
// takes the whole file at once, but the sender's summary is that of the file
// reaching the receiver, which then closes. Its time spans the receiver's,
// which starts later and ends before the close, and its rate is the line's.
TEST_F(SlowLine, TheSendersClosingRateIsTheLines) {
    const std::uint64_t size = 1 << 20;
    test::write_bytes(dir.file("source"), test::random_bytes(size, 12));
    Ends ends = transfer_from_host_3(hosts, dir, test::linux_tool());
    ASSERT_EQ(ends.sent.output, sent_in_full(size));
    ASSERT_EQ(ends.got.output, received_in_full(size));
    Summary sender_said = summary_in(ends.sent.errors), receiver_said = summary_in(ends.got.errors);
    ASSERT_GE(sender_said.seconds, 0) << testing::PrintToString(ends.sent.errors);
    ASSERT_GE(receiver_said.seconds, 0) << testing::PrintToString(ends.got.errors);
    // Each is rounded to a tenth.
    EXPECT_GE(sender_said.seconds, receiver_said.seconds - 0.1);
    EXPECT_LE(sender_said.rate, 1.5) << testing::PrintToString(ends.sent.errors);
}

// A line held to 8 Mbit/s with a queue of up to 400 ms before it: the
// queue the sender's start builds there brings a cap down, and what the
// socket had queued before then drains at it. The sender's waits for room
// wake meanwhile (a poll that times out, at 50 ms), so that its controller
// still looks at the path, and the file arrives whole.
TEST_F(SlowLine, UnderACapTheSendersWaitsWake) {
    if (!test::can_trace()) GTEST_SKIP() << "strace is not installed";
    const std::uint64_t size = 3 << 20;
    test::write_bytes(dir.file("source"), test::random_bytes(size, 13));
    Ends ends =
        transfer_from_host_3(hosts, dir, test::traced(test::linux_tool(), dir.file("trace"), {"-e", "trace=poll"}));
    ASSERT_EQ(ends.sent.output, sent_in_full(size));
    ASSERT_EQ(ends.got.output, received_in_full(size));
    EXPECT_TRUE(test::same_contents(dir.file("source"), dir.file("copy")));
    int woke = 0;
    for (const std::string& line : test::traced_calls(test::read_bytes(dir.file("trace"))))
        if (line.find(", 50) = 0 (Timeout)") != std::string::npos) ++woke;
    EXPECT_GT(woke, 0) << "the sender never woke while it waited under a cap";
}

}  // namespace
