// The progress display, black box: with standard error on a pseudo-terminal,
// a paced sender and a slowly draining receiver show a line that rises to the
// end, and standard output stays exactly what it is without it; on a terminal
// twenty columns wide the line fits; with standard error not a terminal,
// nothing at all is written there.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <regex>
#include <thread>
#include <tuple>
#include <vector>

#include "builds.h"
#include "files.h"
#include "messages.h"
#include "peer.h"
#include "process.h"
#include "proc.h"
#include "session.h"
#include "terminal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace test::printed;

constexpr std::uint64_t SIZE = 64 << 20;
constexpr std::size_t STEP = 1 << 20;
constexpr std::uint64_t MiB = 1 << 20;

// The percentages of the lines in the order drawn, and how many summaries
// closed them. Every line starts with a carriage return that takes it back
// over the last; the summary alone ends in CR LF.
struct Display {
    std::vector<int> percentages;
    int summaries = 0;
    bool ends_line = false;
};

Display read_display(const std::string& errors) {
    static const std::regex progress(
        "[0-9.]+ [KMG]?i?B of 64\\.0 MiB +([0-9]+)% +[0-9.]+ [KMG]?i?B/s +"
        "(--:--|[0-9]+:[0-9]{2}) left *");
    static const std::regex summary("64\\.0 MiB in [0-9]+\\.[0-9] s, [0-9.]+ [KMG]?i?B/s on average *");
    Display display;
    std::size_t at = 0;
    for (int i = 0; i < 100000 && at < errors.size(); ++i) {
        std::size_t end = errors.find('\r', at + 1);
        std::string piece = errors.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        std::smatch m;
        if (std::regex_match(piece, m, progress)) display.percentages.push_back(std::stoi(m[1]));
        else if (std::regex_match(piece, summary)) ++display.summaries;
        else if (piece != "\n" || end != std::string::npos) ADD_FAILURE() << "not a line of the display: " << piece;
        if (end == std::string::npos) break;
        at = end;
    }
    display.ends_line = errors.size() >= 2 && errors.compare(errors.size() - 2, 2, "\r\n") == 0;
    return display;
}

// The line in words that names the peer comes before the display.
void expect_rising_display(const std::string& output) {
    SCOPED_TRACE(testing::PrintToString(output.substr(0, 300)));
    static const std::regex calling("kalmirod: connecting to 127\\.0\\.0\\.1 port [0-9]+\r\n");
    std::smatch note;
    ASSERT_TRUE(std::regex_search(output, note, calling, std::regex_constants::match_continuous));
    const std::string errors = note.suffix();
    ASSERT_FALSE(errors.empty());
    ASSERT_EQ(errors[0], '\r');
    Display display = read_display(errors);
    ASSERT_GE(display.percentages.size(), 3u) << "the line was drawn too seldom";
    for (std::size_t i = 1; i < display.percentages.size(); ++i)
        EXPECT_LE(display.percentages[i - 1], display.percentages[i]) << "the line went back";
    EXPECT_EQ(display.percentages.front(), 0);
    EXPECT_GT(display.percentages.back(), display.percentages.front());
    EXPECT_EQ(display.summaries, 1);
    EXPECT_TRUE(display.ends_line);
}

// The test plays the sender: 64 MiB at about 20 MiB/s, a MiB at a time.
TEST(Progress, AReceiverOnATerminalShowsARisingLineAndLeavesStandardOutputExact) {
    test::ScratchDir dir;
    test::Socket listener = test::listen_tcp("127.0.0.1", 0);
    ASSERT_TRUE(listener.valid());
    test::Running tool =
        test::start(test::linux_tool(), {"cr", "127.0.0.1", std::to_string(test::local_port(listener)), "copy"},
                    dir.path, test::Output::CAPTURED, test::Errors::TERMINAL);
    test::Socket peer = test::accept_tcp(listener);
    ASSERT_TRUE(peer.valid());
    const std::string body = test::random_bytes(SIZE, 21);
    ASSERT_TRUE(test::send_all(peer, test::header(SIZE)));
    for (std::size_t at = 0; at < body.size(); at += STEP) {
        ASSERT_TRUE(test::send_all(peer, body.substr(at, STEP)));
        std::this_thread::sleep_for(50ms);
    }
    test::Outcome outcome = test::finish(tool);
    EXPECT_EQ(outcome.output, received_in_full(SIZE));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(test::same_bytes(test::read_bytes(dir.file("copy")), body));
    expect_rising_display(outcome.errors);
}

