// Moving the file, black box: two instances of the built tool, or one against
// a test peer that speaks the stream by hand, comparing every byte printed,
// the statuses, and the bytes on disk and on the wire.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "messages.h"
#include "peer.h"
#include "process.h"
#include "session.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;

enum class Role { SERVER, CLIENT };

// ---- The tool against itself.

TEST(ToolToTool, EachSizeArrivesIdenticalWhicheverEndIsTheServer) {
    const std::vector<std::string> bodies = {"", "abc", test::random_bytes(6 * 1024 * 1024 + 5, 7)};
    for (bool server_sends : {false, true}) {
        for (const std::string& body : bodies) {
            SCOPED_TRACE(std::string(server_sends ? "server sends " : "client sends ") + std::to_string(body.size()));
            test::ScratchDir sender_dir, receiver_dir;
            test::write_bytes(sender_dir.file("source"), body);

            test::Pair pair = test::start_pair(!server_sends, {test::linux_tool(), "source", sender_dir.path},
                                               {test::linux_tool(), "copy", receiver_dir.path});
            ASSERT_TRUE(pair.listening) << "server never listened";
            test::Outcome server = test::finish(pair.server());
            test::Outcome client = test::finish(pair.client());
            const test::Outcome& sender = server_sends ? server : client;
            const test::Outcome& receiver = server_sends ? client : server;

            EXPECT_EQ(sender.output, sent_in_full(body.size()));
            EXPECT_EQ(sender.status, 0);
            EXPECT_EQ(receiver.output, received_in_full(body.size()));
            EXPECT_EQ(receiver.status, 0);
            std::string copy = test::read_bytes(receiver_dir.file("copy"));
            EXPECT_EQ(copy.size(), body.size());
            EXPECT_TRUE(copy == body);
        }
    }
}

// ---- A test sender against the receiving tool.

struct SenderRow {
    const char* what;
    std::string file;                     // FILE as given to the tool
    std::optional<std::string> existing;  // what FILE holds before the run
    std::string stream;                   // every byte the test sends
    bool hold_open;                       // keep the connection until the tool ends
    std::string output;                   // everything after "Connecting socket... done!"
    int status;
    std::optional<std::string> result;    // FILE afterwards; nullopt: it must not exist
};

const std::vector<SenderRow> sender_rows = {
    {"announced size arrives, connection held open", "f", std::nullopt, test::header(5) + "hello", true,
     expecting_line(5) + completed_line(5), 0, "hello"},
    {"unknown size, bytes until the close", "f", std::nullopt, test::header(0) + "unknown", false,
     UNKNOWN_SIZE + eof_line(7), 0, "unknown"},
    {"unknown size, nothing but the header", "f", std::nullopt, test::header(0), false, UNKNOWN_SIZE + eof_line(0),
     0, ""},
    {"more than announced, in one go", "f", std::nullopt, test::header(5) + "8 bytes!", false,
     expecting_line(5) + eof_line(8), 0, "8 bytes!"},
    {"less than announced", "f", std::nullopt, test::header(10) + "abcd", false,
     expecting_line(10) + eof_line(4) + incomplete_line("0x3d"), 61, "abcd"},
    {"announced size, no body", "f", std::nullopt, test::header(3), false,
     expecting_line(3) + eof_line(0) + incomplete_line("0x3d"), 61, ""},
    {"close inside the header", "f", std::nullopt, test::header(5).substr(0, 3), false, "recv() 0x3d\r\n", 61,
     std::nullopt},
    {"close before the header", "f", std::nullopt, "", false, "recv() 0x3d\r\n", 61, std::nullopt},
    {"existing destination", "f", "already here", test::header(5) + "hello", false,
     expecting_line(5) + "CreateFile() failed ecode 0x11\r\n", 17, "already here"},
    {"dash is a file name", "-", std::nullopt, test::header(4) + "dash", false,
     expecting_line(4) + completed_line(4), 0, "dash"},
};

TEST(TestSender, EachStreamEndsAsTheReceiverPromises) {
    for (Role role : {Role::SERVER, Role::CLIENT}) {
        for (const SenderRow& row : sender_rows) {
            SCOPED_TRACE(std::string(role == Role::SERVER ? "receiving server: " : "receiving client: ") + row.what);
            test::ScratchDir dir;
            if (row.existing) test::write_bytes(dir.file(row.file), *row.existing);

            test::Session session = test::open_session(role == Role::SERVER ? "sr" : "cr", row.file, dir.path);
            ASSERT_TRUE(session.peer.valid());
            ASSERT_TRUE(test::send_all(session.peer, row.stream));
            if (!row.hold_open) session.peer = test::Socket();

            test::Outcome outcome = test::finish(session.tool);
            EXPECT_FALSE(outcome.timed_out);
            EXPECT_EQ(outcome.output, CONNECTED + row.output);
            EXPECT_EQ(outcome.status, row.status);
            if (row.result) {
                EXPECT_EQ(test::read_bytes(dir.file(row.file)), *row.result);
            } else {
                EXPECT_FALSE(test::exists(dir.file(row.file)));
            }
        }
    }
}

// ---- A test receiver reading what the sending tool puts on the wire.

