// The command line, black box: each row runs the built tool and compares every
// byte it prints and its exit status.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "builds.h"
#include "files.h"
#include "messages.h"
#include "peer.h"
#include "process.h"

namespace {

using test::printed::USAGE;

const std::string BAD_ADDRESS = "Failed to parse ipv4 address\r\n";
const std::string BAD_PORT = "bad port number!\r\n";
const std::string PIPE = "Pipe sources are not implemented on Windows\r\n";
// Has no line end, unlike the three above. The comparison is exact, so a run that printed one
// would fail every row expecting this text.
const std::string TOO_MANY = "you have given too many arguments!";
// The project's one version number, from the build.
const std::string VERSION = "kalmirod " KALMIROD_VERSION "\r\n";

// One command line with the result it must give on every build. A result that differs between
// builds belongs in PipeRow instead.
struct Row {
    const char* what;
    // An empty list runs the tool with no arguments at all; an empty string in the list is an
    // argument of its own, as in the "empty mode" row.
    std::vector<std::string> arguments;
    // The whole of what the run prints, so a stray progress or connection line before or after it
    // fails the row.
    std::string output;
    // The values used here, 0, 2 and 87, fit in one byte, so they survive Wine's cut to the low
    // byte and need no column for each build.
    int status;
};

// Rows that end before any platform code is involved: identical on every build.
const std::vector<Row> rows = {
    {"short help", {"-h"}, USAGE, 0},
    {"long help", {"--help"}, USAGE, 0},
    {"short version", {"-V"}, VERSION, 0},
    {"long version", {"--version"}, VERSION, 0},
    {"help with more arguments", {"--help", "x"}, USAGE, 87},
    {"version with more arguments", {"-V", "127.0.0.1", "80", "f"}, USAGE, 87},
    {"an unknown option", {"-x"}, USAGE, 87},
    {"no arguments", {}, USAGE, 87},
    {"three arguments", {"cs", "127.0.0.1", "80"}, USAGE, 87},
    {"usage wins over a bad address", {"xx", "bad", "port"}, USAGE, 87},
    {"upper-case server", {"Ss", "127.0.0.1", "80", "f"}, USAGE, 87},
    {"upper-case client", {"Cr", "127.0.0.1", "80", "f"}, USAGE, 87},
    {"upper-case receive", {"sR", "127.0.0.1", "80", "f"}, USAGE, 87},
    {"one-letter mode", {"s", "127.0.0.1", "80", "f"}, USAGE, 87},
    {"three-letter mode", {"ssr", "127.0.0.1", "80", "f"}, USAGE, 87},
    {"empty mode", {"", "127.0.0.1", "80", "f"}, USAGE, 87},
    {"unknown role", {"xs", "127.0.0.1", "80", "f"}, USAGE, 87},
    {"unknown direction", {"sx", "127.0.0.1", "80", "f"}, USAGE, 87},
    {"bad mode before bad address", {"x", "1.2", "port", "f"}, USAGE, 87},
    {"trailing letter", {"cs", "10.0.0.1x", "80", "-"}, BAD_ADDRESS, 87},
    {"two-part address", {"cs", "10.1", "80", "-"}, BAD_ADDRESS, 87},
    {"trailing space", {"cs", "10.0.0.1 ", "80", "-"}, BAD_ADDRESS, 87},
    {"empty address", {"cs", "", "80", "-"}, BAD_ADDRESS, 87},
    {"leading zero", {"cs", "010.0.0.1", "80", "-"}, BAD_ADDRESS, 87},
    {"part above 255", {"cs", "10.0.0.256", "80", "-"}, BAD_ADDRESS, 87},
    {"hexadecimal part", {"cs", "0x7f.0.0.1", "80", "-"}, BAD_ADDRESS, 87},
    {"bad address before bad port", {"cr", "1.2.3", "x", "f"}, BAD_ADDRESS, 87},
    {"port 65536", {"cs", "10.0.0.1", "65536", "-"}, BAD_PORT, 87},
    {"port -1", {"cs", "10.0.0.1", "-1", "-"}, BAD_PORT, 87},
    {"port 80a", {"cs", "10.0.0.1", "80a", "-"}, BAD_PORT, 87},
    {"port with a space", {"cs", "10.0.0.1", "8 0", "-"}, BAD_PORT, 87},
    {"port 2^32 is not port 0", {"cs", "10.0.0.1", "4294967296", "-"}, BAD_PORT, 87},
    {"octal port with 8", {"cs", "10.0.0.1", "08", "-"}, BAD_PORT, 87},
    {"bad port before too many arguments", {"cr", "10.0.0.1", "x", "f", "extra"}, BAD_PORT, 87},
    {"bad port before the pipe refusal", {"ss", "10.0.0.1", "x", "-"}, BAD_PORT, 87},
    {"missing source, before any connection",
     {"cs", "127.0.0.1", "9", "missing"},
     "CreateFile() failed ecode 0x2\r\n",
     2},
    {"sending FILE with one more argument", {"cs", "127.0.0.1", "9", "source", "a"}, TOO_MANY, 87},
    {"sending FILE with several more arguments", {"ss", "127.0.0.1", "9", "source", "b", "c", "d"}, TOO_MANY, 87},
    {"too many arguments before a missing source", {"ss", "127.0.0.1", "9", "missing", "a", "b"}, TOO_MANY, 87},
    {"bad port before too many arguments as sender", {"cs", "127.0.0.1", "x", "source", "a"}, BAD_PORT, 87},
    {"too many arguments as receiving client", {"cr", "10.0.0.1", "80", "f", "extra"}, TOO_MANY, 87},
    // "-" and arguments, when receiving, are a command to receive into on
    // Linux and too many on Windows: command_receiver_test has both.
    {"too many arguments as receiving server", {"sr", "10.0.0.1", "80", "f", "a", "b"}, TOO_MANY, 87},
};

// gtest prints a row by its words.
void PrintTo(const Row& row, std::ostream* out) { *out << row.what; }

// The parameter pairs a build with a row, so a failure names both and one build's failure does not
// hide the other's.
class EachCommandLine : public testing::TestWithParam<std::tuple<test::Tool, Row>> {};

TEST_P(EachCommandLine, PrintsItsBytesAndEndsWithItsStatus) {
    const auto& [tool, row] = GetParam();
    KALMIROD_REQUIRE_TOOL(tool);
    test::ScratchDir dir;
    // Rows that name "source" must fail for their extra arguments, not because the file is absent.
    // "missing" is deliberately never created: its row expects code 2 from the open.
    test::write_bytes(dir.file("source"), "keep");
    test::Outcome outcome = test::run(tool, row.arguments, dir.path);
    // These are EXPECT, not ASSERT: wrong output still lets the status and the leftover files be
    // reported in the same run.
    EXPECT_EQ(outcome.output, row.output);
    EXPECT_EQ(outcome.status, row.status);
    // No run may leave a file behind, "-" included.
    EXPECT_FALSE(test::exists(dir.file("f")));
    EXPECT_FALSE(test::exists(dir.file("-")));
}

// Combine makes the full product of builds and rows. gtest wants a distinct name for each
// instance, so the name is made from both halves.
INSTANTIATE_TEST_SUITE_P(Rows, EachCommandLine,
                         testing::Combine(testing::ValuesIn(test::builds()), testing::ValuesIn(rows)),
                         test::build_and_row_name<Row>);

// A pipe source comes after the port's check on both builds. The Windows
// build refuses it; the Linux build wants a command after "-" and runs it,
// before any connection.
struct PipeRow {
    const char* what;
    std::vector<std::string> arguments;
    // What the Windows build gives: the refusal line and its status 120, whether or not a command
    // follows "-".
    std::string windows_output;
    int windows_status;
    // What the Linux build gives for the same arguments: the usage text and 87 when nothing
    // follows "-", or the start failure and its code when the command cannot run.
    std::string linux_output;
    int linux_status;
};

void PrintTo(const PipeRow& row, std::ostream* out) { *out << row.what; }

// Code 2 is "no such file or directory" on Linux. The row that names a command that does not exist
// expects it both in this line and as the exit status.
const std::string NO_COMMAND = test::printed::cannot_start_line("0x2");

// The odd spellings here must pass the port check: 0x50 is 80 in hexadecimal and 010 is 8 in
// octal. The port itself is never printed. What shows that it passed is the absence of the bad
// port line, which the "bad port before the pipe refusal" row above proves would come first.
const std::vector<PipeRow> pipe_rows = {
    {"pipe source as client", {"cs", "10.0.0.1", "80", "-"}, PIPE, 120, USAGE, 87},
    {"pipe source as server", {"ss", "10.0.0.1", "0x50", "-", "no-such-cmd", "arg"}, PIPE, 120, NO_COMMAND, 2},
    {"pipe source on port 0 from an empty argument", {"cs", "10.0.0.1", "", "-"}, PIPE, 120, USAGE, 87},
    {"pipe source on port 65535", {"cs", "10.0.0.1", "65535", "-"}, PIPE, 120, USAGE, 87},
    {"pipe source on octal 010", {"cs", "10.0.0.1", "010", "-"}, PIPE, 120, USAGE, 87},
    {"pipe source on port 1 from a negative overflow", {"cs", "10.0.0.1", "-4294967296", "-"}, PIPE, 120, USAGE, 87},
};

class EachPipeCommandLine : public testing::TestWithParam<std::tuple<test::Tool, PipeRow>> {};

TEST_P(EachPipeCommandLine, PrintsItsBuildsBytesAndEndsWithItsStatus) {
    const auto& [tool, row] = GetParam();
    KALMIROD_REQUIRE_TOOL(tool);
    // A build with any other name is judged by the Linux columns.
    const bool windows = tool.name == "windows";
    test::ScratchDir dir;
    // The directory starts empty, as no row here names a file to send.
    test::Outcome outcome = test::run(tool, row.arguments, dir.path);
    EXPECT_EQ(outcome.output, windows ? row.windows_output : row.linux_output);
    EXPECT_EQ(outcome.status, windows ? row.windows_status : row.linux_status);
    // With "-" standing for a pipe, neither build may treat it as a file name and create it.
    EXPECT_FALSE(test::exists(dir.file("-")));
}

INSTANTIATE_TEST_SUITE_P(Rows, EachPipeCommandLine,
                         testing::Combine(testing::ValuesIn(test::builds()), testing::ValuesIn(pipe_rows)),
                         test::build_and_row_name<PipeRow>);

// Takes the build alone as its parameter, for tests whose arguments are worked out at run time and
// so cannot stand in a table of rows.
class CommandLine : public testing::TestWithParam<test::Tool> {};

// A code from the socket layer is the platform's own. Wine hands Linux only
// the low byte of a Windows exit code.
TEST_P(CommandLine, RefusedConnectionReportsThePlatformCode) {
    const test::Tool& tool = GetParam();
    KALMIROD_REQUIRE_TOOL(tool);
    bool windows = tool.name == "windows";
    test::ScratchDir dir;
    // Kept in scope until the run is over: a port given back earlier could be taken by another
    // process, and the connection might then succeed.
    test::Socket refusing = test::refusing_port();
    // Without a socket there is no port to aim at, so the test stops here instead of judging a run
    // against a meaningless number.
    ASSERT_TRUE(refusing.valid());
    test::Outcome outcome =
        test::run(tool, {"cr", "127.0.0.1", std::to_string(test::local_port(refusing)), "f"}, dir.path);
    // Both codes mean "connection refused": 0x274d is 10061 in Winsock's numbering, and 0x6f is
    // 111, Linux's ECONNREFUSED.
    EXPECT_EQ(outcome.output, test::printed::CONNECTING + (windows ? "connect() 0x274d\r\n" : "connect() 0x6f\r\n"));
    // 10061 % 256 is 77, the part of the Windows code that gets through Wine; 111 already fits in
    // a byte.
    EXPECT_EQ(outcome.status, windows ? 0x274d % 256 : 111);
    // The receiver creates its destination after the connection is made and the header has
    // arrived, so a refused connection must leave no file.
    EXPECT_FALSE(test::exists(dir.file("f")));
}

// A TEST_P runs only when its suite is instantiated, so the suite needs this line as the two above
// need theirs.
KALMIROD_ON_BOTH_BUILDS(CommandLine);

}  // namespace
