// The tool's own priority, black box: a running server has the idle CPU
// scheduling policy and the idle I/O class, whichever way the file goes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ostream>
#include <string>

#include "builds.h"
#include "files.h"
#include "proc.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

// Field 41 of /proc/PID/stat: the scheduling policy.
int scheduling_policy(pid_t pid) {
    const std::string policy = test::stat_field(pid, 41);
    return policy.empty() ? -1 : std::stoi(policy);
}

struct Row {
    const char* what;
    const char* mode;
    const char* file;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.what; }

const Row rows[] = {{"receiving server", "sr", "received"}, {"sending server", "ss", "source"}};

class IdlePriority : public testing::TestWithParam<Row> {};

TEST_P(IdlePriority, AWaitingRunHasTheIdleSchedulingPolicyAndTheIdleIoClass) {
    constexpr int SCHED_IDLE_POLICY = 5;
    const Row& row = GetParam();
    // Only meaningful if the tool did not simply inherit it.
    ASSERT_NE(scheduling_policy(getpid()), SCHED_IDLE_POLICY);
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), "x");
    std::uint16_t port = test::free_port();
    test::Running server =
        test::start(test::linux_tool(), {row.mode, "127.0.0.1", std::to_string(port), dir.file(row.file)});
    ASSERT_TRUE(test::wait_for_listener(server.pid, port));
    EXPECT_EQ(scheduling_policy(server.pid), SCHED_IDLE_POLICY);
    test::Outcome chrt = test::run_command({"chrt", "-p", std::to_string(server.pid)});
    EXPECT_NE(chrt.output.find("SCHED_IDLE"), std::string::npos) << chrt.output;
    test::Outcome ionice = test::run_command({"ionice", "-p", std::to_string(server.pid)});
    EXPECT_EQ(ionice.output, "idle\n");
}

INSTANTIATE_TEST_SUITE_P(Servers, IdlePriority, testing::ValuesIn(rows), test::row_name<Row>);

}  // namespace