// The test plays the receiver with a small receive buffer and drains a MiB
// every 50 ms, so that the sender's transmission takes seconds.
TEST(Progress, ASenderOnATerminalShowsARisingLineAndLeavesStandardOutputExact) {
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), test::random_bytes(SIZE, 22));
    test::Socket listener = test::listen_tcp("127.0.0.1", 0);
    ASSERT_TRUE(listener.valid());
    int small = 256 << 10;
    setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    test::Running tool =
        test::start(test::linux_tool(), {"cs", "127.0.0.1", std::to_string(test::local_port(listener)), "source"},
                    dir.path, test::Output::CAPTURED, test::Errors::TERMINAL);
    test::Socket peer = test::accept_tcp(listener);
    ASSERT_TRUE(peer.valid());
    std::string received;
    std::vector<char> buffer(STEP);
    auto deadline = Clock::now() + 60s;
    for (int i = 0; i < 100000 && Clock::now() < deadline; ++i) {
        ssize_t n = recv(peer.fd, buffer.data(), buffer.size(), MSG_WAITALL);
        if (n <= 0) break;
        received.append(buffer.data(), static_cast<std::size_t>(n));
        std::this_thread::sleep_for(50ms);
    }
    // The close that confirms the file to the sender.
    peer = test::Socket();
    test::Outcome outcome = test::finish(tool);
    EXPECT_EQ(outcome.output, sent_in_full(SIZE));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(received.size(), 8 + SIZE);
    expect_rising_display(outcome.errors);
}

// A pipe, a file or a log is not a terminal: both ends write nothing at all
// to standard error, whichever build and whichever end listens.
class NoTerminal : public testing::TestWithParam<std::tuple<test::Tool, test::Side>> {};

TEST_P(NoTerminal, NeitherEndWritesToStandardError) {
    const auto& [tool, listener] = GetParam();
    KALMIROD_REQUIRE_TOOL(tool);
    const std::string body = test::random_bytes(3 << 20, 23);
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), body);
    test::Pair pair =
        test::start_pair(listener, {tool, "source", dir.path, test::Output::CAPTURED, test::Errors::CAPTURED},
                         {tool, "copy", dir.path, test::Output::CAPTURED, test::Errors::CAPTURED});
    ASSERT_TRUE(pair.listening);
    const test::Ends ends = test::finish_both(pair);
    EXPECT_TRUE(test::completed_whole(ends, body.size(), dir.file("source"), dir.file("copy")));
    EXPECT_EQ(ends.sender.errors, "");
    EXPECT_EQ(ends.receiver.errors, "");
}

INSTANTIATE_TEST_SUITE_P(Builds, NoTerminal,
                         testing::Combine(testing::ValuesIn(test::builds()), testing::ValuesIn(test::SIDES)),
                         test::build_and_listener_name);

// A terminal 20 columns wide: every row of the display fits, the first part
// of it, how far the transfer is, kept.
// Every row of the progress display that the bytes written to a terminal
// leave: what lies between two line ends or CRs, blanks included, where it
// starts with a byte count. Wine's console adds escape sequences of its own,
// which are dropped first, and wraps the lines in words itself.
std::vector<std::string> progress_rows(const std::string& errors) {
    static const std::regex count("^[0-9.]+ (B|KiB|MiB|GiB) .*");
    const std::string text = test::without_console_escapes(errors);
    std::vector<std::string> rows;
    std::string row;
    for (char c : text + "\n") {
        if (c != '\r' && c != '\n') {
            row += c;
            continue;
        }
        if (std::regex_match(row, count)) rows.push_back(row);
        row.clear();
    }
    return rows;
}

class NarrowTerminal : public testing::TestWithParam<test::Tool> {};

TEST_P(NarrowTerminal, TheProgressLineFitsTwentyColumns) {
    const test::Tool& build = GetParam();
    KALMIROD_REQUIRE_TOOL(build);
    const std::string body = test::random_bytes(8 * MiB, 57);
    test::ScratchDir dir;
    test::Socket listener = test::listen_tcp("127.0.0.1", 0);
    // stty sets the size of the terminal that is its standard input.
    std::vector<std::string> argv = {"sh", "-c", "stty cols 20 rows 24 <&2 && exec \"$0\" \"$@\""};
    argv.insert(argv.end(), build.launcher.begin(), build.launcher.end());
    argv.insert(argv.end(), {build.path, "cr", "127.0.0.1", std::to_string(test::local_port(listener)), "copy"});
    test::Running tool = test::start_command(argv, dir.path, test::Output::CAPTURED, test::Errors::TERMINAL);
    test::Socket peer = test::accept_tcp(listener, 60s);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(test::send_all(peer, test::header(body.size()) + body.substr(0, MiB)));
    auto part = static_cast<std::int64_t>(MiB);
    ASSERT_TRUE(test::wait_for_body(tool.pid, dir.file("copy"), part, part + 1));
    ASSERT_TRUE(test::send_all(peer, body.substr(MiB)));
    test::Outcome outcome = test::finish(tool);
    EXPECT_EQ(outcome.output, received_in_full(body.size()));
    // At least the first line and the total at the end.
    std::vector<std::string> rows = progress_rows(outcome.errors);
    EXPECT_GE(rows.size(), 2u) << testing::PrintToString(outcome.errors);
    for (const std::string& row : rows) EXPECT_LT(row.size(), 20u) << testing::PrintToString(row);
    // The first part of the line, how far the transfer is, is there.
    EXPECT_NE(outcome.errors.find("0 B of 8.0 MiB"), std::string::npos) << testing::PrintToString(outcome.errors);
}

