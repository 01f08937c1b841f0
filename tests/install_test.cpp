// Installing and packaging, black box: cmake --install and cpack on the built
// trees, then the installed or unpacked program run as it would be after a
// real installation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "messages.h"
#include "process.h"
#include "session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::printed::USAGE;

// Packaging strips and copies a whole tree; on a loaded machine that is
// seconds, not the default half-minute of a tool run.
constexpr auto PACKAGING_LIMIT = 120s;

// CPack first builds a Makefiles tree's preinstall target, which, as for
// `make install`, builds everything; here that would rebuild, mid-run, the
// programs that other tests are running. For a Ninja tree it runs no build
// step, and the install itself is the tree's own install script either way,
// so the tests package a tree as it was built by naming that generator.
const std::string AS_BUILT = "CPACK_CMAKE_GENERATOR=Ninja";

// Every regular file under `root`, by its path relative to it.
std::set<std::string> files_under(const std::string& root) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory()) files.insert(fs::relative(entry.path(), root).string());
    return files;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What a command writes to standard error, alone: its standard output is
// thrown away.
test::Outcome error_output_of(const std::string& command, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"sh", "-c", command + " \"$@\" 2>&1 >/dev/null", "sh"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return test::run_command(argv);
}

void expect_usage_from(const test::Tool& tool) {
    test::ScratchDir cwd;
    test::Outcome outcome = test::run(tool, {}, cwd.path);
    EXPECT_EQ(outcome.output, USAGE) << tool.path;
    EXPECT_EQ(outcome.status, 87) << tool.path;
}

TEST(Install, PutsTheProgramAndItsPageUnderThePrefix) {
    test::ScratchDir prefix;
    test::Outcome install =
        test::run_command({KALMIROD_CMAKE, "--install", KALMIROD_BUILD_DIR, "--prefix", prefix.path});
    ASSERT_EQ(install.status, 0) << install.output;
    EXPECT_EQ(files_under(prefix.path),
              (std::set<std::string>{"bin/kalmirod", "share/bash-completion/completions/kalmirod",
                                     "share/man/man1/kalmirod.1"}));

    expect_usage_from(test::Tool{"installed", {}, prefix.file("bin/kalmirod")});

    const std::string page = prefix.file("share/man/man1/kalmirod.1");
    test::Outcome warnings = error_output_of("man --warnings -l", {page});
    EXPECT_EQ(warnings.output, "");
    EXPECT_EQ(warnings.status, 0);
    // man looks the page up by name under the prefix, as it would under /usr.
    test::Outcome found = test::run_command({"man", "-M", prefix.file("share/man"), "-w", "kalmirod"});
    EXPECT_EQ(found.output, page + "\n");
    // mandoc's own check, at the level of warnings: naming the system in .Os,
    // which the page does, is only a note of style to it.
    test::Outcome lint = test::run_command({"sh", "-c", "mandoc -T lint -W warning \"$1\" 2>&1", "sh", page});
    EXPECT_EQ(lint.output, "");
    EXPECT_EQ(lint.status, 0);
}

// The page as the build configures it, with the project's version.
const std::string CONFIGURED_PAGE = std::string(KALMIROD_BUILD_DIR) + "/man/kalmirod.1";

TEST(Install, ManPageRendersEverySection) {
    test::Outcome rendered =
        test::run_command({"sh", "-c", "MANWIDTH=80 man -l \"$1\" | col -b", "sh", CONFIGURED_PAGE});
    ASSERT_EQ(rendered.status, 0);
    std::vector<std::string> lines = lines_of(rendered.output);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    // The last line is the page's footer: it names the program and its
    // version where the system would go.
    ASSERT_FALSE(lines.empty());
    const std::string named = "kalmirod " KALMIROD_VERSION;
    const std::string footer = lines.back();
    EXPECT_TRUE(footer.compare(0, named.size(), named) == 0 && footer.size() > named.size() &&
                (footer[named.size()] == ' ' || footer[named.size()] == '\t'))
        << footer;
    lines.pop_back();
    std::vector<std::string> headings;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(headings),
                 [](const std::string& line) { return !line.empty() && line[0] >= 'A' && line[0] <= 'Z'; });
    // The first line is the page's header.
    ASSERT_GE(headings.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(headings.begin() + 1, headings.end()),
              (std::vector<std::string>{"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES", "SEE ALSO",
                                        "CAVEATS", "SECURITY CONSIDERATIONS"}));
}

