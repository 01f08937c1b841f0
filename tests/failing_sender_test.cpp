// A sender that fails once it is connected, black box: each call it can fail
// in is made to fail exactly, by strace's fault injection, at its first call
// and mid-body, for a file, a file whose size says nothing and a command's
// output, whichever end listens, against both receivers. However it fails,
// it resets the connection, so that its receiver fails with the reset code
// and keeps a prefix of the source, never taking the end for a whole stream.
// A file the kernel will not sendfile still goes out whole.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "builds.h"
#include "files.h"
#include "messages.h"
#include "proc.h"
#include "process.h"
#include "session.h"
#include "trace.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;
using test::Side;

bool is_windows(const test::Tool& tool) { return tool.name == "windows"; }

// The reset code as printed, and the status a shell sees for it.
std::string reset_code(const test::Tool& tool) { return is_windows(tool) ? "0x2746" : "0x68"; }
int reset_status(const test::Tool& tool) { return is_windows(tool) ? 0x2746 & 0xFF : 104; }

// What the sender sends: a file of announced length, a file in /proc that
// sendfile refuses (read through the sender's buffer), one that it takes,
// and a command's output.
enum class Source { FILE, PROC_COPIED, PROC_SENT, PIPE };

// A large kernel file that sendfile refuses and that reads the same every
// time, and a smaller one that sendfile takes.
const std::string COPIED_PROC_FILE = "/proc/kallsyms";
const std::string SENT_PROC_FILE = "/proc/crypto";

// One way for the sender to fail: the call, when it fails and with what, and
// what the sender then prints and ends with. A row whose failure may come
// before the header has left lets the receiver fail either before or after
// its size line.
struct FailingCall {
    std::string what;
    Source source;
    std::string call;
    std::string when;  // strace's: the how-manyth call of its kind fails
    std::string error;
    std::string sender_line;
    int sender_status;
    bool header_may_not_arrive;
};

void PrintTo(const FailingCall& row, std::ostream* out) { *out << row.what; }

const FailingCall FAILING_CALLS[] = {
    {"sendfile fails at the first call", Source::FILE, "sendfile", "1", "EIO", transmit_failed("0x5"), 5, true},
    {"sendfile fails mid-body", Source::FILE, "sendfile", "3", "EIO", transmit_failed("0x5"), 5, false},
    {"sendfile of a proc file fails", Source::PROC_SENT, "sendfile", "1", "EIO", transmit_failed("0x5"), 5, true},
    {"read of a proc file fails at the first call", Source::PROC_COPIED, "read", "1", "EIO", transmit_failed("0x5"), 5,
     true},
    {"read of a proc file fails mid-body", Source::PROC_COPIED, "read", "3", "EIO", transmit_failed("0x5"), 5, false},
    {"splice fails at the first call", Source::PIPE, "splice", "1", "EIO", transmit_failed("0x5"), 5, true},
    {"splice fails mid-body", Source::PIPE, "splice", "3", "EIO", transmit_failed("0x5"), 5, false},
    {"the wait for the command fails", Source::PIPE, "wait4", "1", "ECHILD",
     "WaitForSingleObject() failed ecode 0xa\r\n", 10, false},
    {"ending the stream fails", Source::PIPE, "shutdown", "1", "EIO", shutdown_failed("0x5"), 5, false},
};

// The Linux sender under strace, the one call failing as the row says. A
// call on a /proc file is counted only among those on that file: the
// dynamic loader's reads come first.
test::Tool failing_sender(const FailingCall& row, const std::string& trace) {
    std::vector<std::string> options = {"-e", "trace=" + row.call, "-e",
                                        "inject=" + row.call + ":error=" + row.error + ":when=" + row.when};
    if (row.source == Source::PROC_COPIED) options.insert(options.end(), {"-P", COPIED_PROC_FILE});
    return test::traced(test::linux_tool(), trace, options);
}

// A sender of `sent` (FILE and what follows it) and a receiver into
// `dir`/copy, both run in `dir`.
test::Pair start_ends(Side listener, const test::Tool& sender, const std::vector<std::string>& sent,
                      const test::Tool& receiver, const std::string& dir) {
    const std::vector<std::string> command(sent.begin() + 1, sent.end());
    return test::start_pair(listener, {.tool = sender, .file = sent[0], .cwd = dir, .command = command},
                            {receiver, "copy", dir});
}

// The receiver's build and the role: "linux_receiver_listens".
std::string receiver_and_role(const test::Tool& receiver, Side listener) {
    return receiver.name + (listener == Side::RECEIVER ? "_receiver_listens" : "_sender_listens");
}

class FailingSender : public testing::TestWithParam<std::tuple<FailingCall, test::Tool, Side>> {};