TEST(TestReceiver, SenderPutsTheBigEndianLengthTheBodyAndThenItsClose) {
    // 0x01_02_03 bytes: every header byte that is not zero differs.
    const std::vector<std::string> bodies = {"", "x", test::random_bytes(0x010203, 3)};
    for (Role role : {Role::SERVER, Role::CLIENT}) {
        for (const std::string& body : bodies) {
            SCOPED_TRACE(std::string(role == Role::SERVER ? "sending server, " : "sending client, ") +
                         std::to_string(body.size()));
            test::ScratchDir dir;
            test::write_bytes(dir.file("source"), body);

            test::Session session = test::open_session(role == Role::SERVER ? "ss" : "cs", "source", dir.path);
            ASSERT_TRUE(session.peer.valid());

            bool closed = false;
            std::string received = test::receive_until_close(session.peer, &closed);
            EXPECT_TRUE(closed);
            ASSERT_GE(received.size(), 8u);
            EXPECT_EQ(testing::PrintToString(received.substr(0, 8)), testing::PrintToString(test::header(body.size())));
            EXPECT_EQ(received.size() - 8, body.size());
            EXPECT_TRUE(received.compare(8, std::string::npos, body) == 0);

            test::Outcome outcome = test::finish(session.tool);
            EXPECT_EQ(outcome.output, sent_in_full(body.size()));
            EXPECT_EQ(outcome.status, 0);
        }
    }
}

// ---- One file past the sender's largest chunk.

constexpr std::uint64_t CHUNK = 2147483646;
constexpr std::uint64_t LARGE_SIZE = CHUNK + 1;
constexpr std::size_t MARKER = 4096;

std::string pattern(std::size_t count, unsigned seed) { return test::random_bytes(count, seed); }

bool write_at(const std::string& path, std::uint64_t offset, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
    return close(fd) == 0 && ok;
}

std::string read_at(const std::string& path, std::uint64_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t n = pread(fd, bytes.data(), count, static_cast<off_t>(offset));
    close(fd);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

// Reads both files side by side; true when every byte matches.
bool same_contents(const std::string& a, const std::string& b) {
    int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
    int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
    bool same = fa >= 0 && fb >= 0;
    bool ended = false;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    // Twice the reads the large file needs, so a file that keeps growing
    // cannot hold the loop.
    for (int i = 0; same && !ended && i < 4096; ++i) {
        ssize_t na = read(fa, ba.data(), ba.size());
        ssize_t nb = read(fb, bb.data(), bb.size());
        if (na != nb || na < 0) same = false;
        else if (na == 0) ended = true;
        else same = std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) == 0;
    }
    same = same && ended;
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

std::uint64_t size_of(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

TEST(LargeTransfer, SparseFileOneBytePastTheChunkArrivesIdentical) {
    // tmpfs keeps it in memory, so the run takes seconds; the receiver claims
    // the full length up front, so the room has to be there.
    const std::string base = "/dev/shm";
    struct statvfs room{};
    if (statvfs(base.c_str(), &room) != 0) GTEST_SKIP() << base << " is not available";
    std::uint64_t free_bytes = static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
    if (free_bytes < LARGE_SIZE + (256u << 20))
        GTEST_SKIP() << base << " has " << (free_bytes >> 20) << " MiB free, the copy needs 2 GiB and some room";

    test::ScratchDir sender_dir(base), receiver_dir(base);
    const std::string source = sender_dir.file("source");
    const std::string copy = receiver_dir.file("copy");
    // Markers at the start, right before the seam and on the last byte; holes
    // in between.
    const std::string head = pattern(MARKER, 1);
    const std::string before_seam = pattern(MARKER, 2);
    const std::string last_byte = "\x5A";
    ASSERT_TRUE(write_at(source, 0, head));
    ASSERT_TRUE(write_at(source, CHUNK - MARKER, before_seam));
    ASSERT_TRUE(write_at(source, CHUNK, last_byte));
    ASSERT_EQ(size_of(source), LARGE_SIZE);

    test::Pair pair = test::start_pair(true, {test::linux_tool(), "source", sender_dir.path},
                                       {test::linux_tool(), "copy", receiver_dir.path});
    ASSERT_TRUE(pair.listening) << "server never listened";
    test::Outcome receiver = test::finish(pair.receiver, 600s);
    test::Outcome sender = test::finish(pair.sender, 60s);

    EXPECT_EQ(sender.output, sent_in_full(LARGE_SIZE));
    EXPECT_EQ(sender.status, 0);
    EXPECT_EQ(receiver.output, received_in_full(LARGE_SIZE));
    EXPECT_EQ(receiver.status, 0);
    ASSERT_EQ(size_of(copy), LARGE_SIZE);
    EXPECT_TRUE(read_at(copy, 0, MARKER) == head);
    EXPECT_TRUE(read_at(copy, CHUNK - MARKER, MARKER) == before_seam);
    EXPECT_EQ(read_at(copy, CHUNK, 2), last_byte);
    // The holes must have arrived as zeros, like everything else.
    EXPECT_TRUE(read_at(copy, MARKER, MARKER) == std::string(MARKER, '\0'));
    EXPECT_TRUE(read_at(copy, CHUNK - 2 * MARKER, MARKER) == std::string(MARKER, '\0'));
    EXPECT_TRUE(same_contents(source, copy));
}

}  // namespace
