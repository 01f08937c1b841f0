// The files at either end on Linux, black box: which sources are refused
// before anything is connected, how the destination is created, and a
// standard output that is closed or whose reader has gone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "builds.h"
#include "files.h"
#include "messages.h"
#include "peer.h"
#include "process.h"
#include "session.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;

// A source that is not a regular file is refused at the open, before
// "Connecting socket...". A FIFO with no writer must not block the open.
TEST(Source, OnlyARegularFileIsSent) {
    test::ScratchDir dir;
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.file("directory").c_str(), 0700), 0);
    struct Row {
        std::string source;
        std::string output;
        int status;
    };
    const Row rows[] = {
        {dir.file("directory"), "CreateFile() failed ecode 0x15\r\n", 21},
        {dir.file("fifo"), "CreateFile() failed ecode 0x16\r\n", 22},
        {"/dev/zero", "CreateFile() failed ecode 0x16\r\n", 22},
    };
    for (const Row& row : rows) {
        test::Outcome outcome = test::run(test::linux_tool(), {"cs", "127.0.0.1", "9", row.source}, "", 10s);
        EXPECT_FALSE(outcome.timed_out) << row.source;
        EXPECT_EQ(outcome.output, row.output) << row.source;
        EXPECT_EQ(outcome.status, row.status) << row.source;
    }
}

// The destination is made new: an existing name, a symlink to an existing
// file or a dangling symlink are never opened or written through, and a new
// file gets 0666 less the umask.
TEST(Destination, IsCreatedNewWithTheUmaskAndNeverThroughAName) {
    test::ScratchDir dir;
    test::write_bytes(dir.file("target"), "keep");
    ASSERT_EQ(symlink("target", dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.file("dangling").c_str()), 0);
    const std::string refused = CONNECTED + expecting_line(5) + "CreateFile() failed ecode 0x11\r\n";
    struct Row {
        std::string name;
        std::string output;
        int status;
    };
    const Row rows[] = {
        {"target", refused, 17},
        {"link", refused, 17},
        {"dangling", refused, 17},
        {"new", CONNECTED + expecting_line(5) + completed_line(5), 0},
    };
    {
        test::UmaskSetting mask(027);
        for (const Row& row : rows) {
            test::Session session = test::open_session("cr", row.name, dir.path);
            ASSERT_TRUE(session.peer.valid()) << row.name;
            EXPECT_TRUE(test::send_all(session.peer, test::header(5) + "hello")) << row.name;
            test::Outcome outcome = test::finish(session.tool);
            EXPECT_EQ(outcome.output, row.output) << row.name;
            EXPECT_EQ(outcome.status, row.status) << row.name;
        }
    }
    EXPECT_EQ(test::read_bytes(dir.file("target")), "keep");
    EXPECT_FALSE(test::exists(dir.file("nowhere")));
    EXPECT_EQ(test::read_bytes(dir.file("new")), "hello");
    struct stat info {};
    ASSERT_EQ(stat(dir.file("new").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// With descriptor 1 closed there is nowhere to print, and the status alone
// says why the run ended: EBADF.
TEST(StandardOutput, ClosedEndsTheRunWithEbadf) {
    test::Outcome outcome = test::run_command(
        {"sh", "-c", "exec 1>&-; exec \"$0\" cs 127.0.0.1 9 /dev/null", test::linux_tool().path}, 10s);
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(outcome.status, 9);
}

// A reader that has gone (`kalmirod ... | head -1`, a closed terminal) makes
// every console write fail, and a failed console write changes nothing: each
// early end keeps its status, and nothing dies of SIGPIPE.
TEST(StandardOutput, WithoutAReaderEachEarlyEndKeepsItsStatus) {
    test::ScratchDir dir;
    struct Row {
        const char* what;
        std::vector<std::string> arguments;
        int status;
    };
    const Row rows[] = {
        {"usage", {}, 87},
        {"bad address", {"cs", "10.0.0.1x", "80", "-"}, 87},
        {"missing source", {"cs", "127.0.0.1", "9", "missing"}, 2},
        {"pipe source without a command", {"cs", "10.0.0.1", "80", "-"}, 87},
        {"pipe source whose command is missing", {"cs", "10.0.0.1", "80", "-", "no-such-cmd"}, 2},
    };
    for (const Row& row : rows) {
        test::Outcome outcome = test::run(test::linux_tool(), row.arguments, dir.path, 10s, test::Output::BROKEN);
        EXPECT_EQ(outcome.signal, 0) << row.what;
        EXPECT_EQ(outcome.status, row.status) << row.what;
    }
}

// Standard output without a reader at both ends, with either end listening.
class WithoutAReader : public testing::TestWithParam<test::Side> {};

TEST_P(WithoutAReader, AtEitherEndTheTransferStillCompletes) {
    const test::Side listener = GetParam();
    const std::string body = test::random_bytes(3 << 20, 5);
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), body);
    test::Pair pair = test::start_pair(listener, {test::linux_tool(), "source", dir.path, test::Output::BROKEN},
                                       {test::linux_tool(), "copy", dir.path, test::Output::BROKEN});
    ASSERT_TRUE(pair.listening);
    test::Outcome sent = test::finish(pair.sender);
    test::Outcome got = test::finish(pair.receiver);
    EXPECT_EQ(sent.signal, 0);
    EXPECT_EQ(sent.status, 0);
    EXPECT_EQ(got.signal, 0);
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(test::same_bytes(test::read_bytes(dir.file("copy")), body));
}

KALMIROD_WITH_EITHER_LISTENER(WithoutAReader);

}  // namespace
