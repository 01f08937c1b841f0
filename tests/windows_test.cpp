// kalmirod.exe under Wine, black box: whole transfers between two Windows
// builds and between the Windows and the Linux build, in both server roles,
// the streams that end short, and the ones a reset ends. Every byte each end prints is compared.
#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <tuple>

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

// A few MiB that end off any power of two, and the empty file, whose size the
// header cannot announce.
const std::size_t sizes[] = {3 * 1024 * 1024 + 17, 0};

class Transfer : public testing::TestWithParam<std::tuple<test::Pairing, std::size_t>> {};

TEST_P(Transfer, CopyIsIdenticalAndBothEndsPrintTheirTexts) {
    const auto& [pairing, size] = GetParam();
    KALMIROD_REQUIRE_TOOL(test::windows_tool());
    test::ScratchDir dir;
    const std::string source = test::random_bytes(size, 7);
    test::write_bytes(dir.file("source"), source);
    const std::uint16_t port = test::free_port();

    test::Pair pair = test::start_pair(pairing.listener, {pairing.sender, "source", dir.path},
                                       {pairing.receiver, "copy", dir.path}, port);
    if (!pair.listening) {
        test::Outcome server_outcome = test::finish(pair.server(), 1s);
        FAIL() << "the server never listened on port " << port << "; it printed \"" << server_outcome.output
               << "\" and ended with status " << server_outcome.status;
    }
    EXPECT_TRUE(test::completed_whole(test::finish_both(pair), size, dir.file("source"), dir.file("copy")));
}

INSTANTIATE_TEST_SUITE_P(Pairings, Transfer,
                         testing::Combine(testing::ValuesIn(test::windows_pairings()), testing::ValuesIn(sizes)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "_bytes";
                         });

// A hand-made sender that stops early and closes. The cut-short stream is an
// error with Windows' end-of-file code, and the exit status says so too. An
// existing destination is refused with Windows' own code and left as it was.
struct ShortStream {
    const char* name;
    std::string sent;
    std::string output;
    int status;
    std::optional<std::string> destination;              // nothing: the file is never created
    std::optional<std::string> existing = std::nullopt;  // the destination's bytes before the run
};

void PrintTo(const ShortStream& row, std::ostream* out) { *out << row.name; }

const ShortStream short_streams[] = {
    {"body_cut_short", test::header(10) + "abcd",
     CONNECTED + expecting_line(10) + eof_line(4) + incomplete_line("0x26"), 0x26, "abcd"},
    {"header_cut_short", test::header(10).substr(0, 3), CONNECTED + "recv() 0x26\r\n", 0x26, std::nullopt},
    {"existing_destination", test::header(5) + "hello",
     CONNECTED + expecting_line(5) + "CreateFile() failed ecode 0x50\r\n", 0x50, "keep", "keep"},
};

class ShortStreamEnd : public testing::TestWithParam<ShortStream> {};