// What the completion installed under `prefix` offers for the words typed,
// the last of them the one being completed, from an interactive bash in
// `cwd` that has only that file loaded; one line a word.
std::string completions(const std::string& prefix, const std::string& cwd, const std::vector<std::string>& words) {
    const std::string script =
        "source \"$1/share/bash-completion/completions/kalmirod\" || exit 9; shift; cd \"$1\" && shift; "
        "COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _kalmirod; printf '%s\\n' \"${COMPREPLY[@]}\" | "
        "sort";
    // An interactive bash without a terminal says so on standard error.
    std::vector<std::string> argv = {
        "sh",   "-c", "exec \"$@\" 2>/dev/null", "sh", "bash", "--norc", "--noprofile", "-i", "-c", script, "bash",
        prefix, cwd};
    argv.insert(argv.end(), words.begin(), words.end());
    return test::run_command(argv).output;
}

// bash offers the two letters, then files for FILE, and after a sender's -
// the commands; a receiver takes nothing after FILE.
TEST(Install, BashCompletesTheModeThenFilesAndAfterADashCommands) {
    test::ScratchDir prefix, cwd;
    test::Outcome install =
        test::run_command({KALMIROD_CMAKE, "--install", KALMIROD_BUILD_DIR, "--prefix", prefix.path});
    ASSERT_EQ(install.status, 0) << install.output;
    test::write_bytes(cwd.file("source.img"), "x");
    test::write_bytes(cwd.file("second.img"), "x");
    test::write_bytes(cwd.file("other"), "x");
    const std::string p = prefix.path, d = cwd.path;
    EXPECT_EQ(completions(p, d, {"kalmirod", ""}), "cr\ncs\nsr\nss\n");
    EXPECT_EQ(completions(p, d, {"kalmirod", "s"}), "sr\nss\n");
    EXPECT_EQ(completions(p, d, {"kalmirod", "--"}), "--help\n--version\n");
    EXPECT_EQ(completions(p, d, {"kalmirod", "cs", "192.0.2.10", ""}), "\n");
    EXPECT_EQ(completions(p, d, {"kalmirod", "cs", "192.0.2.10", "5001", "s"}), "second.img\nsource.img\n");
    EXPECT_EQ(completions(p, d, {"kalmirod", "sr", "192.0.2.10", "5001", "o"}), "other\n");
    const std::string commands = completions(p, d, {"kalmirod", "cs", "192.0.2.10", "5001", "-", "ta"});
    EXPECT_NE(("\n" + commands).find("\ntar\n"), std::string::npos) << commands;
    EXPECT_EQ(commands.find(".img"), std::string::npos) << commands;
    EXPECT_EQ(completions(p, d, {"kalmirod", "cs", "192.0.2.10", "5001", "-", "tar", "-cf", "-", "sou"}),
              "source.img\n");
    const std::string receiving = completions(p, d, {"kalmirod", "cr", "192.0.2.10", "5001", "-", "ta"});
    EXPECT_NE(("\n" + receiving).find("\ntar\n"), std::string::npos) << receiving;
    EXPECT_EQ(completions(p, d, {"kalmirod", "cr", "192.0.2.10", "5001", "copy", "ta"}), "\n");

    // bash-completion finds it by the command's name under a data directory
    // of its search path, as it would under /usr/share.
    if (!test::exists("/usr/share/bash-completion/bash_completion"))
        GTEST_SKIP() << "bash-completion is missing: scripts/install-dependencies installs it";
    test::Outcome loaded = test::run_command(
        {"sh", "-c", "exec \"$@\" 2>/dev/null", "sh", "bash", "--norc", "--noprofile", "-i", "-c",
         "source /usr/share/bash-completion/bash_completion; XDG_DATA_DIRS=\"$1/share\" __load_completion kalmirod && "
         "complete -p kalmirod",
         "bash", p});
    EXPECT_EQ(loaded.output, "complete -F _kalmirod kalmirod\n");
}

