// Sending the body, black box: how the sender splits it into transmit calls,
// seen in a trace of its system calls, and a source that gets shorter while
// it is sent.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "builds.h"
#include "files.h"
#include "messages.h"
#include "peer.h"
#include "process.h"
#include "session.h"
#include "trace.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;

// The counts the traced sender asked sendfile for, in order; a call that
// sent less, or failed, shows what it returned after "->".
std::vector<std::string> sendfile_calls(const std::string& trace) {
    std::vector<std::string> calls;
    for (const std::string& line : test::traced_calls(trace)) {
        if (!line.starts_with("sendfile(")) continue;
        std::size_t last_comma = line.rfind(',', line.find(')'));
        std::size_t equals = line.rfind("= ");
        if (last_comma == std::string::npos || equals == std::string::npos) continue;
        std::string asked = line.substr(last_comma + 2, line.find(')') - last_comma - 2);
        std::string returned = line.substr(equals + 2);
        calls.push_back(returned == asked ? asked : asked + "->" + returned);
    }
    return calls;
}

// "4194304 x 511, 4194302, 1": the calls in order, a run of equal ones as
// one with its length.
std::string runs(const std::vector<std::string>& calls) {
    std::string text;
    for (std::size_t i = 0; i < calls.size();) {
        std::size_t end = i;
        while (end < calls.size() && calls[end] == calls[i]) ++end;
        text += (text.empty() ? "" : ", ") + calls[i] + (end - i > 1 ? " x " + std::to_string(end - i) : "");
        i = end;
    }
    return text;
}

// The counts of the TransmitFile calls in Wine's winsock trace, in order.
std::string transmit_file_counts(const std::string& trace) {
    const std::string call = "WS2_TransmitFile socket ", count = "file_len ";
    std::string counts;
    std::istringstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t at = line.find(count);
        if (line.find(call) == std::string::npos || at == std::string::npos) continue;
        at += count.size();
        counts += (counts.empty() ? "" : ", ") + line.substr(at, line.find(',', at) - at);
    }
    return counts;
}

// The sendfile pieces of the trace, in order. The socket does not block, so
// a piece may go out in several calls, each asking for what the ones before
// it left: those calls are one piece here, and a call asking for anything
// else while a piece is unfinished shows as "broken".
std::vector<std::string> sendfile_pieces(const std::vector<std::string>& calls) {
    std::vector<std::string> pieces;
    std::uint64_t piece = 0, left = 0;
    for (const std::string& call : calls) {
        std::size_t arrow = call.find("->");
        std::uint64_t asked = std::stoull(call.substr(0, arrow));
        std::string returned = arrow == std::string::npos ? call : call.substr(arrow + 2);
        if (left != 0 && asked != left) pieces.push_back("broken");
        if (left == 0 || asked != left) piece = asked, left = asked;
        if (returned.starts_with("-1")) continue;
        std::uint64_t moved = std::stoull(returned);
        left = moved < left ? left - moved : 0;
        if (left == 0) pieces.push_back(std::to_string(piece));
    }
    return pieces;
}

// The build with its transmit calls traced into the file `trace`: the Linux
// one under strace, the Windows one with Wine's winsock trace.
test::Tool traced(const test::Tool& tool, const std::string& trace) {
    test::Tool traced = tool;
    if (tool.name == "windows") {
        // The trace goes to a file: the test reads the socket meanwhile, not
        // the tool's stderr.
        traced.launcher = {"sh", "-c", "WINEDEBUG=trace+winsock exec \"$@\" 2>\"$0\"", trace, tool.launcher[0]};
        return traced;
    }
    return test::traced(tool, trace, {"-e", "trace=sendfile"});
}

// The largest count one transmit call takes on Windows is 2,147,483,646
// bytes: a source of exactly one chunk goes out in one call, one byte more
// needs a second call, of that byte alone. The Linux build sends each chunk
// in sendfile pieces of at most 4 MiB (fewer under a pacing cap, which a
// loaded host's loopback may get), none of which crosses the end of a
// chunk: the running total of the pieces meets every chunk's end exactly.
// The peer discards the body and counts it, so that nothing of 2 GiB is
// written anywhere.
struct ChunkRow {
    std::uint64_t size;
    const char* chunk_ends;
    const char* transmit_file_calls;
};

const ChunkRow chunk_rows[] = {
    {2147483646, "2147483646", "2147483646"},
    {2147483647, "2147483646, 2147483647", "2147483646, 1"},
};

constexpr std::uint64_t LARGEST_PIECE = 4 << 20;
constexpr std::uint64_t CHUNK = 2147483646;