KALMIROD_ON_BOTH_BUILDS(NarrowTerminal);

// The pieces of what the display drew, each what a carriage return starts,
// without the blanks that pad it over the last, after the client's `note`,
// which a narrow console may have wrapped. Wine's escape sequences are
// dropped, and its console's line ends inside the note.
std::vector<std::string> drawn_pieces(const std::string& errors, const std::string& note) {
    static const std::regex escape("\x1b\\[[0-9;?]*[A-Za-z]");
    std::string wrapped;
    for (char c : note) wrapped += std::string(c == '.' ? "\\" : "") + c + "[\r\n]*";
    const std::string text = std::regex_replace(std::regex_replace(errors, escape, ""), std::regex(wrapped), "",
                                                std::regex_constants::format_first_only);
    std::vector<std::string> pieces;
    std::size_t at = 0;
    for (int i = 0; i < 100000 && at < text.size(); ++i) {
        std::size_t end = text.find_first_of("\r\n", at);
        std::string piece = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        piece.erase(piece.find_last_not_of(' ') + 1);
        if (!piece.empty()) pieces.push_back(piece);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return pieces;
}

// A drawn line is some first fields of the line, each whole, and the next
// field is left out only when it would not have fitted.
struct Fields {
    std::vector<std::string> patterns;
    int widest_first;  // the most characters the first field can take
};

const Fields PROGRESS_FIELDS = {
    {"[0-9.]+ [KMG]?i?B", " of 3\\.0 MiB", "  +[0-9]+%", "  [0-9.]+ [KMG]?i?B/s", "  (--:--|[0-9]+:[0-9]{2}) left"},
    10};
const Fields SUMMARY_FIELDS = {{"3\\.0 MiB in [0-9]+\\.[0-9] s", ", [0-9.]+ [KMG]?i?B/s on average"}, 17};

// How many fields of `fields` the piece is made of, or -1 when it is not
// made of whole ones.
int whole_fields(const std::string& piece, const Fields& fields) {
    std::string pattern;
    for (std::size_t n = fields.patterns.size(); n > 0; --n) {
        pattern.clear();
        for (std::size_t i = 0; i < n; ++i) pattern += "(" + fields.patterns[i] + ")";
        if (std::regex_match(piece, std::regex(pattern))) return static_cast<int>(n);
    }
    return piece.empty() ? 0 : -1;
}

class AtEachWidth : public testing::TestWithParam<std::tuple<test::Tool, int>> {};

// The receiver draws its line when the body starts and its summary when it
// ends, on a terminal `width` columns wide; each keeps one column free.
TEST_P(AtEachWidth, TheLineShowsOnlyWholeFieldsAndFits) {
    const auto& [tool, width] = GetParam();
    KALMIROD_REQUIRE_TOOL(tool);
    const std::uint64_t size = 3 << 20;
    test::ScratchDir dir;
    test::Socket listener = test::listen_tcp("127.0.0.1", 0);
    ASSERT_TRUE(listener.valid());
    const std::string port = std::to_string(test::local_port(listener));
    std::vector<std::string> argv = {"sh", "-c", "stty cols \"$0\" <&2 && exec \"$@\"", std::to_string(width)};
    argv.insert(argv.end(), tool.launcher.begin(), tool.launcher.end());
    argv.insert(argv.end(), {tool.path, "cr", "127.0.0.1", port, "copy"});
    test::Running running = test::start_command(argv, dir.path, test::Output::CAPTURED, test::Errors::TERMINAL);
    test::Socket peer = test::accept_tcp(listener, 60s);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(test::send_all(peer, test::header(size) + test::random_bytes(size, 24)));
    peer = test::Socket();
    test::Outcome outcome = test::finish(running, 60s);
    ASSERT_EQ(outcome.output, received_in_full(size));
    const int room = width - 1;
    int summaries = 0;
    for (const std::string& piece : drawn_pieces(outcome.errors, "kalmirod: connecting to 127.0.0.1 port " + port)) {
        SCOPED_TRACE(testing::PrintToString(piece));
        EXPECT_LE(static_cast<int>(piece.size()), room);
        const bool summary = piece.find(" in ") != std::string::npos;
        const Fields& fields = summary ? SUMMARY_FIELDS : PROGRESS_FIELDS;
        int whole = whole_fields(piece, fields);
        EXPECT_GE(whole, 0) << "a field is cut";
        if (room >= fields.widest_first) {
            EXPECT_GE(whole, 1) << "a field that fits is left out";
        }
        summaries += summary;
    }
    if (room >= SUMMARY_FIELDS.widest_first) {
        EXPECT_EQ(summaries, 1) << testing::PrintToString(outcome.errors);
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, AtEachWidth,
                         testing::Combine(testing::ValuesIn(test::builds()), testing::Range(1, 41)),
                         [](const testing::TestParamInfo<std::tuple<test::Tool, int>>& info) {
                             return std::get<0>(info.param).name + "_" + std::to_string(std::get<1>(info.param)) +
                                    "_columns";
                         });

}  // namespace
