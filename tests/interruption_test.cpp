// A receiver disturbed from outside, black box: stopped and continued inside
// the header, and cut off by a reset inside it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "messages.h"
#include "peer.h"
#include "process.h"
#include "session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace test::printed;

// The state letter of /proc/PID/stat: 'T' once a stop has taken effect.
char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t after_name = all.rfind(')');
    return after_name == std::string::npos || after_name + 2 >= all.size() ? '?' : all[after_name + 2];
}

bool wait_for_state(pid_t pid, char state, std::chrono::milliseconds limit = 10s) {
    auto deadline = Clock::now() + limit;
    for (int i = 0; i < 10000 && Clock::now() < deadline; ++i) {
        if (process_state(pid) == state) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Ends the connection with a reset instead of a close.
void reset(test::Socket& socket) {
    linger abort_on_close{1, 0};
    setsockopt(socket.fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    socket = test::Socket();
}

const char* const RECEIVING_MODES[] = {"sr", "cr"};

// Ctrl+Z and fg while the first half of the header has arrived: the stop cuts
// the waiting receive short, and the run must still take the whole header.
TEST(Stopped, AReceiverStoppedAndContinuedInsideTheHeaderCompletesTheTransfer) {
    for (const char* mode : RECEIVING_MODES) {
        SCOPED_TRACE(mode);
        test::ScratchDir dir;
        test::Session session = test::open_session(mode, "f", dir.path);
        ASSERT_TRUE(session.peer.valid());
        ASSERT_TRUE(test::wait_for_output(session.tool, CONNECTED));
        const std::string stream = test::header(5) + "hello";
        ASSERT_TRUE(test::send_all(session.peer, stream.substr(0, 4)));
        // Gives the first half time to reach the receive that waits for all 8.
        std::this_thread::sleep_for(200ms);
        ASSERT_EQ(kill(session.tool.pid, SIGSTOP), 0);
        ASSERT_TRUE(wait_for_state(session.tool.pid, 'T'));
        ASSERT_EQ(kill(session.tool.pid, SIGCONT), 0);
        ASSERT_TRUE(test::send_all(session.peer, stream.substr(4)));

        test::Outcome outcome = test::finish(session.tool);
        EXPECT_EQ(outcome.output, CONNECTED + expecting_line(5) + completed_line(5));
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(test::read_bytes(dir.file("f")), "hello");
    }
}

// Three header bytes, then a reset: the receive fails with the reset's code,
// not as a stream that merely ended.
TEST(HeaderCut, AResetInsideTheHeaderIsReportedWithItsCode) {
    for (const char* mode : RECEIVING_MODES) {
        SCOPED_TRACE(mode);
        test::ScratchDir dir;
        test::Session session = test::open_session(mode, "f", dir.path);
        ASSERT_TRUE(session.peer.valid());
        ASSERT_TRUE(test::wait_for_output(session.tool, CONNECTED));
        ASSERT_TRUE(test::send_all(session.peer, test::header(5).substr(0, 3)));
        std::this_thread::sleep_for(100ms);
        reset(session.peer);

        test::Outcome outcome = test::finish(session.tool);
        EXPECT_EQ(outcome.output, CONNECTED + "recv() 0x68\r\n");
        EXPECT_EQ(outcome.status, 0x68);
        EXPECT_FALSE(test::exists(dir.file("f")));
    }
}

}  // namespace
