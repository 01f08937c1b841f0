// An end of a transfer that dies mid-transfer, black box: killed, or
// resetting the connection as a killed end with unread bytes would. The other
// end reports it with the failing call's code as its status, and a receiver
// keeps exactly the bytes that arrived.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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

namespace {

using namespace std::chrono_literals;
using namespace test::printed;
using test::Side;

// A sparse file of `size` bytes whose first bytes are random, so that a copy
// shifted or mixed up anywhere in its first part is told apart from the source.
std::string make_large_source(const test::ScratchDir& dir, std::uint64_t size) {
    std::string path = dir.file("source");
    test::write_bytes(path, test::random_bytes(8 << 20, 41));
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) return "";
    return path;
}

// Large enough that the transfer is still going when the test, which polls
// every millisecond, has seen the first tens of MiB arrive and kills an end.
constexpr std::uint64_t LARGE = 2ull << 30;
constexpr std::int64_t UNDER_WAY = 64 << 20;

// The tests that kill one end of a LARGE transfer once it is under way: a
// source in `dir`, and room beside it for the destination, which is reserved
// at its full length.
class LargeTransfer : public testing::Test {
protected:
    void SetUp() override {
        if (!test::has_room_for(dir.path, LARGE))
            GTEST_SKIP() << dir.path << " has too little room for the reserved " << (LARGE >> 20) << " MiB destination";
        source = make_large_source(dir, LARGE);
        ASSERT_FALSE(source.empty());
    }
    // Starts the transfer into `dest`, `listener`'s end the server, and kills
    // the `killed` end once the receiver has written UNDER_WAY bytes; then
    // the other end is left to end by itself. True when it got that far,
    // with both ends' outcomes in *ends.
    bool kill_under_way(Side listener, Side killed, const std::string& dest, test::Ends* ends, int signal = SIGKILL) {
        test::Pair transfer = test::start_pair(listener, {test::linux_tool(), source}, {test::linux_tool(), dest});
        test::Running& victim = killed == Side::SENDER ? transfer.sender : transfer.receiver;
        test::Running& survivor = killed == Side::SENDER ? transfer.receiver : transfer.sender;
        test::Outcome& victim_outcome = killed == Side::SENDER ? ends->sender : ends->receiver;
        test::Outcome& survivor_outcome = killed == Side::SENDER ? ends->receiver : ends->sender;
        if (!transfer.listening) return fails("the server never listened");
        if (!test::wait_for_output(transfer.receiver, expecting_line(LARGE))) return fails("no announced length");
        if (!test::wait_for_body(transfer.receiver.pid, dest, UNDER_WAY, LARGE))
            return fails("the transfer never got under way");
        if (kill(victim.pid, signal) != 0) return fails("the kill failed");
        victim_outcome = test::finish(victim);
        if (victim_outcome.signal != signal)
            return fails("the end finished before it could be killed: " + victim_outcome.output);
        survivor_outcome = test::finish(survivor, 60s);
        return !survivor_outcome.timed_out || fails("the other end never ended");
    }

    static bool fails(const std::string& why) {
        ADD_FAILURE() << why;
        return false;
    }

    test::ScratchDir dir;
    std::string source;
};
class SenderKilled : public LargeTransfer, public testing::WithParamInterface<Side> {};
class ReceiverKilled : public LargeTransfer, public testing::WithParamInterface<Side> {};

