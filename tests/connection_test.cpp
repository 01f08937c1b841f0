// Setting up the one connection, black box: the built tool against a test
// peer on loopback, comparing every byte the tool prints and its status.
#include <gtest/gtest.h>
#include <signal.h>

#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "builds.h"
#include "files.h"
#include "messages.h"
#include "peer.h"
#include "proc.h"
#include "process.h"
#include "session.h"
#include "terminal.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;
using test::Side;

struct StrangerRow {
    std::string peer;
    std::vector<std::string> strangers;
};

// The second row makes sure the address itself is compared, not merely
// "some loopback address".
const std::vector<StrangerRow> stranger_rows = {
    {"127.0.0.1", {"127.0.0.2", "127.0.0.3"}},
    {"127.0.0.2", {"127.0.0.1"}},
};

TEST(Connection, ServerTurnsAwayCallersFromOtherAddressesAndKeepsWaitingForItsPeer) {
    for (const StrangerRow& row : stranger_rows) {
        SCOPED_TRACE("peer " + row.peer);
        test::ScratchDir dir;
        std::uint16_t port = test::free_port();
        test::Running tool = test::start(test::linux_tool(), {"sr", row.peer, std::to_string(port), "f"}, dir.path);
        ASSERT_TRUE(test::wait_for_listener(tool.pid, port));

        std::string expected = CONNECTING;
        for (const std::string& stranger : row.strangers) {
            test::Socket caller = test::connect_tcp("127.0.0.1", port, stranger);
            ASSERT_TRUE(caller.valid()) << stranger;
            EXPECT_TRUE(test::sees_end_of_stream(caller)) << stranger;
            expected += NON_PEER;
        }
        test::Socket peer = test::connect_tcp("127.0.0.1", port, row.peer);
        ASSERT_TRUE(peer.valid());
        // The announced length said back shows the peer was taken; by then the
        // server lets nobody else in.
        ASSERT_TRUE(test::send_all(peer, test::header(3)));
        ASSERT_TRUE(test::wait_for_output(tool, expecting_line(3)));
        EXPECT_FALSE(test::connect_tcp("127.0.0.1", port, "", 0ms).valid());
        ASSERT_TRUE(test::send_all(peer, "abc"));

        test::Outcome outcome = test::finish(tool);
        EXPECT_EQ(outcome.output, expected + DONE + expecting_line(3) + completed_line(3));
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(test::read_bytes(dir.file("f")), "abc");
    }
}

// An end that cannot get its connection: a client whose peer is not
// listening, or a server on a port someone listens on. The tool asks for
// SO_REUSEADDR, and so does the test's listener; a port with a socket
// listening on it is still taken. The peer that is not listening is a port
// held bound without listening, which no other test's listener can take
// while the run goes on. Send modes open their source before connecting,
// so one exists in each run.
struct SetupFailure {
    std::string what;
    bool listens;  // the tool is the server, on the taken port; otherwise the client of a free one
    std::string output;
    int status;
};

void PrintTo(const SetupFailure& row, std::ostream* out) { *out << row.what; }

const std::vector<SetupFailure> setup_failures = {
    {"client whose peer is not listening fails at connect", false, CONNECTING + "connect() 0x6f\r\n", 111},
    {"server on a port someone listens on fails at bind", true, CONNECTING + "bind() 0x62\r\n", 98},
};

// Each end, named by what it does with the file, in each failure.
class ConnectionFailure : public testing::TestWithParam<std::tuple<Side, SetupFailure>> {};

TEST_P(ConnectionFailure, IsReportedAtItsCallAndLeavesNoFile) {
    const auto& [side, row] = GetParam();
    const std::string mode = test::mode(side, row.listens ? side : test::other(side));
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), "data");
    test::Socket occupant = row.listens ? test::listen_tcp("127.0.0.1", 0) : test::refusing_port();
    ASSERT_TRUE(occupant.valid());
    const std::uint16_t port = test::local_port(occupant);
    std::string file = side == Side::SENDER ? "source" : "f";
    test::Outcome outcome = test::run(test::linux_tool(), {mode, "127.0.0.1", std::to_string(port), file}, dir.path);
    EXPECT_EQ(outcome.output, row.output);
    EXPECT_EQ(outcome.status, row.status);
    EXPECT_FALSE(test::exists(dir.file("f")));
}

INSTANTIATE_TEST_SUITE_P(Sides, ConnectionFailure,
                         testing::Combine(testing::ValuesIn(test::SIDES), testing::ValuesIn(setup_failures)),
                         [](const testing::TestParamInfo<std::tuple<Side, SetupFailure>>& info) {
                             return test::words_as_name(
                                 (std::get<0>(info.param) == Side::RECEIVER ? "receiver " : "sender ") +
                                 std::get<1>(info.param).what);
                         });

// The receiver's end of stream is its sender's confirmation: it goes out
// only once the file is complete and closed, never while the body is still
// coming.
class Receiver : public testing::TestWithParam<Side> {};

TEST_P(Receiver, EndsItsStreamOnlyOnceItsFileIsComplete) {
    test::ScratchDir dir;
    test::Session session = test::open_session(test::mode(Side::RECEIVER, GetParam()), "f", dir.path);
    ASSERT_TRUE(session.peer.valid());
    ASSERT_TRUE(test::send_all(session.peer, test::header(2) + "h"));
    ASSERT_TRUE(test::wait_for_body(session.tool.pid, dir.file("f"), 1, 2));
    EXPECT_FALSE(test::sees_end_of_stream(session.peer, 0ms));
    ASSERT_TRUE(test::send_all(session.peer, "i"));
    EXPECT_TRUE(test::sees_end_of_stream(session.peer));
    EXPECT_EQ(test::read_bytes(dir.file("f")), "hi");

    test::Outcome outcome = test::finish(session.tool);
    EXPECT_EQ(outcome.output, CONNECTED + expecting_line(2) + completed_line(2));
    EXPECT_EQ(outcome.status, 0);
}

