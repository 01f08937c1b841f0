// The tool under adverse conditions, black box: an end killed mid-transfer, a
// full volume, a crowd of strangers at the door, the marks it puts on its
// packets and its own priority, and a transfer between separate network stacks.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "capture.h"
#include "files.h"
#include "hosts.h"
#include "messages.h"
#include "peer.h"
#include "proc.h"
#include "process.h"
#include "session.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace test::printed;
using test::Side;

// A sparse file of `size` bytes whose first bytes are random, so that a copy
// shifted or mixed up anywhere in its first part is told apart from the source.
std::string make_large_source(const test::ScratchDir& dir, std::uint64_t size) {
    std::string path = dir.file("source");
    test::write_bytes(path, test::random_bytes(8 << 20, 41));
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0) return "";
    return path;
}

// Large enough that the transfer is still going when the test, which polls
// every millisecond, has seen the first tens of MiB arrive and kills an end.
constexpr std::uint64_t LARGE = 2ull << 30;
constexpr std::int64_t UNDER_WAY = 64 << 20;

// The tests that kill one end of a LARGE transfer once it is under way: a
// source in `dir`, and room beside it for the destination, which is reserved
// at its full length.
class LargeTransferKilled : public testing::Test {
protected:
    void SetUp() override {
        if (!test::has_room_for(dir.path, LARGE))
            GTEST_SKIP() << dir.path << " has too little room for the reserved " << (LARGE >> 20) << " MiB destination";
        source = make_large_source(dir, LARGE);
        ASSERT_FALSE(source.empty());
    }
    test::ScratchDir dir;
    std::string source;
};
class SenderKilled : public LargeTransferKilled {};
class ReceiverKilled : public LargeTransferKilled {};

// The receiver's account of a transfer whose sender died: either the clean
// end of stream (the kernel closes a killed process's sockets with FIN) or a
// reset. Whatever it says, its status is the code it printed and the file
// holds exactly the bytes that arrived, which are the source's own.
TEST_F(SenderKilled, ReceiverReportsTheShortStreamAndKeepsExactlyWhatArrived) {
    const std::regex eof_form(
        "Got EOF from peer\\. Received ([0-9]+) bytes total\r\n"
        "Transfer incomplete: peer closed before the announced size, ecode 0x([0-9a-f]+)\r\n");
    const std::regex reset_form("recv\\(\\) 0x([0-9a-f]+)\r\n");
    for (Side listener : test::SIDES) {
        SCOPED_TRACE(test::who_listens(listener));
        std::string dest = dir.file("killed-sender-" + test::mode(Side::RECEIVER, listener));
        test::Pair transfer = test::start_pair(listener, {test::linux_tool(), source}, {test::linux_tool(), dest});
        ASSERT_TRUE(transfer.listening);
        ASSERT_TRUE(test::wait_for_output(transfer.receiver, expecting_line(LARGE)));
        ASSERT_TRUE(test::wait_for_body(transfer.receiver.pid, dest, UNDER_WAY, LARGE));
        ASSERT_EQ(kill(transfer.sender.pid, SIGKILL), 0);
        test::Outcome sent = test::finish(transfer.sender);
        ASSERT_EQ(sent.signal, SIGKILL) << "the sender finished before it could be killed: " << sent.output;

        test::Outcome got = test::finish(transfer.receiver, 60s);
        ASSERT_FALSE(got.timed_out);
        const std::string opening = CONNECTED + expecting_line(LARGE);
        ASSERT_EQ(got.output.substr(0, opening.size()), opening);
        std::string tail = got.output.substr(opening.size());
        std::smatch m;
        std::uint64_t size = test::file_size(dest);
        std::printf("%s: receiver ended with %s", test::who_listens(listener).c_str(), tail.c_str());
        if (std::regex_match(tail, m, eof_form)) {
            std::uint64_t total = std::stoull(m[1]);
            EXPECT_EQ(m[2], "3d");
            EXPECT_EQ(got.status, 0x3d);
            EXPECT_GT(total, 0u);
            EXPECT_LT(total, LARGE);
            EXPECT_EQ(size, total);
        } else if (std::regex_match(tail, m, reset_form)) {
            EXPECT_EQ(m[1], "68");
            EXPECT_EQ(got.status, std::stoi(m[1], nullptr, 16));
            EXPECT_GT(size, 0u);
            EXPECT_LT(size, LARGE);
        } else {
            ADD_FAILURE() << "unexpected ending: " << testing::PrintToString(tail);
        }
        EXPECT_EQ(got.signal, 0);
        if (size < LARGE) {
            EXPECT_TRUE(test::same_prefix(source, dest, size)) << "the kept bytes are not the source's";
        }
    }
}

