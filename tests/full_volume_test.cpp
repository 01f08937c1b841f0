// A receiver on a full volume, black box: a small tmpfs or ext4 volume
// mounted for the test. A length that does not fit fails at the reservation
// and keeps nothing; a stream of unknown length fails at the write that
// finds the volume full, and keeps what fitted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "files.h"
#include "messages.h"
#include "peer.h"
#include "proc.h"
#include "process.h"
#include "volume.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;

// Each test runs once on each kind of volume, named by it.
class FullVolume : public testing::TestWithParam<std::string> {};

// Plays the sender from 127.0.0.1: connects to the receiving server, sends
// `bytes` and closes. A send that fails because the receiver gave up just ends.
void send_stream(std::uint16_t port, const std::string& bytes) {
    test::Socket s = test::connect_tcp("127.0.0.1", port);
    if (!s.valid()) return;
    test::bound_blocking_calls(s);
    test::send_all(s, bytes);
    test::shut_down_sending(s);
}

TEST_P(FullVolume, AnAnnouncedLengthThatDoesNotFitFailsAtTheReservationWithNothingWritten) {
    if (!test::is_root()) GTEST_SKIP() << "mounting a small volume needs root";
    const std::string& kind = GetParam();
    test::ScratchDir dir;
    test::SmallVolume volume(dir.path, kind, "16m");
    ASSERT_TRUE(volume.mounted);
    std::string dest = volume.path + "/received";
    std::uint64_t free_before = test::free_space(volume.path);
    std::uint16_t port = test::free_port();
    const std::uint64_t announced = 64u << 20;
    test::Running receiver = test::start(test::linux_tool(), {"sr", "127.0.0.1", std::to_string(port), dest});
    ASSERT_TRUE(test::wait_for_listener(receiver.pid, port));
    // Some body follows the header, as from a real sender: none of it may land.
    send_stream(port, test::header(announced) + test::random_bytes(64 << 10, 7));
    test::Outcome got = test::finish(receiver);
    EXPECT_EQ(got.output, CONNECTED + expecting_line(announced) + "SetEndOfFile() failed ecode 0x1c\r\n");
    EXPECT_EQ(got.status, 28);
    // Created before the reservation, and removed again: it holds nothing.
    EXPECT_FALSE(test::exists(dest)) << "the empty destination was left behind";
    // The inode may have taken a block of its own, never the reservation.
    EXPECT_GE(test::free_space(volume.path) + (64u << 10), free_before) << "the volume did not get its space back";
}

TEST_P(FullVolume, AnUnannouncedStreamThatFillsTheVolumeFailsTheWrite) {
    if (!test::is_root()) GTEST_SKIP() << "mounting a small volume needs root";
    const std::string& kind = GetParam();
    test::ScratchDir dir;
    std::optional<std::jthread> peer;
    test::SmallVolume volume(dir.path, kind, "16m");
    ASSERT_TRUE(volume.mounted);
    std::string dest = volume.path + "/received";
    std::uint16_t port = test::free_port();
    const std::string body = test::random_bytes(32u << 20, 8);
    test::Running receiver = test::start(test::linux_tool(), {"sr", "127.0.0.1", std::to_string(port), dest});
    ASSERT_TRUE(test::wait_for_listener(receiver.pid, port));
    peer.emplace([&] { send_stream(port, test::header(0) + body); });
    test::Outcome got = test::finish(receiver);
    EXPECT_EQ(got.output, CONNECTED + UNKNOWN_SIZE + "WriteFile() failed ecode 0x1c\r\n");
    EXPECT_EQ(got.status, 28);
    // What did fit is the stream's start, byte for byte.
    std::string kept = test::read_bytes(dest);
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LE(kept.size(), 16u << 20);
    EXPECT_TRUE(test::same_bytes(kept, body.substr(0, kept.size())));
    peer.reset();
}

INSTANTIATE_TEST_SUITE_P(Volumes, FullVolume, testing::Values("tmpfs", "ext4"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
