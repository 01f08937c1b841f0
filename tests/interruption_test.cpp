// A receiver disturbed from outside, black box: stopped and continued inside
// the header, cut off by a reset inside it, and ended by an interrupt, before
// and during the body. Whatever happens, the status tells it and the file
// holds only bytes that arrived.
#include <gtest/gtest.h>

#include <signal.h>

#include <ostream>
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

namespace {

using namespace std::chrono_literals;
using namespace test::printed;
using test::Side;

// The tool receiving into `dir`/f from the test, once it has said that it is
// connected; `peer` stays invalid when it never does.
test::Session connected_receiver(Side listener, const test::ScratchDir& dir) {
    test::Session session = test::open_session(test::mode(Side::RECEIVER, listener), "f", dir.path);
    if (session.peer.valid() && !test::wait_for_output(session.tool, CONNECTED)) session.peer = test::Socket();
    return session;
}

// Ctrl+Z and fg while the first half of the header has arrived: the stop cuts
// the waiting receive short, and the run must still take the whole header.
class Stopped : public testing::TestWithParam<Side> {};

TEST_P(Stopped, AReceiverStoppedAndContinuedInsideTheHeaderCompletesTheTransfer) {
    const Side listener = GetParam();
    test::ScratchDir dir;
    test::Session session = connected_receiver(listener, dir);
    ASSERT_TRUE(session.peer.valid()) << session.tool.output;
    const std::string stream = test::header(5) + "hello";
    ASSERT_TRUE(test::send_all(session.peer, stream.substr(0, 4)));
    // The first half is in the receive that waits for all 8 before the
    // stop cuts that receive short.
    ASSERT_TRUE(test::wait_until_read(session.peer));
    ASSERT_EQ(kill(session.tool.pid, SIGSTOP), 0);
    ASSERT_TRUE(test::wait_for_state(session.tool.pid, 'T'));
    ASSERT_EQ(kill(session.tool.pid, SIGCONT), 0);
    ASSERT_TRUE(test::send_all(session.peer, stream.substr(4)));

    test::Outcome outcome = test::finish(session.tool);
    EXPECT_EQ(outcome.output, CONNECTED + expecting_line(5) + completed_line(5));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(test::read_bytes(dir.file("f")), "hello");
}

KALMIROD_WITH_EITHER_LISTENER(Stopped);

// Three header bytes, then a reset: the receive fails with the reset's code,
// not as a stream that merely ended.
class HeaderCut : public testing::TestWithParam<Side> {};

TEST_P(HeaderCut, AResetInsideTheHeaderIsReportedWithItsCode) {
    const Side listener = GetParam();
    test::ScratchDir dir;
    test::Session session = connected_receiver(listener, dir);
    ASSERT_TRUE(session.peer.valid()) << session.tool.output;
    ASSERT_TRUE(test::send_all(session.peer, test::header(5).substr(0, 3)));
    // The three bytes are read before the reset, which would otherwise
    // throw them away unsent or unread.
    ASSERT_TRUE(test::wait_until_read(session.peer));
    test::reset(session.peer);

    test::Outcome outcome = test::finish(session.tool);
    EXPECT_EQ(outcome.output, CONNECTED + "recv() 0x68\r\n");
    EXPECT_EQ(outcome.status, 0x68);
    EXPECT_FALSE(test::exists(dir.file("f")));
}

KALMIROD_WITH_EITHER_LISTENER(HeaderCut);

struct Interrupt {
    std::string what;
    int signal;
};

void PrintTo(const Interrupt& interrupt, std::ostream* out) { *out << interrupt.what; }

const std::vector<Interrupt> INTERRUPTS = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};

// Before there is a destination, an interrupt ends the run as it always
// would, and leaves nothing behind.
TEST(Interrupted, AReceiverStillWaitingForItsPeerEndsByTheSignalAndLeavesNoFile) {
    for (const Interrupt& interrupt : INTERRUPTS) {
        SCOPED_TRACE(interrupt.what);
        test::ScratchDir dir;
        std::uint16_t port = test::free_port();
        test::Running tool = test::start(test::linux_tool(), {"sr", "127.0.0.1", std::to_string(port), "f"}, dir.path);
        ASSERT_TRUE(test::wait_for_listener(tool.pid, port));
        ASSERT_EQ(kill(tool.pid, interrupt.signal), 0);
        test::Outcome outcome = test::finish(tool);
        EXPECT_EQ(outcome.signal, interrupt.signal);
        EXPECT_EQ(outcome.output, CONNECTING);
        EXPECT_FALSE(test::exists(dir.file("f")));
    }
}

// The peer announces 8 MiB, sends the first one and holds the connection
// open. An interrupt then must leave exactly that MiB, not a file of the
// announced length that looks complete, and still end by the signal, so that
// a shell sees 128 + its number.
class InterruptedMidBody : public testing::TestWithParam<std::tuple<Side, Interrupt>> {};

TEST_P(InterruptedMidBody, AReceiverKeepsExactlyTheBytesThatArrived) {
    const auto& [listener, interrupt] = GetParam();
    const std::uint64_t announced = 8 << 20;
    const std::string body = test::random_bytes(1 << 20, 14);
    test::ScratchDir dir;
    std::string dest = dir.file("received");
    test::Session session = test::open_session(test::mode(Side::RECEIVER, listener), dest);
    ASSERT_TRUE(session.peer.valid());
    ASSERT_TRUE(test::send_all(session.peer, test::header(announced) + body));
    auto all = static_cast<std::int64_t>(body.size());
    ASSERT_TRUE(test::wait_for_body(session.tool.pid, dest, all, all + 1));
    ASSERT_EQ(kill(session.tool.pid, interrupt.signal), 0);

    test::Outcome outcome = test::finish(session.tool);
    EXPECT_EQ(outcome.signal, interrupt.signal);
    EXPECT_EQ(outcome.output, CONNECTED + expecting_line(announced));
    EXPECT_EQ(test::file_size(dest), body.size());
    EXPECT_TRUE(test::same_bytes(test::read_bytes(dest), body)) << "the file is not exactly the bytes that arrived";
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedMidBody, test::with_either_listener(INTERRUPTS),
                         test::listener_and_row_name<Interrupt>);

}  // namespace
