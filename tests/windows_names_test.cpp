// kalmirod.exe under Wine with the names a Windows user gives: Cyrillic, CJK,
// an emoji outside the Basic Multilingual Plane (a surrogate pair in UTF-16),
// combining marks, spaces, and paths past the classic 260 characters; sent
// and received against itself and the Linux build, in both server roles,
// refused when taken, removed when empty, and shown on a terminal as typed.
// Wine hands a Windows program its arguments and maps its names to this
// system's in the locale's character set, which the test wrapper sets to
// UTF-8, so a name here is the same bytes on both sides.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <tuple>

#include "builds.h"
#include "files.h"
#include "messages.h"
#include "peer.h"
#include "proc.h"
#include "process.h"
#include "session.h"
#include "terminal.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test::printed;

// A path of exactly 300 characters, relative: three folders of 90 and a
// name that ends it, with a Cyrillic word so the long form is converted too.
std::string long_relative_path() {
    std::string path;
    for (char letter : {'a', 'b', 'c'}) path += std::string(90, letter) + "/";
    const std::string end = " длинный.bin";  // 12 characters, 19 bytes
    path += std::string(300 - 3 * 91 - 12, 'd') + end;
    return path;
}

// How FILE is given: a name in the directory the end runs in, or the same
// relative path made absolute (a Linux path, which Wine takes on its drive
// for /).
enum class Given { RELATIVE, ABSOLUTE };

struct Name {
    std::string what;
    std::string path;  // relative to the end's directory, as UTF-8
    Given given = Given::RELATIVE;
};

void PrintTo(const Name& name, std::ostream* out) { *out << name.what; }

const Name names[] = {
    {"cyrillic", "Москва отчёт.bin"},
    {"cjk", "日本語の資料.bin"},
    {"emoji", "🚀 launch.bin"},
    // Decomposed: u and e each followed by a combining mark, which no
    // conversion may compose.
    {"combining_marks", "Zu\u0308rich cafe\u0301.bin"},
    {"spaces", " a leading space and  two  more.bin"},
    {"long_relative_path", long_relative_path()},
    {"long_absolute_path", long_relative_path(), Given::ABSOLUTE},
};

// UTF-16 units, as Windows counts a path's length.
std::size_t utf16_length(const std::string& utf8) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto byte = static_cast<unsigned char>(utf8[i]);
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

TEST(Names, LongPathIsThreeHundredCharacters) { EXPECT_EQ(utf16_length(long_relative_path()), 300u); }

// Every name in `dir` and below it, relative to it.
std::set<std::string> names_under(const std::string& dir) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (!entry.is_directory()) found.insert(fs::relative(entry.path(), dir).string());
    return found;
}

// FILE for an end running in `dir`; its folders are made there.
std::string file_argument(const Name& name, const test::ScratchDir& dir) {
    fs::create_directories(fs::path(dir.file(name.path)).parent_path());
    return name.given == Given::ABSOLUTE ? dir.file(name.path) : name.path;
}

class NamedTransfer : public testing::TestWithParam<std::tuple<test::Pairing, Name>> {};

TEST_P(NamedTransfer, CopyHasTheSameNameAndBytes) {
    const auto& [pairing, name] = GetParam();
    KALMIROD_REQUIRE_TOOL(test::windows_tool());
    test::ScratchDir sender_dir, receiver_dir;
    const std::string source = test::random_bytes(256 * 1024 + 5, 34);
    const std::string sent_name = file_argument(name, sender_dir);
    const std::string received_name = file_argument(name, receiver_dir);
    test::write_bytes(sender_dir.file(name.path), source);

    test::Pair pair = test::start_pair(pairing.listener, {pairing.sender, sent_name, sender_dir.path},
                                       {pairing.receiver, received_name, receiver_dir.path});
    ASSERT_TRUE(pair.listening) << "the server never listened";
    test::Outcome client_outcome = test::finish(pair.client(), 60s);
    test::Outcome server_outcome = test::finish(pair.server(), 60s);
    const test::Outcome& sender = pairing.listener == test::Side::RECEIVER ? client_outcome : server_outcome;
    const test::Outcome& receiver = pairing.listener == test::Side::RECEIVER ? server_outcome : client_outcome;
    EXPECT_EQ(sender.output, sent_in_full(source.size()));
    EXPECT_EQ(sender.status, 0);
    EXPECT_EQ(receiver.output, received_in_full(source.size()));
    EXPECT_EQ(receiver.status, 0);
    // The one file, under exactly the bytes of its name.
    EXPECT_EQ(names_under(receiver_dir.path), std::set<std::string>{name.path});
    EXPECT_TRUE(test::same_bytes(test::read_bytes(receiver_dir.file(name.path)), source))
        << "the copy differs from the source";
}