// A receiver that dies leaves the sender a reset; the failing send is
// reported with its own code as status, never a death by SIGPIPE.
TEST_F(ReceiverKilled, SenderReportsTheFailedSendWithItsCode) {
    const std::regex failed_send("TransmitFile\\(\\) 0x(20|68)\r\n");
    for (Side listener : test::SIDES) {
        SCOPED_TRACE(test::who_listens(listener));
        std::string dest = dir.file("killed-receiver-" + test::mode(Side::RECEIVER, listener));
        test::Pair transfer = test::start_pair(listener, {test::linux_tool(), source}, {test::linux_tool(), dest});
        ASSERT_TRUE(transfer.listening);
        ASSERT_TRUE(test::wait_for_body(transfer.receiver.pid, dest, UNDER_WAY, LARGE));
        ASSERT_EQ(kill(transfer.receiver.pid, SIGKILL), 0);
        test::Outcome got = test::finish(transfer.receiver);
        ASSERT_EQ(got.signal, SIGKILL) << "the receiver finished before it could be killed: " << got.output;

        test::Outcome sent = test::finish(transfer.sender, 60s);
        ASSERT_FALSE(sent.timed_out);
        EXPECT_EQ(sent.signal, 0);
        ASSERT_EQ(sent.output.substr(0, CONNECTED.size()), CONNECTED);
        std::string tail = sent.output.substr(CONNECTED.size());
        std::smatch m;
        std::printf("%s: sender ended with %s", test::who_listens(listener).c_str(), tail.c_str());
        if (std::regex_match(tail, m, failed_send))
            EXPECT_EQ(sent.status, std::stoi(m[1], nullptr, 16));
        else
            ADD_FAILURE() << "unexpected ending: " << testing::PrintToString(tail);
    }
}

