// A transfer between separate network stacks, black box: three network
// namespaces on one bridge, a transfer between two of them in either role,
// and the third turned away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"
#include "hosts.h"
#include "messages.h"
#include "proc.h"
#include "process.h"
#include "session.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;
using test::Side;

TEST(SeparateHosts, TransfersInBothRolesAndAThirdHostIsTurnedAway) {
    if (!test::is_root()) GTEST_SKIP() << "network namespaces need root";
    test::ThreeHosts hosts;
    ASSERT_TRUE(hosts.ready) << "could not build the namespaces";
    test::ScratchDir dir;
    const std::string contents = test::random_bytes(3 << 20, 11);
    test::write_bytes(dir.file("source"), contents);
    const std::string tool = test::linux_tool().path;
    struct Row {
        const char* what;
        int receiver;  // host 1 or 2; the sender is the other one
        Side listener;
    };
    const Row rows[] = {{"host 1 receives as server", 1, Side::RECEIVER}, {"host 2 sends as server", 1, Side::SENDER}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const bool receiver_listens = row.listener == Side::RECEIVER;
        int sender = 3 - row.receiver;
        int server = receiver_listens ? row.receiver : sender;
        std::uint16_t port = test::free_port();
        std::string dest = dir.file("received-" + std::to_string(port));
        std::vector<std::string> receive = {tool, test::mode(Side::RECEIVER, row.listener), test::host_address(sender),
                                            std::to_string(port), dest};
        std::vector<std::string> send = {tool, test::mode(Side::SENDER, row.listener), test::host_address(row.receiver),
                                         std::to_string(port), dir.file("source")};
        test::Running server_run = test::start_command(hosts.in(server, receiver_listens ? receive : send));
        ASSERT_TRUE(test::wait_for_listener(server_run.pid, port));

        // Host 3 calls and stays until the server hangs up on it.
        std::string knock = "exec 3<>/dev/tcp/" + test::host_address(server) + "/" + std::to_string(port) +
                            " || exit 9; read -t 10 -u 3 line; echo \"read $?\"";
        test::Outcome stranger = test::run_command(hosts.in(3, {"bash", "-c", knock}));
        EXPECT_EQ(stranger.output, "read 1\n") << "host 3 was not hung up on";
        ASSERT_TRUE(test::wait_for_output(server_run, NON_PEER));

        test::Running client_run = test::start_command(hosts.in(3 - server, receiver_listens ? send : receive));
        test::Outcome client = test::finish(client_run);
        test::Outcome served = test::finish(server_run);
        const test::Outcome& got = receiver_listens ? served : client;
        const test::Outcome& sent = receiver_listens ? client : served;
        const std::string turned_away = CONNECTING + NON_PEER + DONE;
        EXPECT_EQ(got.output, (receiver_listens ? turned_away : CONNECTED) + expecting_line(contents.size()) +
                                  completed_line(contents.size()));
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(sent.output, (receiver_listens ? CONNECTED : turned_away) + sent_line(contents.size()));
        EXPECT_EQ(sent.status, 0);
        EXPECT_TRUE(test::same_bytes(test::read_bytes(dest), contents));
    }
}

}  // namespace
