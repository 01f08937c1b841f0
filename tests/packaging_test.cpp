// What the build promises a packager and an installer, black box: the .deb
// passes Debian's own checker, and `make install` in a tree that was only
// configured builds the program before it installs it.
#include <gtest/gtest.h>

#include <string>

#include "files.h"
#include "messages.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

// Packing, checking and building from nothing each take seconds, and much
// longer beside a loaded suite.
constexpr auto PACKAGING_LIMIT = 120s;
constexpr auto BUILD_LIMIT = 280s;

// The .deb as a user makes it from this build tree, packed as the tree was
// built: see AS_BUILT in install_test.cpp.
std::string pack_deb(const test::ScratchDir& out) {
    test::Outcome cpack =
        test::run_command({KALMIROD_CPACK, "-G", "DEB", "-D", "CPACK_CMAKE_GENERATOR=Ninja", "--config",
                           std::string(KALMIROD_BUILD_DIR) + "/CPackConfig.cmake", "-B", out.path},
                          PACKAGING_LIMIT);
    EXPECT_EQ(cpack.status, 0) << cpack.output;
    std::string architecture = test::run_command({"dpkg", "--print-architecture"}).output;
    if (!architecture.empty()) architecture.pop_back();
    return out.file("kalmirod_1.0.0_" + architecture + ".deb");
}

TEST(DebianPolicy, LintianFindsNoErrorAndNoWarning) {
    test::Outcome found = test::run_command({"sh", "-c", "command -v lintian"});
    ASSERT_EQ(found.status, 0) << "lintian is missing: scripts/install-dependencies installs it";
    test::ScratchDir out;
    const std::string deb = pack_deb(out);
    ASSERT_TRUE(test::exists(deb)) << deb;
    // Lintian prints one line per finding; without -I and --pedantic only
    // errors (E:) and warnings (W:). It says on stderr that it runs as root.
    test::Outcome lintian =
        test::run_command({"lintian", "--fail-on", "error,warning", "--no-tag-display-limit", deb}, PACKAGING_LIMIT);
    EXPECT_EQ(lintian.output, "");
    EXPECT_EQ(lintian.status, 0);
}

TEST(InstallTarget, BuildsTheProgramInATreeThatWasOnlyConfigured) {
    test::ScratchDir build, prefix;
    test::Outcome configure = test::run_command({KALMIROD_CMAKE, "-S", KALMIROD_SOURCE_DIR, "-B", build.path,
                                                 "-DKALMIROD_TESTS=OFF", "-DCMAKE_INSTALL_PREFIX=" + prefix.path},
                                                BUILD_LIMIT);
    ASSERT_EQ(configure.status, 0) << configure.output;
    ASSERT_FALSE(test::exists(build.file("kalmirod")));

    test::Outcome install =
        test::run_command({KALMIROD_CMAKE, "--build", build.path, "--target", "install", "-j", "2"}, BUILD_LIMIT);
    ASSERT_EQ(install.status, 0) << install.output;
    test::ScratchDir cwd;
    test::Outcome usage = test::run(test::Tool{"installed", {}, prefix.file("bin/kalmirod")}, {}, cwd.path);
    EXPECT_EQ(usage.output, test::printed::USAGE);
    EXPECT_EQ(usage.status, 87);
}

}  // namespace