// Of the chunks' ends, "2147483646, 2147483647", those the running total of
// the pieces meets; what a piece is that is not a whole count no larger than
// the largest piece, in its place.
std::string chunk_ends_met(const std::vector<std::string>& pieces, std::uint64_t size) {
    std::string met;
    std::uint64_t total = 0;
    for (const std::string& piece : pieces) {
        if (piece == "broken" || std::stoull(piece) > LARGEST_PIECE) return met + " then a piece " + piece;
        total += std::stoull(piece);
        if (total % CHUNK == 0 || total == size) met += (met.empty() ? "" : ", ") + std::to_string(total);
    }
    return met;
}

class TransmitCalls : public testing::TestWithParam<test::Tool> {};

TEST_P(TransmitCalls, ASourceOfTheLargestCountGoesInOneCallAndOneByteMoreInTwo) {
    const test::Tool& tool = GetParam();
    KALMIROD_REQUIRE_TOOL(tool);
    const bool windows = tool.name == "windows";
    for (const ChunkRow& row : chunk_rows) {
        SCOPED_TRACE(row.size);
        // tmpfs: a hole reads as zeros straight from memory. Wine finds no
        // files there.
        test::ScratchDir dir(windows ? "" : "/dev/shm");
        // Its last bytes are the only ones not zero: a call that reads from
        // the wrong place shows in them.
        const std::string end = test::random_bytes(8, 19);
        ASSERT_TRUE(test::write_at(dir.file("source"), row.size - end.size(), end));
        const std::string trace = dir.file("trace");
        test::Session session = test::open_session("cs", "source", dir.path, traced(tool, trace));
        ASSERT_TRUE(session.peer.valid()) << "the sender never connected";

        std::string head, tail;
        bool closed = false;
        std::uint64_t received = test::count_until_close(session.peer, 8, &head, &tail, &closed, 600s);
        // The close that confirms the file to the sender.
        session.peer = test::Socket();
        test::Outcome outcome = test::finish(session.tool, 60s);
        EXPECT_TRUE(closed);
        EXPECT_EQ(testing::PrintToString(head), testing::PrintToString(test::header(row.size)));
        EXPECT_EQ(received, 8 + row.size);
        EXPECT_EQ(testing::PrintToString(tail), testing::PrintToString(end));
        EXPECT_EQ(outcome.output, sent_in_full(row.size));
        EXPECT_EQ(outcome.status, 0);
        const std::string calls = test::read_bytes(trace);
        if (windows) EXPECT_EQ(transmit_file_counts(calls), row.transmit_file_calls);
        else
            EXPECT_EQ(chunk_ends_met(sendfile_pieces(sendfile_calls(calls)), row.size), row.chunk_ends)
                << runs(sendfile_pieces(sendfile_calls(calls)));
    }
}

KALMIROD_ON_BOTH_BUILDS(TransmitCalls);

// A source cut to half while its body waits behind a stopped receiver: the
// sender meets the file's end before the count it announced, and must fail
// with the end-of-file code instead of saying it sent everything, resetting
// the connection as every failing end does. The receiver then fails with the
// reset code, its file cut to the bytes that arrived, a prefix of those up to
// the cut: the reset drops what was still queued. Windows' TransmitFile sends
// such a file to its end and says it succeeded: the Windows build must still
// fail, with Windows' own end-of-file code.
class ShrinkingSource : public testing::TestWithParam<test::Tool> {};

TEST_P(ShrinkingSource, ASourceCutWhileItIsSentFailsAtBothEnds) {
    const test::Tool& tool = GetParam();
    KALMIROD_REQUIRE_TOOL(tool);
    const bool windows = tool.name == "windows";
    constexpr std::uint64_t size = 64 << 20, cut = size / 2;
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), test::random_bytes(size, 17));

    test::ShrunkTransfer transfer = test::send_while_shrinking(tool, dir.path, cut);
    ASSERT_EQ(transfer.failed_step, "") << "sender: " << transfer.sender.output
                                        << "receiver: " << transfer.receiver.output;
    EXPECT_EQ(transfer.sender.output, CONNECTED + (windows ? "TransmitFile() 0x26\r\n" : "TransmitFile() 0x3d\r\n"));
    EXPECT_EQ(transfer.sender.status, windows ? 0x26 : 61);
    EXPECT_EQ(transfer.receiver.output, CONNECTED + expecting_line(size) + recv_failed("0x68"));
    EXPECT_EQ(transfer.receiver.status, 104);
    const std::uint64_t kept = test::file_size(dir.file("copy"));
    EXPECT_LE(kept, cut);
    EXPECT_TRUE(test::same_prefix(dir.file("source"), dir.file("copy"), kept))
        << "the copy is not a prefix of the source up to the cut";
}

KALMIROD_ON_BOTH_BUILDS(ShrinkingSource);

}  // namespace