INSTANTIATE_TEST_SUITE_P(Pairings, NamedTransfer,
                         testing::Combine(testing::ValuesIn(test::windows_pairings()), testing::ValuesIn(names)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).what;
                         });

// A name as Wine's console shows it on a terminal: it keeps one UTF-16 unit
// a cell, so each half of a surrogate pair reaches the terminal alone, as a
// replacement character. A Windows console shows the character itself.
std::string as_wine_console_shows(const std::string& name) {
    const std::string replacement = "\xEF\xBF\xBD";
    std::string shown;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (static_cast<unsigned char>(name[i]) >= 0xF0) {
            shown += replacement + replacement;
            i += 3;
        } else {
            shown += name[i];
        }
    }
    return shown;
}

// A Windows receiver whose destination is taken: refused with Windows' own
// code, the file left as it was, and on a terminal the name as it was typed.
class TakenName : public testing::TestWithParam<Name> {};

TEST_P(TakenName, IsRefusedWithTheWindowsCodeAndNamedInWords) {
    const Name& name = GetParam();
    KALMIROD_REQUIRE_TOOL(test::windows_tool());
    test::ScratchDir dir;
    const std::string file = file_argument(name, dir);
    test::write_bytes(dir.file(name.path), "keep");
    test::Socket listener = test::listen_tcp("127.0.0.1", 0);
    test::Running running =
        test::start(test::windows_tool(), {"cr", "127.0.0.1", std::to_string(test::local_port(listener)), file},
                    dir.path, test::Output::CAPTURED, test::Errors::TERMINAL);
    test::Socket peer = test::accept_tcp(listener, 60s);
    ASSERT_TRUE(peer.valid()) << "kalmirod.exe never connected";
    ASSERT_TRUE(test::send_all(peer, test::header(5) + "hello"));
    test::Outcome outcome = test::finish(running, 60s);
    EXPECT_EQ(outcome.output, CONNECTED + expecting_line(5) + "CreateFile() failed ecode 0x50\r\n");
    EXPECT_EQ(outcome.status, 0x50);
    EXPECT_EQ(test::read_bytes(dir.file(name.path)), "keep");
    EXPECT_EQ(names_under(dir.path), std::set<std::string>{name.path});

    const std::vector<std::string> notes = test::notes_in(outcome.errors);
    ASSERT_FALSE(notes.empty()) << testing::PrintToString(outcome.errors);
    const std::string& note = notes.back();
    const std::string named = "kalmirod: " + as_wine_console_shows(file) + ": cannot create: ";
    const std::string hint = " (remove it or give another name)";
    EXPECT_TRUE(note.starts_with(named) && note.ends_with(hint)) << note;
}

INSTANTIATE_TEST_SUITE_P(Names, TakenName, testing::ValuesIn(names), test::row_name<Name>);

// A Windows receiver that ends before a byte of the body removes the file it
// created, by its name: interrupted with Ctrl+C (the console handler's
// removal), or failing when the peer closes early (the run's own).
enum class EmptyEnd { CTRL_C, PEER_CLOSES };

struct EmptyRow {
    std::string what;
    EmptyEnd end;
    Name name;
};

void PrintTo(const EmptyRow& row, std::ostream* out) { *out << row.what; }

const EmptyRow empty_rows[] = {
    {"ctrl_c_cyrillic", EmptyEnd::CTRL_C, names[0]},
    {"ctrl_c_emoji", EmptyEnd::CTRL_C, names[2]},
    {"ctrl_c_long_path", EmptyEnd::CTRL_C, names[5]},
    {"peer_closes_cjk", EmptyEnd::PEER_CLOSES, names[1]},
    {"peer_closes_long_path", EmptyEnd::PEER_CLOSES, names[6]},
};

class EmptyDestination : public testing::TestWithParam<EmptyRow> {};