// The receiver's account of a transfer whose sender died: either the clean
// end of stream (the kernel closes a killed process's sockets with FIN) or a
// reset. Whatever it says, its status is the code it printed and the file
// holds exactly the bytes that arrived, which are the source's own.
TEST_P(SenderKilled, ReceiverReportsTheShortStreamAndKeepsExactlyWhatArrived) {
    const Side listener = GetParam();
    const std::regex eof_form(
        "Got EOF from peer\\. Received ([0-9]+) bytes total\r\n"
        "Transfer incomplete: peer closed before the announced size, ecode 0x([0-9a-f]+)\r\n");
    const std::regex reset_form("recv\\(\\) 0x([0-9a-f]+)\r\n");
    std::string dest = dir.file("killed-sender-" + test::mode(Side::RECEIVER, listener));
    test::Ends ends;
    ASSERT_TRUE(kill_under_way(listener, Side::SENDER, dest, &ends));
    const test::Outcome& got = ends.receiver;
    const std::string opening = CONNECTED + expecting_line(LARGE);
    ASSERT_EQ(got.output.substr(0, opening.size()), opening);
    std::string tail = got.output.substr(opening.size());
    std::smatch m;
    std::uint64_t size = test::file_size(dest);
    std::printf("%s: receiver ended with %s", test::who_listens(listener).c_str(), tail.c_str());
    if (std::regex_match(tail, m, eof_form)) {
        std::uint64_t total = std::stoull(m[1]);
        EXPECT_EQ(m[2], "3d");
        EXPECT_EQ(got.status, 0x3d);
        EXPECT_GT(total, 0u);
        EXPECT_LT(total, LARGE);
        EXPECT_EQ(size, total);
    } else if (std::regex_match(tail, m, reset_form)) {
        EXPECT_EQ(m[1], "68");
        EXPECT_EQ(got.status, std::stoi(m[1], nullptr, 16));
        EXPECT_GT(size, 0u);
        EXPECT_LT(size, LARGE);
    } else {
        ADD_FAILURE() << "unexpected ending: " << testing::PrintToString(tail);
    }
    EXPECT_EQ(got.signal, 0);
    if (size < LARGE) {
        EXPECT_TRUE(test::same_prefix(source, dest, size)) << "the kept bytes are not the source's";
    }
}

KALMIROD_WITH_EITHER_LISTENER(SenderKilled);

// A sender that a signal it can catch ends mid-body resets the connection
// before it ends as the signal would: its receiver fails with the reset's
// code, never with a close that reads as the sender's own end of stream.
class SenderInterrupted : public LargeTransfer, public testing::WithParamInterface<std::tuple<int, Side>> {};

TEST_P(SenderInterrupted, ReceiverFailsWithTheResetAndKeepsWhatArrived) {
    const auto [signal, listener] = GetParam();
    std::string dest = dir.file("interrupted-sender-" + test::mode(Side::RECEIVER, listener));
    test::Ends ends;
    ASSERT_TRUE(kill_under_way(listener, Side::SENDER, dest, &ends, signal));
    const test::Outcome& got = ends.receiver;
    EXPECT_EQ(got.output, CONNECTED + expecting_line(LARGE) + "recv() 0x68\r\n");
    EXPECT_EQ(got.status, 0x68);
    std::uint64_t size = test::file_size(dest);
    EXPECT_GT(size, 0u);
    EXPECT_LT(size, LARGE);
    EXPECT_TRUE(test::same_prefix(source, dest, size)) << "the kept bytes are not the source's";
}

INSTANTIATE_TEST_SUITE_P(Signals, SenderInterrupted,
                         testing::Combine(testing::Values(SIGINT, SIGTERM, SIGHUP),
                                          testing::Values(Side::RECEIVER, Side::SENDER)),
                         [](const testing::TestParamInfo<std::tuple<int, Side>>& info) {
                             return std::string(sigabbrev_np(std::get<0>(info.param))) + "_" +
                                    test::words_as_name(test::who_listens(std::get<1>(info.param)));
                         });

// A receiver that dies leaves the sender a reset; the failing send is
// reported with its own code as status, never a death by SIGPIPE.
TEST_P(ReceiverKilled, SenderReportsTheFailedSendWithItsCode) {
    const Side listener = GetParam();
    const std::regex failed_send("TransmitFile\\(\\) 0x(20|68)\r\n");
    std::string dest = dir.file("killed-receiver-" + test::mode(Side::RECEIVER, listener));
    test::Ends ends;
    ASSERT_TRUE(kill_under_way(listener, Side::RECEIVER, dest, &ends));
    const test::Outcome& sent = ends.sender;
    EXPECT_EQ(sent.signal, 0);
    ASSERT_EQ(sent.output.substr(0, CONNECTED.size()), CONNECTED);
    std::string tail = sent.output.substr(CONNECTED.size());
    std::smatch m;
    std::printf("%s: sender ended with %s", test::who_listens(listener).c_str(), tail.c_str());
    if (std::regex_match(tail, m, failed_send)) EXPECT_EQ(sent.status, std::stoi(m[1], nullptr, 16));
    else ADD_FAILURE() << "unexpected ending: " << testing::PrintToString(tail);
}

