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
    EXPECT_EQ(files_under(prefix.path), (std::set<std::string>{"bin/kalmirod", "share/man/man1/kalmirod.1"}));

    expect_usage_from(test::Tool{"installed", {}, prefix.file("bin/kalmirod")});

    const std::string page = prefix.file("share/man/man1/kalmirod.1");
    test::Outcome warnings = error_output_of("man --warnings -l", {page});
    EXPECT_EQ(warnings.output, "");
    EXPECT_EQ(warnings.status, 0);
    // man looks the page up by name under the prefix, as it would under /usr.
    test::Outcome found = test::run_command({"man", "-M", prefix.file("share/man"), "-w", "kalmirod"});
    EXPECT_EQ(found.output, page + "\n");
}

TEST(Install, ManPageRendersEverySection) {
    test::Outcome rendered = test::run_command(
        {"sh", "-c", "MANWIDTH=80 man -l \"$1\" | col -b", "sh", std::string(KALMIROD_SOURCE_DIR) + "/man/kalmirod.1"});
    ASSERT_EQ(rendered.status, 0);
    std::vector<std::string> lines = lines_of(rendered.output);
    std::vector<std::string> headings;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(headings),
                 [](const std::string& line) { return !line.empty() && line[0] >= 'A' && line[0] <= 'Z'; });
    // The first and the last line are the page's header and footer.
    ASSERT_GE(headings.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(headings.begin() + 1, headings.end() - 1),
              (std::vector<std::string>{"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES", "SEE ALSO",
                                        "CAVEATS", "SECURITY CONSIDERATIONS"}));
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
    EXPECT_EQ(files,
              (std::map<std::string, std::string>{{"./usr/bin/kalmirod", "-rwxr-xr-x root/root"},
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
              (std::set<std::string>{"kalmirod-1.0.0-win64/kalmirod.exe", "kalmirod-1.0.0-win64/README.md",
                                     "kalmirod-1.0.0-win64/LICENSE"}));

    test::ScratchDir root;
    ASSERT_EQ(test::run_command({"unzip", "-q", zip, "-d", root.path}).status, 0);
    const std::string folder = root.file("kalmirod-1.0.0-win64");
    for (const char* document : {"README.md", "LICENSE"})
        EXPECT_TRUE(test::same_contents(std::string(KALMIROD_SOURCE_DIR) + "/" + document, folder + "/" + document))
            << document;
    expect_usage_from(test::Tool{tool.name, tool.launcher, folder + "/kalmirod.exe"});
}

INSTANTIATE_TEST_SUITE_P(Builds, WindowsZip, testing::Values(test::windows_tool()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