TEST_P(FailingSender, ResetsSoThatTheReceiverFailsWithTheResetCode) {
    const auto& [row, receiver_tool, listener] = GetParam();
    KALMIROD_REQUIRE_TOOL(receiver_tool);
    if (!test::can_trace()) GTEST_SKIP() << "strace is not installed";
    test::ScratchDir dir;
    // Sparse past its random start: 64 MiB take many calls of every kind.
    constexpr std::uint64_t size = 64 << 20;
    ASSERT_TRUE(test::write_at(dir.file("source"), 0, test::random_bytes(1 << 20, 51)));
    ASSERT_TRUE(test::resize_file(dir.file("source"), size));
    std::vector<std::string> sent = {"source"};
    std::string source = dir.file("source");
    if (row.source == Source::PIPE) sent = {"-", "cat", "source"};
    if (row.source == Source::PROC_COPIED || row.source == Source::PROC_SENT) {
        source = row.source == Source::PROC_COPIED ? COPIED_PROC_FILE : SENT_PROC_FILE;
        sent = {source};
        test::Outcome cat = test::run_command({"cat", source});
        ASSERT_EQ(cat.status, 0);
        test::write_bytes(dir.file("expected"), cat.output);
        source = dir.file("expected");
    }

    test::Pair pair = start_ends(listener, failing_sender(row, dir.file("trace")), sent, receiver_tool, dir.path);
    ASSERT_TRUE(pair.listening);
    const auto [sender, receiver] = test::finish_both(pair, 120s);
    EXPECT_TRUE(test::read_bytes(dir.file("trace")).find("(INJECTED)") != std::string::npos) << "the call never failed";
    EXPECT_EQ(sender.output, CONNECTED + row.sender_line);
    EXPECT_EQ(sender.status, row.sender_status);

    const std::string size_line = row.source == Source::FILE ? expecting_line(size) : UNKNOWN_SIZE;
    const std::string failed = recv_failed(reset_code(receiver_tool));
    // A sender that fails at once may reset before a listening receiver has
    // taken the connection; Wine's accept then refuses it.
    if (row.header_may_not_arrive && listener == Side::RECEIVER && is_windows(receiver_tool) &&
        receiver.output == CONNECTING + accept_failed("0x2749")) {
        EXPECT_FALSE(test::exists(dir.file("copy")));
        EXPECT_EQ(receiver.status, 0x49);
        return;
    }
    if (row.header_may_not_arrive && receiver.output == CONNECTED + failed) {
        EXPECT_FALSE(test::exists(dir.file("copy")));
    } else {
        EXPECT_EQ(receiver.output, CONNECTED + size_line + failed);
        const std::uint64_t kept = test::file_size(dir.file("copy"));
        EXPECT_LE(kept, test::file_size(source));
        if (kept > 0) {
            EXPECT_TRUE(test::same_prefix(source, dir.file("copy"), kept)) << "the copy is not a prefix";
        }
    }
    EXPECT_EQ(receiver.status, reset_status(receiver_tool));
}

INSTANTIATE_TEST_SUITE_P(Calls, FailingSender,
                         testing::Combine(testing::ValuesIn(FAILING_CALLS), testing::ValuesIn(test::builds()),
                                          testing::ValuesIn(test::SIDES)),
                         [](const auto& info) {
                             return test::words_as_name(std::get<0>(info.param).what) + "_to_" +
                                    receiver_and_role(std::get<1>(info.param), std::get<2>(info.param));
                         });

// A source that sendfile refuses, from its first call or from one mid-body
// on, as it refuses most of /proc: the rest goes through the sender's own
// buffer, from where sendfile left off, and the copy is whole.
struct RefusedSource {
    std::string what;
    bool proc;  // /proc/kallsyms, or a file of announced length
    std::string when;
};

void PrintTo(const RefusedSource& row, std::ostream* out) { *out << row.what; }

const RefusedSource REFUSED_SOURCES[] = {
    {"a file refused from the first call", false, "1+"},
    {"a file refused mid-body", false, "3+"},
    {"a proc file", true, "1+"},
};

class RefusedBySendfile : public testing::TestWithParam<std::tuple<RefusedSource, test::Tool, Side>> {};

TEST_P(RefusedBySendfile, GoesOutWhole) {
    const auto& [row, receiver_tool, listener] = GetParam();
    KALMIROD_REQUIRE_TOOL(receiver_tool);
    if (!test::can_trace()) GTEST_SKIP() << "strace is not installed";
    test::ScratchDir dir;
    std::string source = dir.file("source");
    std::string expected_size_line;
    if (row.proc) {
        test::Outcome cat = test::run_command({"cat", COPIED_PROC_FILE});
        ASSERT_EQ(cat.status, 0);
        test::write_bytes(dir.file("expected"), cat.output);
        expected_size_line = UNKNOWN_SIZE;
    } else {
        test::write_bytes(source, test::random_bytes(24 << 20, 52));
        expected_size_line = expecting_line(24 << 20);
    }
    const std::string expected = row.proc ? dir.file("expected") : source;
    const std::uint64_t size = test::file_size(expected);
    const test::Tool refusing =
        test::traced(test::linux_tool(), dir.file("trace"),
                     {"-e", "trace=sendfile", "-e", "inject=sendfile:error=EINVAL:when=" + row.when});
    test::Pair pair = start_ends(listener, refusing, {row.proc ? COPIED_PROC_FILE : "source"}, receiver_tool, dir.path);
    ASSERT_TRUE(pair.listening);
    const auto [sender, receiver] = test::finish_both(pair, 120s);
    EXPECT_TRUE(test::read_bytes(dir.file("trace")).find("(INJECTED)") != std::string::npos)
        << "sendfile never refused";
    EXPECT_EQ(sender.output, sent_in_full(size));
    EXPECT_EQ(sender.status, 0);
    EXPECT_EQ(receiver.output, CONNECTED + expected_size_line + (row.proc ? eof_line(size) : completed_line(size)));
    EXPECT_EQ(receiver.status, 0);
    EXPECT_TRUE(test::same_contents(expected, dir.file("copy")));
}

INSTANTIATE_TEST_SUITE_P(Sources, RefusedBySendfile,
                         testing::Combine(testing::ValuesIn(REFUSED_SOURCES), testing::ValuesIn(test::builds()),
                                          testing::ValuesIn(test::SIDES)),
                         [](const auto& info) {
                             return test::words_as_name(std::get<0>(info.param).what) + "_to_" +
                                    receiver_and_role(std::get<1>(info.param), std::get<2>(info.param));
                         });

}  // namespace