TEST_P(EmptyDestination, IsRemovedByItsName) {
    const EmptyRow& row = GetParam();
    KALMIROD_REQUIRE_TOOL(test::windows_tool());
    test::ScratchDir dir;
    const std::string file = file_argument(row.name, dir);
    const std::uint64_t announced = 1 << 20;
    test::Session session = test::open_session("cr", file, dir.path, test::windows_tool());
    ASSERT_TRUE(session.peer.valid()) << "kalmirod.exe never connected";
    ASSERT_TRUE(test::send_all(session.peer, test::header(announced)));
    // Created, reserved, and no byte of the body in it.
    ASSERT_TRUE(test::wait_for_body(session.tool.pid, dir.file(row.name.path), 0, 1, 60s));
    if (row.end == EmptyEnd::CTRL_C) {
        ASSERT_EQ(kill(session.tool.pid, SIGINT), 0);
    } else {
        session.peer = test::Socket();
    }
    test::Outcome outcome = test::finish(session.tool, 60s);
    if (row.end == EmptyEnd::CTRL_C) {
        EXPECT_EQ(outcome.output, CONNECTED + expecting_line(announced));
        EXPECT_EQ(outcome.status, 0x3a);
    } else {
        EXPECT_EQ(outcome.output, CONNECTED + expecting_line(announced) + eof_line(0) + incomplete_line("0x26"));
        EXPECT_EQ(outcome.status, 0x26);
    }
    EXPECT_EQ(names_under(dir.path), std::set<std::string>{}) << "the empty destination is still there";
}

INSTANTIATE_TEST_SUITE_P(Rows, EmptyDestination, testing::ValuesIn(empty_rows), test::row_name<EmptyRow>);

// Wine opens a path of any length, the classic limit or not, so which form
// the program gives is read from Wine's trace of CreateFileW: a path past the
// limit goes as the absolute \\?\ form, which lifts it on Windows, and a
// short one exactly as it was given, as the system has always taken it.
struct PathForm {
    std::string what;
    test::Side side;
    std::string path;
    bool unlimited;
};

void PrintTo(const PathForm& row, std::ostream* out) { *out << row.what; }

const PathForm path_forms[] = {
    {"long_source", test::Side::SENDER, long_relative_path(), true},
    {"short_source", test::Side::SENDER, "short name.bin", false},
    {"long_destination", test::Side::RECEIVER, long_relative_path(), true},
    {"short_destination", test::Side::RECEIVER, "short name.bin", false},
};

// A text as Wine's trace prints a wide string: each backslash doubled.
std::string as_traced(const std::string& text) {
    std::string traced;
    for (char c : text) traced += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return traced;
}

class PathFormGiven : public testing::TestWithParam<PathForm> {};

TEST_P(PathFormGiven, IsTheUnlimitedOneOnlyPastTheLimit) {
    const PathForm& row = GetParam();
    KALMIROD_REQUIRE_TOOL(test::windows_tool());
    test::ScratchDir dir;
    fs::create_directories(fs::path(dir.file(row.path)).parent_path());
    if (row.side == test::Side::SENDER) test::write_bytes(dir.file(row.path), "hello");
    test::Socket listener = test::listen_tcp("127.0.0.1", 0);
    const std::string mode = row.side == test::Side::SENDER ? "cs" : "cr";
    // The trace goes to a file: a pipe nobody reads while the test waits for
    // the connection would fill and stop the program.
    test::ScratchDir traced;
    const test::Tool tool = test::windows_tool();
    std::vector<std::string> argv = {"sh", "-c", "WINEDEBUG=trace+file exec \"$@\" 2>\"$0\"", traced.file("trace")};
    argv.insert(argv.end(), tool.launcher.begin(), tool.launcher.end());
    for (const std::string& argument :
         {tool.path, mode, std::string("127.0.0.1"), std::to_string(test::local_port(listener)), row.path})
        argv.push_back(argument);
    test::Running running = test::start_command(argv, dir.path);
    test::Socket peer = test::accept_tcp(listener, 60s);
    ASSERT_TRUE(peer.valid()) << "kalmirod.exe never connected";
    if (row.side == test::Side::RECEIVER) {
        ASSERT_TRUE(test::send_all(peer, test::header(5) + "hello"));
    } else {
        bool closed = false;
        test::receive_until_close(peer, &closed);
    }
    peer = test::Socket();
    test::Outcome outcome = test::finish(running, 60s);
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(test::read_bytes(dir.file(row.path)), "hello");

    // Wine's drive Z: is this system's /.
    std::string windows_path = "Z:" + dir.file(row.path);
    for (char& c : windows_path)
        if (c == '/') c = '\\';
    const std::string unlimited = "CreateFileW L\"" + as_traced("\\\\?\\" + windows_path.substr(0, 100));
    const std::string as_given = "CreateFileW L\"" + as_traced(row.path) + "\"";
    const std::string trace = test::read_bytes(traced.file("trace"));
    ASSERT_NE(trace.find("CreateFileW L\""), std::string::npos) << "Wine traced no CreateFileW";
    EXPECT_EQ(trace.find(unlimited) != std::string::npos, row.unlimited) << unlimited;
    EXPECT_EQ(trace.find(as_given) != std::string::npos, !row.unlimited) << as_given;
}