std::string field(const std::string& deb, const std::string& name) {
    test::Outcome outcome = test::run_command({"dpkg-deb", "-f", deb, name});
    EXPECT_EQ(outcome.status, 0) << name;
    return outcome.output;
}

TEST(DebianPackage, HoldsTheProgramAndItsPageAndTheProgramRuns) {
    test::ScratchDir out;
    test::Outcome cpack = test::run_command({KALMIROD_CPACK, "-G", "DEB", "-D", AS_BUILT, "--config",
                                             std::string(KALMIROD_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.path},
                                            PACKAGING_LIMIT);
    ASSERT_EQ(cpack.status, 0) << cpack.output;
    const std::string architecture = test::run_command({"dpkg", "--print-architecture"}).output;
    ASSERT_FALSE(architecture.empty());
    const std::string deb = out.file("kalmirod_1.0.0_" + architecture.substr(0, architecture.size() - 1) + ".deb");
    ASSERT_TRUE(test::exists(deb)) << cpack.output;

    EXPECT_EQ(field(deb, "Package"), "kalmirod\n");
    EXPECT_EQ(field(deb, "Version"), "1.0.0\n");
    EXPECT_EQ(field(deb, "Architecture"), architecture);
    EXPECT_EQ(field(deb, "Section"), "net\n");
    EXPECT_TRUE(std::regex_match(field(deb, "Maintainer"), std::regex("[^<>\n]+ <[^<>@ \n]+@[^<>@ \n]+>\n")));
    // The summary, then one paragraph: no line of its own holds the " ."
    // that would start a second.
    std::vector<std::string> description = lines_of(field(deb, "Description"));
    ASSERT_GE(description.size(), 2u);
    EXPECT_EQ(description[0], "Moves one file over one IPv4 TCP connection");
    for (std::size_t i = 1; i < description.size(); ++i) {
        EXPECT_EQ(description[i].substr(0, 1), " ") << description[i];
        EXPECT_NE(description[i], " .");
    }
    EXPECT_TRUE(std::regex_search(field(deb, "Depends"), std::regex("(^|, )libc6 \\(>= [0-9.]+\\)")));

    test::Outcome contents = test::run_command({"dpkg-deb", "-c", deb});
    ASSERT_EQ(contents.status, 0);
    // Each file by its path, with its mode and owner as dpkg-deb shows them.
    std::map<std::string, std::string> files;
    for (const std::string& line : lines_of(contents.output))
        if (!line.empty() && line[0] != 'd')
            files[line.substr(line.rfind(' ') + 1)] = line.substr(0, line.find(' ', 11));
    EXPECT_EQ(files, (std::map<std::string, std::string>{
                         {"./usr/bin/kalmirod", "-rwxr-xr-x root/root"},
                         {"./usr/share/bash-completion/completions/kalmirod", "-rw-r--r-- root/root"},
                         {"./usr/share/doc/kalmirod/changelog.gz", "-rw-r--r-- root/root"},
                         {"./usr/share/doc/kalmirod/copyright", "-rw-r--r-- root/root"},
                         {"./usr/share/man/man1/kalmirod.1.gz", "-rw-r--r-- root/root"}}));

    test::ScratchDir root;
    ASSERT_EQ(test::run_command({"dpkg-deb", "-x", deb, root.path}).status, 0);
    const test::Tool unpacked{"unpacked", {}, root.file("usr/bin/kalmirod")};
    expect_usage_from(unpacked);

    // The unpacked program against the build's, each way round.
    const std::string body = test::random_bytes(1024 * 1024 + 3, 11);
    for (bool unpacked_sends : {true, false}) {
        SCOPED_TRACE(unpacked_sends ? "unpacked program sends" : "unpacked program receives");
        test::ScratchDir sender_dir, receiver_dir;
        test::write_bytes(sender_dir.file("source"), body);
        test::Pair pair = test::start_pair(test::Side::RECEIVER,
                                           {unpacked_sends ? unpacked : test::linux_tool(), "source", sender_dir.path},
                                           {unpacked_sends ? test::linux_tool() : unpacked, "copy", receiver_dir.path});
        ASSERT_TRUE(pair.listening) << "receiver never listened";
        EXPECT_TRUE(test::completed_whole(test::finish_both(pair), body.size(), sender_dir.file("source"),
                                          receiver_dir.file("copy")));
    }
}

// The zip's README, for the person who runs the program on Windows: every
// line ends in CR LF, and it is the template with the project's version in
// it, saying how to run both ends, what the firewall needs and what the
// statuses mean.
void expect_windows_readme(const std::string& readme) {
    ASSERT_FALSE(readme.empty());
    std::size_t lines = 0, bare_line_feeds = 0, lone_carriage_returns = 0;
    for (std::size_t i = 0; i < readme.size(); ++i) {
        if (readme[i] == '\n') ++lines;
        if (readme[i] == '\n' && (i == 0 || readme[i - 1] != '\r')) ++bare_line_feeds;
        if (readme[i] == '\r' && (i + 1 == readme.size() || readme[i + 1] != '\n')) ++lone_carriage_returns;
    }
    EXPECT_EQ(bare_line_feeds, 0u);
    EXPECT_EQ(lone_carriage_returns, 0u);
    EXPECT_TRUE(readme.ends_with("\r\n"));
    std::string expected;
    for (const std::string& line :
         lines_of(test::read_bytes(std::string(KALMIROD_SOURCE_DIR) + "/packaging/windows/README.txt.in")))
        expected += std::regex_replace(line, std::regex("@PROJECT_VERSION@"), KALMIROD_VERSION) + "\r\n";
    EXPECT_EQ(readme, expected);
    EXPECT_GT(lines, 50u);
    for (const char* words :
         {"kalmirod " KALMIROD_VERSION " for Windows", "PS C:\\Tools> .\\kalmirod.exe sr ", "C:\\Tools> kalmirod cs ",
          "New-NetFirewallRule -DisplayName kalmirod -Direction Inbound -Program C:\\Tools\\kalmirod.exe -Protocol TCP "
          "-LocalPort 5001 -Action Allow",
          "$LASTEXITCODE", "%ERRORLEVEL%", "0x50", "0x274d", "0xC000013A"})
        EXPECT_NE(readme.find(words), std::string::npos) << words;
}

// The Windows build is found through its program, as the other Windows tests
// find it; its tree is packaged as it was built.
class WindowsZip : public testing::TestWithParam<test::Tool> {};

TEST_P(WindowsZip, HoldsTheProgramAndItsDocumentsAndTheProgramRuns) {
    const test::Tool& tool = GetParam();
    KALMIROD_REQUIRE_TOOL(tool);
    const std::string build = fs::path(tool.path).parent_path().string();
    if (!test::exists(build + "/CPackConfig.cmake")) {
        const std::string reason = build + " has no CPackConfig.cmake: configure it again";
        if (test::windows_required()) FAIL() << reason;
        GTEST_SKIP() << reason;
    }
    test::ScratchDir out;
    test::Outcome cpack = test::run_command(
        {KALMIROD_CPACK, "-G", "ZIP", "-D", AS_BUILT, "--config", build + "/CPackConfig.cmake", "-B", out.path},
        PACKAGING_LIMIT);
    ASSERT_EQ(cpack.status, 0) << cpack.output;
    const std::string zip = out.file("kalmirod-1.0.0-win64.zip");
    ASSERT_TRUE(test::exists(zip)) << cpack.output;

    test::Outcome names = test::run_command({"unzip", "-Z1", zip});
    ASSERT_EQ(names.status, 0);
    std::vector<std::string> listed = lines_of(names.output);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
              (std::set<std::string>{"kalmirod-1.0.0-win64/kalmirod.exe", "kalmirod-1.0.0-win64/README.txt",
                                     "kalmirod-1.0.0-win64/LICENSE"}));

    test::ScratchDir root;
    ASSERT_EQ(test::run_command({"unzip", "-q", zip, "-d", root.path}).status, 0);
    const std::string folder = root.file("kalmirod-1.0.0-win64");
    EXPECT_TRUE(test::same_contents(std::string(KALMIROD_SOURCE_DIR) + "/LICENSE", folder + "/LICENSE"));
    expect_windows_readme(test::read_bytes(folder + "/README.txt"));
    expect_usage_from(test::Tool{tool.name, tool.launcher, folder + "/kalmirod.exe"});
}

INSTANTIATE_TEST_SUITE_P(Builds, WindowsZip, testing::Values(test::windows_tool()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
