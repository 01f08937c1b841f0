// The mark on the tool's packets, black box: a capture on lo shows the
// Lower-Effort DSCP on every packet of a transfer, in both directions, with
// either end listening.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "builds.h"
#include "capture.h"
#include "files.h"
#include "messages.h"
#include "process.h"
#include "session.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;
using test::Side;

// The parameter is the side that listens. One port ties the steps together: the capture, the
// transfer and the later sorting of segments by direction all use it, so it is picked before any
// of them.
class LowerEffortMark : public testing::TestWithParam<Side> {};

TEST_P(LowerEffortMark, EveryPacketOfATransferCarriesTos4InBothDirections) {
    const Side listener = GetParam();
    if (!test::is_root()) GTEST_SKIP() << "capturing packets on lo needs root";
    test::ScratchDir dir;
    const std::string contents = test::random_bytes(4 << 20, 10);
    test::write_bytes(dir.file("source"), contents);
    std::uint16_t port = test::free_port();
    std::string dest = dir.file("received-" + std::to_string(port));
    test::Capture capture = test::start_capture(dir.file("capture-" + std::to_string(port) + ".pcap"), port);
    // The capture has to run before the transfer starts, or the handshake counted below could be
    // missed.
    ASSERT_TRUE(capture.listening) << capture.tcpdump.output;

    test::Pair transfer =
        test::start_pair(listener, {test::linux_tool(), dir.file("source")}, {test::linux_tool(), dest}, port);
    ASSERT_TRUE(transfer.listening);
    EXPECT_TRUE(test::completed_whole(test::finish_both(transfer), contents.size(), dir.file("source"), dest));

    // Stopped only after both ends have finished, so that the closing segments are in the capture
    // too.
    test::Outcome stopped = test::stop_capture(capture);
    EXPECT_EQ(stopped.status, 0) << stopped.output;

    int connections = 0;
    std::vector<test::Segment> segments = test::connection_to(test::read_capture(capture.path), port, &connections);
    ASSERT_EQ(connections, 1);
    int from_server = 0, from_client = 0, unmarked = 0, syn = 0, syn_ack = 0;
    // The server is whichever end owns the port, sender or receiver.
    for (const test::Segment& s : segments) {
        (s.source_port == port ? from_server : from_client)++;
        // The DSCP fills the upper six bits of the byte: Lower Effort is 1, and 1 << 2 is 0x04.
        // The comparison covers the two ECN bits as well, so 0x06 would count as unmarked.
        if (s.tos != 0x04) ++unmarked;
        if ((s.flags & (test::SYN | test::ACK)) == test::SYN) ++syn;
        if ((s.flags & (test::SYN | test::ACK)) == (test::SYN | test::ACK)) ++syn_ack;
    }
    std::printf("%s: %zu packets, %d from the server, %d from the client, %d not tos 0x4\n",
                test::who_listens(listener).c_str(), segments.size(), from_server, from_client, unmarked);
    // Without packets from both ends, zero unmarked ones would prove nothing about one direction.
    EXPECT_GT(from_server, 0);
    EXPECT_GT(from_client, 0);
    EXPECT_EQ(syn, 1);
    EXPECT_EQ(syn_ack, 1);
    EXPECT_TRUE(test::both_ends_closed(segments, port));
    EXPECT_EQ(unmarked, 0);
}

KALMIROD_WITH_EITHER_LISTENER(LowerEffortMark);

}  // namespace