INSTANTIATE_TEST_SUITE_P(Rows, PathFormGiven, testing::ValuesIn(path_forms), test::row_name<PathForm>);

// A command line that is not Unicode at all, a lone surrogate in FILE, which
// only a Windows program can give: the run ends at its start with the
// conversion's code, before it touches a file or the network. Wine hands on
// the status's low byte.
TEST(LoneSurrogate, EndsTheRunAtItsStartWithTheConversionsCode) {
    const test::Tool tool = test::windows_tool();
    KALMIROD_REQUIRE_TOOL(tool);
    if (std::string(KALMIROD_LONE_SURROGATE).empty()) {
        if (test::windows_required()) FAIL() << "no mingw-w64 compiler to build the starter with";
        GTEST_SKIP() << "no mingw-w64 compiler to build the starter with";
    }
    test::ScratchDir dir;
    // Wine's drive Z: is this system's /.
    std::string program = "Z:" + fs::absolute(tool.path).string();
    for (char& c : program)
        if (c == '/') c = '\\';
    test::Running running = test::start(test::Tool{tool.name, tool.launcher, KALMIROD_LONE_SURROGATE}, {program},
                                        dir.path, test::Output::CAPTURED, test::Errors::CAPTURED);
    test::Outcome outcome = test::finish(running, 60s);
    EXPECT_EQ(outcome.output, "CommandLineToArgvW() failed ecode 0x459\r\n");
    EXPECT_EQ(outcome.status, 0x459 & 0xff);
    EXPECT_TRUE(outcome.errors.starts_with("kalmirod: cannot read its command line: ")) << outcome.errors;
    EXPECT_EQ(names_under(dir.path), std::set<std::string>{});
}

// The version resource, read back from the built program by binutils' own
// reader of resources, as Explorer's properties read it: the project's one
// version number as file and product version, the product's name and its
// description.
TEST(VersionResource, GivesTheProjectsVersionNameAndDescription) {
    const test::Tool tool = test::windows_tool();
    KALMIROD_REQUIRE_TOOL(tool);
    if (!test::exists(KALMIROD_WINDRES)) {
        if (test::windows_required()) FAIL() << "no windres to read the resources with";
        GTEST_SKIP() << "no windres to read the resources with (install binutils-mingw-w64-x86-64)";
    }
    test::Outcome read =
        test::run_command({KALMIROD_WINDRES, "--input-format=coff", "--output-format=rc", "-i", tool.path});
    ASSERT_EQ(read.status, 0) << read.output;
    const std::string version = KALMIROD_VERSION;
    std::string numbers = version;
    for (std::size_t dot; (dot = numbers.find('.')) != std::string::npos;) numbers.replace(dot, 1, ", ");
    for (const std::string& line :
         {" FILEVERSION " + numbers + ", 0\n", " PRODUCTVERSION " + numbers + ", 0\n",
          "VALUE \"FileVersion\", \"" + version + "\"\n", "VALUE \"ProductVersion\", \"" + version + "\"\n",
          std::string("VALUE \"ProductName\", \"kalmirod\"\n"),
          std::string("VALUE \"OriginalFilename\", \"kalmirod.exe\"\n"),
          "VALUE \"FileDescription\", \"" + std::string(KALMIROD_DESCRIPTION) + "\"\n"})
        EXPECT_NE(read.output.find(line), std::string::npos) << line << "in:\n" << read.output;
}

}  // namespace
