// Moving the file, black box: two instances of the built tool, or one against
// a test peer that speaks the stream by hand, comparing every byte printed,
// the statuses, and the bytes on disk and on the wire.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "builds.h"
#include "files.h"
#include "messages.h"
#include "peer.h"
#include "process.h"
#include "session.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;
using test::Side;

// A body of bytes named by its size, for the test names.
struct Body {
    const char* what;
    std::string bytes;
};

void PrintTo(const Body& body, std::ostream* out) { *out << body.what; }

const std::vector<Body> tool_bodies = {
    {"empty", ""}, {"3 bytes", "abc"}, {"6 MiB and 5 bytes", test::random_bytes(6 * 1024 * 1024 + 5, 7)}};

class ToolToTool : public testing::TestWithParam<std::tuple<Side, Body>> {};

TEST_P(ToolToTool, TheBodyArrivesIdentical) {
    const auto& [listener, row] = GetParam();
    const std::string& body = row.bytes;
    test::ScratchDir sender_dir, receiver_dir;
    test::write_bytes(sender_dir.file("source"), body);

    test::Pair pair = test::start_pair(listener, {test::linux_tool(), "source", sender_dir.path},
                                       {test::linux_tool(), "copy", receiver_dir.path});
    ASSERT_TRUE(pair.listening) << "server never listened";
    EXPECT_TRUE(test::completed_whole(test::finish_both(pair), body.size(), sender_dir.file("source"),
                                      receiver_dir.file("copy")));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ToolToTool, test::with_either_listener(tool_bodies), test::listener_and_row_name<Body>);

struct StreamRow {
    const char* what;
    std::string file;                     // FILE as given to the tool
    std::optional<std::string> existing;  // what FILE holds before the run
    std::string stream;                   // every byte the test sends
    bool hold_open;                       // keep the connection until the tool ends
    std::string output;                   // everything after "Connecting socket... done!"
    int status;
    std::optional<std::string> result;  // FILE afterwards; nullopt: it must not exist
};

const std::vector<StreamRow> stream_rows = {
    {"announced size arrives, connection held open", "f", std::nullopt, test::header(5) + "hello", true,
     expecting_line(5) + completed_line(5), 0, "hello"},
    {"unknown size, bytes until the close", "f", std::nullopt, test::header(0) + "unknown", false,
     UNKNOWN_SIZE + eof_line(7), 0, "unknown"},
    {"unknown size, nothing but the header", "f", std::nullopt, test::header(0), false, UNKNOWN_SIZE + eof_line(0), 0,
     ""},
    {"more than announced, in one go", "f", std::nullopt, test::header(5) + "8 bytes!", false,
     expecting_line(5) + completed_line(5), 0, "8 byt"},
    {"less than announced", "f", std::nullopt, test::header(10) + "abcd", false,
     expecting_line(10) + eof_line(4) + incomplete_line("0x3d"), 61, "abcd"},
    {"announced size, no body", "f", std::nullopt, test::header(3), false,
     expecting_line(3) + eof_line(0) + incomplete_line("0x3d"), 61, std::nullopt},
    {"close inside the header", "f", std::nullopt, test::header(5).substr(0, 3), false, "recv() 0x3d\r\n", 61,
     std::nullopt},
    {"close before the header", "f", std::nullopt, "", false, "recv() 0x3d\r\n", 61, std::nullopt},
    {"existing destination", "f", "already here", test::header(5) + "hello", false,
     expecting_line(5) + "CreateFile() failed ecode 0x11\r\n", 17, "already here"},
    {"dash is a file name", "-", std::nullopt, test::header(4) + "dash", false, expecting_line(4) + completed_line(4),
     0, "dash"},
};

void PrintTo(const StreamRow& row, std::ostream* out) { *out << row.what; }

// The receiver against a test sender that speaks the stream by hand.
class Receiver : public testing::TestWithParam<std::tuple<Side, StreamRow>> {};

TEST_P(Receiver, EndsEachStreamAsItPromises) {
    const auto& [listener, row] = GetParam();
    test::ScratchDir dir;
    if (row.existing) test::write_bytes(dir.file(row.file), *row.existing);

    test::Session session = test::open_session(test::mode(Side::RECEIVER, listener), row.file, dir.path);
    ASSERT_TRUE(session.peer.valid());
    ASSERT_TRUE(test::send_all(session.peer, row.stream));
    if (!row.hold_open) session.peer = test::Socket();

    test::Outcome outcome = test::finish(session.tool);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.output, CONNECTED + row.output);
    EXPECT_EQ(outcome.status, row.status);
    if (row.result) {
        EXPECT_EQ(test::read_bytes(dir.file(row.file)), *row.result);
    } else {
        EXPECT_FALSE(test::exists(dir.file(row.file)));
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, Receiver, test::with_either_listener(stream_rows),
                         test::listener_and_row_name<StreamRow>);

// 0x01_02_03 bytes: every header byte that is not zero differs.
const std::vector<Body> sent_bodies = {
    {"empty", ""}, {"1 byte", "x"}, {"0x010203 bytes", test::random_bytes(0x010203, 3)}};

// The sender against a test receiver that reads the stream by hand.
class Sender : public testing::TestWithParam<std::tuple<Side, Body>> {};

TEST_P(Sender, PutsTheBigEndianLengthTheBodyAndThenItsClose) {
    const auto& [listener, row] = GetParam();
    const std::string& body = row.bytes;
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), body);

    test::Session session = test::open_session(test::mode(Side::SENDER, listener), "source", dir.path);
    ASSERT_TRUE(session.peer.valid());

    bool closed = false;
    std::string received = test::receive_until_close(session.peer, &closed);
    EXPECT_TRUE(closed);
    ASSERT_GE(received.size(), 8u);
    EXPECT_EQ(testing::PrintToString(received.substr(0, 8)), testing::PrintToString(test::header(body.size())));
    EXPECT_EQ(received.size() - 8, body.size());
    EXPECT_TRUE(test::same_bytes(received.substr(8), body));
    // The close that confirms the file to the sender.
    session.peer = test::Socket();

    test::Outcome outcome = test::finish(session.tool);
    EXPECT_EQ(outcome.output, sent_in_full(body.size()));
    EXPECT_EQ(outcome.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Sender, test::with_either_listener(sent_bodies), test::listener_and_row_name<Body>);

}  // namespace
