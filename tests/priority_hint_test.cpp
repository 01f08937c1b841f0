// kalmirod.exe asks Winsock to send its data as background traffic: the
// priority hint on the connection that carries the file, in both server
// roles. Wine refuses the hint, as a Windows older than 10 1809 does, and
// the transfer must go on exactly as without it.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "files.h"
#include "messages.h"
#include "process.h"
#include "session.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;

// The winsock trace of the sender goes to the file `trace`.
test::Tool traced_windows(const std::string& trace) {
    test::Tool tool = test::windows_tool();
    tool.launcher = {"sh", "-c", "WINEDEBUG=trace+winsock exec \"$@\" 2>\"$0\"", trace, tool.launcher[0]};
    return tool;
}

// The sockets the trace shows the hint asked for on, and the file sent on,
// in the order of the calls.
struct HintTrace {
    std::string hinted_socket;
    std::string transmitting_socket;
    bool hint_before_transmit = false;
    bool refused = false;
};

HintTrace read_trace(const std::string& trace) {
    // SIO_PRIORITY_HINT is _WSAIOW(IOC_VENDOR, 24); its input is the 4-byte
    // hint value.
    static const std::regex hint(R"(WSAIoctl socket (0x[0-9a-f]+), _WSAIOW\(IOC_VENDOR, 24\), .*in_size 0x4,)");
    static const std::regex transmit(R"(WS2_TransmitFile socket (0x[0-9a-f]+),)");
    HintTrace found;
    std::smatch m;
    std::size_t at = 0;
    while (at < trace.size()) {
        std::size_t end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        const std::string line = trace.substr(at, end - at);
        at = end + 1;
        if (found.hinted_socket.empty() && std::regex_search(line, m, hint)) found.hinted_socket = m[1];
        if (found.transmitting_socket.empty() && std::regex_search(line, m, transmit)) {
            found.transmitting_socket = m[1];
            found.hint_before_transmit = !found.hinted_socket.empty();
        }
        if (line.find("unimplemented ioctl _WSAIOW(IOC_VENDOR, 24)") != std::string::npos) found.refused = true;
    }
    return found;
}

class PriorityHint : public testing::TestWithParam<test::Side> {};

TEST_P(PriorityHint, TheSenderAsksForItOnItsDataSocketAndARefusalChangesNothing) {
    const test::Side listener = GetParam();
    KALMIROD_REQUIRE_TOOL(test::windows_tool());
    test::ScratchDir dir;
    const std::size_t size = 2 * 1024 * 1024 + 5;
    const std::string source = test::random_bytes(size, 41);
    test::write_bytes(dir.file("source"), source);
    const std::string trace = dir.file("trace");

    test::Pair pair =
        test::start_pair(listener, {traced_windows(trace), "source", dir.path}, {test::linux_tool(), "copy", dir.path});
    ASSERT_TRUE(pair.listening) << "the server never listened";
    EXPECT_TRUE(test::completed_whole(test::finish_both(pair), size, dir.file("source"), dir.file("copy")));

    const HintTrace found = read_trace(test::read_bytes(trace));
    ASSERT_FALSE(found.hinted_socket.empty()) << "the sender never asked for the priority hint";
    EXPECT_EQ(found.hinted_socket, found.transmitting_socket) << "the hint went to another socket than the file";
    EXPECT_TRUE(found.hint_before_transmit) << "the hint came after the file had gone";
    // What this Wine answers: it has no such ioctl, so the run above is the
    // refused case.
    EXPECT_TRUE(found.refused) << "this Wine takes the hint: the refused case went untested";
}

INSTANTIATE_TEST_SUITE_P(Roles, PriorityHint, testing::ValuesIn(test::SIDES), [](const auto& info) {
    return info.param == test::Side::RECEIVER ? std::string("receiver_serves") : std::string("sender_serves");
});

}  // namespace