TEST_P(ShortStreamEnd, IsReportedWithTheWindowsCode) {
    const ShortStream& row = GetParam();
    KALMIROD_REQUIRE_TOOL(test::windows_tool());
    test::ScratchDir dir;
    if (row.existing) test::write_bytes(dir.file("copy"), *row.existing);
    test::Session session = test::open_session("cr", "copy", dir.path, test::windows_tool());
    EXPECT_TRUE(session.peer.valid()) << "kalmirod.exe never connected";
    EXPECT_TRUE(session.peer.valid() && test::send_all(session.peer, row.sent));
    session.peer = test::Socket();
    test::Outcome outcome = test::finish(session.tool);
    EXPECT_EQ(outcome.output, row.output);
    EXPECT_EQ(outcome.status, row.status);
    if (row.destination) {
        EXPECT_EQ(test::read_bytes(dir.file("copy")), *row.destination);
    } else {
        EXPECT_FALSE(test::exists(dir.file("copy")));
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, ShortStreamEnd, testing::ValuesIn(short_streams),
                         [](const auto& info) { return std::string(info.param.name); });

// Wine turns SIGINT into Ctrl+C for the console's handlers; it has no such
// event for SIGTERM or SIGHUP, which end the process at once. The peer
// announces 8 MiB, sends one and holds the connection open: after Ctrl+C the
// file is that MiB, and the status is Windows' Ctrl+C exit, 0xC000013A,
// whose low byte Wine hands on.
TEST(Interrupted, CtrlCCutsTheDestinationToTheBytesThatArrived) {
    KALMIROD_REQUIRE_TOOL(test::windows_tool());
    const std::uint64_t announced = 8 << 20;
    const std::string body = test::random_bytes(1 << 20, 15);
    test::ScratchDir dir;
    test::Session session = test::open_session("cr", "copy", dir.path, test::windows_tool());
    ASSERT_TRUE(session.peer.valid()) << "kalmirod.exe never connected";
    ASSERT_TRUE(test::send_all(session.peer, test::header(announced) + body));
    auto all = static_cast<std::int64_t>(body.size());
    ASSERT_TRUE(test::wait_for_body(session.tool.pid, dir.file("copy"), all, all + 1));
    ASSERT_EQ(kill(session.tool.pid, SIGINT), 0);

    test::Outcome outcome = test::finish(session.tool);
    EXPECT_EQ(outcome.output, CONNECTED + expecting_line(announced));
    EXPECT_EQ(outcome.status, 0x3a);
    EXPECT_EQ(test::file_size(dir.file("copy")), body.size());
    EXPECT_TRUE(test::same_bytes(test::read_bytes(dir.file("copy")), body))
        << "the file is not exactly the bytes that arrived";
}

// A reset after some of a stream of unknown length is no end of it: the
// Windows receiver fails with Windows' reset code, WSAECONNRESET (10054, of
// which Wine hands on the low byte), and keeps what arrived, whether a peer
// resets after 5000 bytes or a Linux pipe sender whose command failed does.
TEST(ResetAfterData, APeerThatResetsFailsTheWindowsReceiverWithTheResetCode) {
    KALMIROD_REQUIRE_TOOL(test::windows_tool());
    const std::string body = test::random_bytes(5000, 36);
    test::ScratchDir dir;
    test::Session session = test::open_session("cr", "copy", dir.path, test::windows_tool());
    ASSERT_TRUE(session.peer.valid()) << "kalmirod.exe never connected";
    ASSERT_TRUE(test::send_all(session.peer, test::header(0) + body));
    // Reset only once the body is in the file: a reset that overtakes the
    // Windows end's connect fails the connect instead.
    auto all = static_cast<std::int64_t>(body.size());
    ASSERT_TRUE(test::wait_for_body(session.tool.pid, dir.file("copy"), all, all + 1));
    test::reset(session.peer);

    test::Outcome outcome = test::finish(session.tool);
    EXPECT_EQ(outcome.output, CONNECTED + UNKNOWN_SIZE + recv_failed("0x2746"));
    EXPECT_EQ(outcome.status, 10054 % 256);
    EXPECT_TRUE(test::same_bytes(test::read_bytes(dir.file("copy")), body));
}

// The Linux sender listens, and its command fails after its output only
// once the Windows end has said it is connected: Wine's connect reads the
// socket's error after the handshake, so a reset that comes right after it
// fails the connect instead.
TEST(ResetAfterData, APipeSenderWhoseCommandFailsFailsTheWindowsReceiverWithTheResetCode) {
    KALMIROD_REQUIRE_TOOL(test::windows_tool());
    test::ScratchDir dir;
    const std::string body = test::random_bytes(5000, 37);
    test::write_bytes(dir.file("source"), body);
    const std::uint16_t port = test::free_port();
    // At most 30 s for the go-ahead, so that a test that ends early leaves
    // no command behind.
    const std::string command =
        "cat source; i=0; while [ ! -e go ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); "
        "done; exit 3";
    test::Running sender =
        test::start(test::linux_tool(), {"ss", "127.0.0.1", std::to_string(port), "-", "sh", "-c", command}, dir.path);
    ASSERT_TRUE(test::wait_for_listener(sender.pid, port));
    test::Running receiver =
        test::start(test::windows_tool(), {"cr", "127.0.0.1", std::to_string(port), "copy"}, dir.path);
    ASSERT_TRUE(test::wait_for_output(receiver, CONNECTED, 30s)) << "kalmirod.exe never said it was connected";
    test::write_bytes(dir.file("go"), "");

    test::Outcome sent = test::finish(sender);
    test::Outcome received = test::finish(receiver);
    EXPECT_EQ(sent.output, CONNECTED + command_exited_line(3));
    EXPECT_EQ(sent.status, 3);
    EXPECT_EQ(received.output, CONNECTED + UNKNOWN_SIZE + recv_failed("0x2746"));
    EXPECT_EQ(received.status, 10054 % 256);
    // The reset may overtake the bytes: a file without one is removed.
    if (test::exists(dir.file("copy"))) {
        std::uint64_t kept = test::file_size(dir.file("copy"));
        EXPECT_GT(kept, 0u);
        EXPECT_LE(kept, 5000u);
        EXPECT_TRUE(test::same_prefix(dir.file("source"), dir.file("copy"), kept));
    }
}

}  // namespace