KALMIROD_WITH_EITHER_LISTENER(Receiver);

// A receiver sends nothing, so bytes from the peer mean it is a sender too:
// the sender resets the connection and fails with the reset code, whether it
// hears them while the body goes out (a body far larger than the socket
// buffers) or while it waits for its confirmation (a body that fits in them).
struct Body {
    std::string what;
    std::size_t size;
};

void PrintTo(const Body& body, std::ostream* out) { *out << body.what; }

const std::vector<Body> peer_sends_bodies = {{"1000 bytes", 1000}, {"8 MiB and 3 bytes", 8 * 1024 * 1024 + 3}};

class SenderWhosePeerSends : public testing::TestWithParam<std::tuple<Side, Body>> {};

TEST_P(SenderWhosePeerSends, FailsWithTheResetCode) {
    const auto& [listener, row] = GetParam();
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), test::random_bytes(row.size, 11));
    test::Session session = test::open_session(test::mode(Side::SENDER, listener), "source", dir.path);
    ASSERT_TRUE(session.peer.valid());
    ASSERT_TRUE(test::send_all(session.peer, std::string(1000, 'x')));

    EXPECT_TRUE(test::ends_in_reset(session.peer));

    test::Outcome outcome = test::finish(session.tool);
    EXPECT_TRUE(outcome.output == CONNECTED + "TransmitFile() 0x68\r\n" ||
                outcome.output == CONNECTED + "recv() 0x68\r\n")
        << testing::PrintToString(outcome.output);
    EXPECT_EQ(outcome.status, 104);
}

INSTANTIATE_TEST_SUITE_P(Bodies, SenderWhosePeerSends, test::with_either_listener(peer_sends_bodies),
                         test::listener_and_row_name<Body>);

// A peer that connects and resets before the server takes the connection
// has failed: the server fails too, with no file, and never waits on for
// another caller. Linux hands over the dead connection and its first read
// fails with the reset; Wine's accept refuses it with WSAENOTCONN. The
// server is stopped while the peer comes and goes, so that the reset is in
// before it can accept.
struct EarlyReset {
    std::string output;
    int status;
};

EarlyReset after_an_early_reset(const test::Tool& build) {
    if (build.name == "windows") return {CONNECTING + accept_failed("0x2749"), 0x49};
    return {CONNECTED + recv_failed("0x68"), 104};
}

class ServerWhosePeerResetsFirst : public testing::TestWithParam<test::Tool> {};

TEST_P(ServerWhosePeerResetsFirst, FailsWithNoFile) {
    const test::Tool& build = GetParam();
    KALMIROD_REQUIRE_TOOL(build);
    test::ScratchDir dir;
    std::uint16_t port = test::free_port();
    test::Running tool = test::start(build, {"sr", "127.0.0.1", std::to_string(port), "copy"}, dir.path);
    ASSERT_TRUE(test::wait_for_listener(tool.pid, port));
    ASSERT_EQ(kill(tool.pid, SIGSTOP), 0);
    test::Socket peer = test::connect_tcp("127.0.0.1", port);
    ASSERT_TRUE(peer.valid());
    // Over loopback the reset is in the listener's queue once this returns.
    test::reset(peer);
    ASSERT_EQ(kill(tool.pid, SIGCONT), 0);
    test::Outcome outcome = test::finish(tool, 60s);
    const EarlyReset expected = after_an_early_reset(build);
    EXPECT_EQ(outcome.output, expected.output);
    EXPECT_EQ(outcome.status, expected.status);
    EXPECT_FALSE(test::exists(dir.file("copy")));
}

KALMIROD_ON_BOTH_BUILDS(ServerWhosePeerResetsFirst);

// Port 0: the system picks the port, and the server says which on its
// terminal.
class AnyPort : public testing::TestWithParam<test::Tool> {};

TEST_P(AnyPort, AServerOnPortZeroSaysItsPortAndThePeerGetsThrough) {
    const test::Tool& build = GetParam();
    KALMIROD_REQUIRE_TOOL(build);
    test::ScratchDir dir;
    test::Running tool =
        test::start(build, {"sr", "127.0.0.1", "0", "copy"}, dir.path, test::Output::CAPTURED, test::Errors::TERMINAL);
    ASSERT_TRUE(test::wait_for_errors(tool, " for 127.0.0.1\r\n", 60s));
    const std::string errors = test::without_console_escapes(tool.errors);
    std::smatch said;
    ASSERT_TRUE(
        std::regex_search(errors, said, std::regex("kalmirod: waiting on port ([0-9]+) for 127\\.0\\.0\\.1\r\n")))
        << testing::PrintToString(errors);
    int port = std::stoi(said[1]);
    ASSERT_GT(port, 0);
    test::Socket peer = test::connect_tcp("127.0.0.1", static_cast<std::uint16_t>(port));
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(test::send_all(peer, test::header(3) + "abc"));
    test::Outcome outcome = test::finish(tool, 60s);
    EXPECT_EQ(outcome.output, received_in_full(3));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(test::read_bytes(dir.file("copy")), "abc");
}

KALMIROD_ON_BOTH_BUILDS(AnyPort);

}  // namespace
