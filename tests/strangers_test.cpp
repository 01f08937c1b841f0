// A crowd of strangers at the door, black box: a server turns away every
// caller that is not its peer, one by one, and still takes its peer after.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "files.h"
#include "messages.h"
#include "peer.h"
#include "proc.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;
using Clock = std::chrono::steady_clock;

// The i-th loopback address other than 127.0.0.1, from 127.0.0.2 up.
std::string stranger(int i) {
    int k = i + 1;
    return "127.0." + std::to_string(k / 254) + "." + std::to_string(k % 254 + 1);
}

// How many of the callers see their end of stream, with nothing before it,
// within one shared `limit`.
int hung_up_on(const std::vector<test::Socket>& callers, std::chrono::milliseconds limit) {
    std::vector<pollfd> waiting;
    for (const test::Socket& s : callers) waiting.push_back({s.fd, POLLIN, 0});
    int closed = 0;
    auto deadline = Clock::now() + limit;
    for (std::size_t round = 0; round <= callers.size() && Clock::now() < deadline; ++round) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (poll(waiting.data(), waiting.size(), static_cast<int>(std::max<long long>(left, 0))) <= 0) break;
        for (pollfd& p : waiting) {
            if (p.fd < 0 || p.revents == 0) continue;
            char byte;
            if (recv(p.fd, &byte, 1, MSG_DONTWAIT) == 0) ++closed;
            p.fd = -1;
        }
        if (std::all_of(waiting.begin(), waiting.end(), [](const pollfd& p) { return p.fd < 0; })) break;
    }
    return closed;
}

TEST(Strangers, SeveralHundredAreTurnedAwayOneByOneAndThePeerStillGetsThrough) {
    constexpr int COUNT = 300;
    test::ScratchDir dir;
    const std::string contents = test::random_bytes(1 << 20, 9);
    test::write_bytes(dir.file("source"), contents);
    std::uint16_t port = test::free_port();
    test::Running receiver =
        test::start(test::linux_tool(), {"sr", "127.0.0.1", std::to_string(port), dir.file("received")});
    ASSERT_TRUE(test::wait_for_listener(receiver.pid, port));

    // All of them are connected at once, queued for the server to turn away.
    std::vector<test::Socket> callers;
    for (int i = 0; i < COUNT; ++i) {
        callers.push_back(test::connect_tcp("127.0.0.1", port, stranger(i)));
        ASSERT_TRUE(callers.back().valid()) << "could not connect from " << stranger(i);
    }
    EXPECT_EQ(hung_up_on(callers, 20s), COUNT);
    callers.clear();

    test::Running sender =
        test::start(test::linux_tool(), {"cs", "127.0.0.1", std::to_string(port), dir.file("source")});
    test::Outcome sent = test::finish(sender);
    test::Outcome got = test::finish(receiver);
    std::string turned_away;
    for (int i = 0; i < COUNT; ++i) turned_away += NON_PEER;
    EXPECT_EQ(got.output,
              CONNECTING + turned_away + DONE + expecting_line(contents.size()) + completed_line(contents.size()));
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(sent.output, sent_in_full(contents.size()));
    EXPECT_EQ(sent.status, 0);
    EXPECT_TRUE(test::same_bytes(test::read_bytes(dir.file("received")), contents));
}

}  // namespace