KALMIROD_WITH_EITHER_LISTENER(ReceiverKilled);

// A session whose peer cannot be held up by a tool that stops reading or
// writing.
test::Session open_bounded_session(const std::string& mode, const std::string& file) {
    test::Session session = test::open_session(mode, file);
    if (session.peer.valid()) test::bound_blocking_calls(session.peer);
    return session;
}

// What a killed sender could have caused had it died with unread bytes: the
// receiver's recv fails, and the file is cut to what did arrive.
class SenderResets : public testing::TestWithParam<Side> {};

TEST_P(SenderResets, ReceiverReportsTheFailedReceiveAndKeepsExactlyWhatArrived) {
    const Side listener = GetParam();
    const std::uint64_t announced = 8 << 20;
    const std::string body = test::random_bytes(1 << 20, 12);
    test::ScratchDir dir;
    std::string dest = dir.file("received");
    test::Session session = open_bounded_session(test::mode(Side::RECEIVER, listener), dest);
    ASSERT_TRUE(session.peer.valid());
    ASSERT_TRUE(test::send_all(session.peer, test::header(announced) + body));
    // The reset comes only after every byte sent has been written: no
    // byte is in flight that the reset could throw away.
    auto all = static_cast<std::int64_t>(body.size());
    ASSERT_TRUE(test::wait_for_body(session.tool.pid, dest, all, all + 1));
    test::reset(session.peer);
    test::Outcome got = test::finish(session.tool);
    EXPECT_EQ(got.output, CONNECTED + expecting_line(announced) + "recv() 0x68\r\n");
    EXPECT_EQ(got.status, 0x68);
    EXPECT_TRUE(test::same_bytes(test::read_bytes(dest), body)) << "the file is not exactly the bytes that arrived";
}

KALMIROD_WITH_EITHER_LISTENER(SenderResets);

// A receiver that resets the connection, having first sent its end of stream
// as the tool's own receiver does, or not.
struct ResetRow {
    std::string what;
    bool half_closed_first;
};

void PrintTo(const ResetRow& row, std::ostream* out) { *out << row.what; }

const std::vector<ResetRow> reset_rows = {{"after its end of stream", true}, {"fully open", false}};

class ReceiverResets : public testing::TestWithParam<std::tuple<Side, ResetRow>> {};

TEST_P(ReceiverResets, SenderReportsTheFailedSendWithItsCode) {
    const auto& [listener, row] = GetParam();
    test::ScratchDir dir;
    std::string source = make_large_source(dir, 256 << 20);
    ASSERT_FALSE(source.empty());
    // Linux's sendfile hands the reset's ECONNRESET to a call that has
    // already moved some bytes and so returns their count; the call after it
    // sees only the dead connection, EPIPE. Either code is the true one.
    const std::regex failed_send("Connecting socket\\.\\.\\. done!\r\n\r\nTransmitFile\\(\\) 0x(20|68)\r\n");
    test::Session session = open_bounded_session(test::mode(Side::SENDER, listener), source);
    ASSERT_TRUE(session.peer.valid());
    if (row.half_closed_first) test::shut_down_sending(session.peer);
    char start[1 << 16];
    ASSERT_EQ(recv(session.peer.fd, start, sizeof start, MSG_WAITALL), static_cast<ssize_t>(sizeof start));
    test::reset(session.peer);
    test::Outcome sent = test::finish(session.tool);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(sent.output, m, failed_send)) << testing::PrintToString(sent.output);
    EXPECT_EQ(sent.status, std::stoi(m[1], nullptr, 16));
    EXPECT_EQ(sent.signal, 0);
}

INSTANTIATE_TEST_SUITE_P(Receivers, ReceiverResets, test::with_either_listener(reset_rows),
                         test::listener_and_row_name<ResetRow>);

}  // namespace