// Every blocking send and receive on the socket gives up after `limit`, so a
// tool that stops reading or writing cannot hang the test.
void bound_blocking_calls(const test::Socket& socket, std::chrono::seconds limit = 20s) {
    timeval t{static_cast<time_t>(limit.count()), 0};
    setsockopt(socket.fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(socket.fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// A session whose peer cannot be held up by a tool that stops reading or
// writing.
test::Session open_bounded_session(const std::string& mode, const std::string& file) {
    test::Session session = test::open_session(mode, file);
    if (session.peer.valid()) bound_blocking_calls(session.peer);
    return session;
}

// What a killed sender could have caused had it died with unread bytes: the
// receiver's recv fails, and the file is cut to what did arrive.
TEST(SenderResets, ReceiverReportsTheFailedReceiveAndKeepsExactlyWhatArrived) {
    const std::uint64_t announced = 8 << 20;
    const std::string body = test::random_bytes(1 << 20, 12);
    for (Side listener : test::SIDES) {
        SCOPED_TRACE(test::who_listens(listener));
        test::ScratchDir dir;
        std::string dest = dir.file("received");
        test::Session session = open_bounded_session(test::mode(Side::RECEIVER, listener), dest);
        ASSERT_TRUE(session.peer.valid());
        ASSERT_TRUE(test::send_all(session.peer, test::header(announced) + body));
        // The reset comes only after every byte sent has been written: no
        // byte is in flight that the reset could throw away.
        auto all = static_cast<std::int64_t>(body.size());
        ASSERT_TRUE(test::wait_for_body(session.tool.pid, dest, all, all + 1));
        test::reset(session.peer);
        test::Outcome got = test::finish(session.tool);
        EXPECT_EQ(got.output, CONNECTED + expecting_line(announced) + "recv() 0x68\r\n");
        EXPECT_EQ(got.status, 0x68);
        EXPECT_TRUE(test::same_bytes(test::read_bytes(dest), body))
            << "the file is not exactly the bytes that arrived";
    }
}

// A receiver that resets the connection, having first sent its end of stream
// as the tool's own receiver does, or not.
TEST(ReceiverResets, SenderReportsTheFailedSendWithItsCode) {
    test::ScratchDir dir;
    std::string source = make_large_source(dir, 256 << 20);
    ASSERT_FALSE(source.empty());
    // Linux's sendfile hands the reset's ECONNRESET to a call that has
    // already moved some bytes and so returns their count; the call after it
    // sees only the dead connection, EPIPE. Either code is the true one.
    const std::regex failed_send("Connecting socket\\.\\.\\. done!\r\n\r\nTransmitFile\\(\\) 0x(20|68)\r\n");
    for (Side listener : test::SIDES) {
        for (bool half_closed_first : {true, false}) {
            SCOPED_TRACE(test::who_listens(listener) +
                         (half_closed_first ? ", after its end of stream" : ", fully open"));
            test::Session session = open_bounded_session(test::mode(Side::SENDER, listener), source);
            ASSERT_TRUE(session.peer.valid());
            if (half_closed_first) test::shut_down_sending(session.peer);
            char start[1 << 16];
            ASSERT_EQ(recv(session.peer.fd, start, sizeof start, MSG_WAITALL), static_cast<ssize_t>(sizeof start));
            test::reset(session.peer);
            test::Outcome sent = test::finish(session.tool);
            std::smatch m;
            ASSERT_TRUE(std::regex_match(sent.output, m, failed_send)) << testing::PrintToString(sent.output);
            EXPECT_EQ(sent.status, std::stoi(m[1], nullptr, 16));
            EXPECT_EQ(sent.signal, 0);
        }
    }
}

// A small volume mounted on a directory for one test, unmounted at its end:
// tmpfs, or ext4 on an image file. tmpfs undoes a failed fallocate by itself;
// ext4 keeps what it got, as most disk file systems do.
struct SmallVolume {
    std::string path;
    bool mounted = false;
    SmallVolume(const std::string& dir, const std::string& kind, int mib) : path(dir + "/" + kind) {
        std::filesystem::create_directory(path);
        std::string size = std::to_string(mib) + "m";
        if (kind == "tmpfs") {
            mounted = test::run_command({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", path}).status == 0;
            return;
        }
        std::string image = dir + "/" + kind + ".img";
        mounted = test::run_command({"truncate", "-s", size, image}).status == 0 &&
                  test::run_command({"mkfs.ext4", "-q", "-F", image}).status == 0 &&
                  test::run_command({"mount", "-o", "loop", image, path}).status == 0;
    }
    ~SmallVolume() {
        if (mounted) test::run_command({"umount", path});
    }
};

const char* const VOLUME_KINDS[] = {"tmpfs", "ext4"};

// Plays the sender from 127.0.0.1: connects to the receiving server, sends
// `bytes` and closes. A send that fails because the receiver gave up just ends.
void send_stream(std::uint16_t port, const std::string& bytes) {
    test::Socket s = test::connect_tcp("127.0.0.1", port);
    if (!s.valid()) return;
    bound_blocking_calls(s);
    test::send_all(s, bytes);
    test::shut_down_sending(s);
}

TEST(FullVolume, AnAnnouncedLengthThatDoesNotFitFailsAtTheReservationWithNothingWritten) {
    if (!test::is_root()) GTEST_SKIP() << "mounting a small volume needs root";
    for (const char* kind : VOLUME_KINDS) {
        SCOPED_TRACE(kind);
        test::ScratchDir dir;
        SmallVolume volume(dir.path, kind, 16);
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
        struct stat info{};
        ASSERT_EQ(stat(dest.c_str(), &info), 0) << "the destination was created before the reservation";
        EXPECT_EQ(info.st_size, 0);
        EXPECT_EQ(info.st_blocks, 0) << "the failed reservation kept blocks";
        // The new inode may take a block of its own, never the reservation.
        EXPECT_GE(test::free_space(volume.path) + (64u << 10), free_before) << "the volume did not get its space back";
    }
}

TEST(FullVolume, AnUnannouncedStreamThatFillsTheVolumeFailsTheWrite) {
    if (!test::is_root()) GTEST_SKIP() << "mounting a small volume needs root";
    for (const char* kind : VOLUME_KINDS) {
        SCOPED_TRACE(kind);
        test::ScratchDir dir;
        std::optional<std::jthread> peer;
        SmallVolume volume(dir.path, kind, 16);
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
        EXPECT_TRUE(body.compare(0, kept.size(), kept) == 0);
        peer.reset();
    }
}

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
    EXPECT_EQ(test::read_bytes(dir.file("received")), contents);
}

TEST(LowerEffortMark, EveryPacketOfATransferCarriesTos4InBothDirectionsAndBothRoles) {
    if (!test::is_root()) GTEST_SKIP() << "capturing packets on lo needs root";
    test::ScratchDir dir;
    const std::string contents = test::random_bytes(4 << 20, 10);
    test::write_bytes(dir.file("source"), contents);
    for (Side listener : test::SIDES) {
        SCOPED_TRACE(test::who_listens(listener));
        std::uint16_t port = test::free_port();
        std::string dest = dir.file("received-" + std::to_string(port));
        test::Capture capture = test::start_capture(dir.file("capture-" + std::to_string(port) + ".pcap"), port);
        ASSERT_TRUE(capture.listening) << capture.tcpdump.output;

        test::Pair transfer =
            test::start_pair(listener, {test::linux_tool(), dir.file("source")}, {test::linux_tool(), dest}, port);
        ASSERT_TRUE(transfer.listening);
        test::Outcome sent = test::finish(transfer.sender);
        test::Outcome got = test::finish(transfer.receiver);
        EXPECT_EQ(sent.output, sent_in_full(contents.size()));
        EXPECT_EQ(got.output, received_in_full(contents.size()));
        EXPECT_EQ(test::read_bytes(dest), contents);

        test::Outcome stopped = test::stop_capture(capture);
        EXPECT_EQ(stopped.status, 0) << stopped.output;

        int connections = 0;
        std::vector<test::Segment> segments = test::connection_to(test::read_capture(capture.path), port, &connections);
        ASSERT_EQ(connections, 1);
        int from_server = 0, from_client = 0, unmarked = 0, syn = 0, syn_ack = 0;
        for (const test::Segment& s : segments) {
            (s.source_port == port ? from_server : from_client)++;
            if (s.tos != 0x04) ++unmarked;
            if ((s.flags & (test::SYN | test::ACK)) == test::SYN) ++syn;
            if ((s.flags & (test::SYN | test::ACK)) == (test::SYN | test::ACK)) ++syn_ack;
        }
        std::printf("%s: %zu packets, %d from the server, %d from the client, %d not tos 0x4\n",
                    test::who_listens(listener).c_str(), segments.size(), from_server, from_client, unmarked);
        EXPECT_GT(from_server, 0);
        EXPECT_GT(from_client, 0);
        EXPECT_EQ(syn, 1);
        EXPECT_EQ(syn_ack, 1);
        EXPECT_TRUE(test::both_ends_closed(segments, port));
        EXPECT_EQ(unmarked, 0);
    }
}

// Field 41 of /proc/PID/stat: the scheduling policy.
int scheduling_policy(pid_t pid) {
    const std::string policy = test::stat_field(pid, 41);
    return policy.empty() ? -1 : std::stoi(policy);
}

TEST(IdlePriority, AWaitingRunHasTheIdleSchedulingPolicyAndTheIdleIoClass) {
    constexpr int SCHED_IDLE_POLICY = 5;
    // Only meaningful if the tool did not simply inherit it.
    ASSERT_NE(scheduling_policy(getpid()), SCHED_IDLE_POLICY);
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), "x");
    struct Row {
        const char* what;
        const char* mode;
        const char* file;
    };
    for (const Row& row : {Row{"receiving server", "sr", "received"}, Row{"sending server", "ss", "source"}}) {
        SCOPED_TRACE(row.what);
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
}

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
        EXPECT_EQ(test::read_bytes(dest), contents);
    }
}

}  // namespace
