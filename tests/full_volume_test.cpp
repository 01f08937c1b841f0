// A receiver on a volume without room, black box: a small tmpfs, ext4 or ext2
// volume mounted for the test; ext2 cannot reserve, so its free space is
// what holds a length back. A length that does not fit, or that the file
// system cannot hold, fails at the reservation and keeps nothing; a stream of
// unknown length fails at the write that finds the volume full, and keeps
// what fitted, which the words on a terminal give exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "builds.h"
#include "files.h"
#include "messages.h"
#include "peer.h"
#include "process.h"
#include "session.h"
#include "terminal.h"
#include "volume.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;

constexpr std::uint64_t MIB = 1 << 20;

struct FullRow {
    std::string what;
    const char* kind;         // "tmpfs", "ext4" or "ext2"
    std::uint64_t volume;     // its size
    std::string mode;         // the tool's: which end listens
    std::uint64_t announced;  // in the header; 0: not announced
    std::uint64_t body;       // the bytes after the header
    std::string output;       // after "Connecting socket... done!"
    int status;
    bool keeps_prefix;  // the file keeps the stream's start; otherwise there is none
    std::string note;   // the last line in words on a terminal, "{kept}" for what the file keeps;
                        // empty: stderr is not a terminal
};

void PrintTo(const FullRow& row, std::ostream* out) { *out << row.what; }

const std::string RESERVATION_FULL = "SetEndOfFile() failed ecode 0x1c\r\n";
const std::string WRITE_FULL = "WriteFile() failed ecode 0x1c\r\n";
const std::uint64_t PAST_EXT4 = std::uint64_t{17} << 40;

// Some body follows an announced length, as from a real sender: none of it
// may land. ext4 holds no file of 16 TiB or more (4 TiB on a small volume's
// 1 KiB blocks): 17 TiB fails at the reservation with the file-too-large
// code, not at the seek before it.
const std::vector<FullRow> full_rows = {
    {"tmpfs announced length past the room", "tmpfs", 16 * MIB, "sr", 64 * MIB, 64 << 10,
     expecting_line(64 * MIB) + RESERVATION_FULL, 28, false, ""},
    {"ext4 announced length past the room", "ext4", 16 * MIB, "sr", 64 * MIB, 64 << 10,
     expecting_line(64 * MIB) + RESERVATION_FULL, 28, false, ""},
    {"ext2 announced length past the room", "ext2", 16 * MIB, "sr", 64 * MIB, 64 << 10,
     expecting_line(64 * MIB) + RESERVATION_FULL, 28, false, ""},
    {"tmpfs unannounced stream past the room", "tmpfs", 16 * MIB, "sr", 0, 32 * MIB, UNKNOWN_SIZE + WRITE_FULL, 28,
     true, ""},
    {"ext4 unannounced stream past the room", "ext4", 16 * MIB, "sr", 0, 32 * MIB, UNKNOWN_SIZE + WRITE_FULL, 28, true,
     ""},
    {"ext2 unannounced stream past the room", "ext2", 16 * MIB, "sr", 0, 32 * MIB, UNKNOWN_SIZE + WRITE_FULL, 28, true,
     ""},
    {"tmpfs unannounced stream on a terminal", "tmpfs", 1 * MIB, "cr", 0, 16 * MIB, UNKNOWN_SIZE + WRITE_FULL, 28, true,
     "kalmirod: copy: cannot write: No space left on device (the file keeps the first {kept} bytes)"},
    {"ext4 unannounced stream on a terminal", "ext4", 8 * MIB, "cr", 0, 16 * MIB, UNKNOWN_SIZE + WRITE_FULL, 28, true,
     "kalmirod: copy: cannot write: No space left on device (the file keeps the first {kept} bytes)"},
    {"ext4 length past the file system", "ext4", 16 * MIB, "cr", PAST_EXT4, 0,
     expecting_line(PAST_EXT4) + "SetEndOfFile() failed ecode 0x1b\r\n", 27, false, ""},
};

// `text` with "{kept}" replaced by `kept`.
std::string with_kept(std::string text, std::uint64_t kept) {
    const std::string mark = "{kept}";
    std::size_t at = text.find(mark);
    if (at != std::string::npos) text.replace(at, mark.size(), std::to_string(kept));
    return text;
}

class FullVolume : public testing::TestWithParam<FullRow> {};

// The last write of a stream that fills the volume is short, and its bytes
// count: what the file keeps is the stream's start, byte for byte. A failed
// reservation removes the file it was made for, and gives the volume its
// room back; the inode may have taken a block of its own.
TEST_P(FullVolume, FailsWhereTheRoomEndsAndKeepsOnlyWhatFitted) {
    if (!test::is_root()) GTEST_SKIP() << "mounting a small volume needs root";
    const FullRow& row = GetParam();
    test::ScratchDir dir;
    test::SmallVolume volume(dir.path, row.kind, std::to_string(row.volume / MIB) + "m");
    ASSERT_TRUE(volume.mounted);
    const std::string dest = volume.path + "/copy";
    const std::uint64_t free_before = test::free_space(volume.path);
    const std::string body = test::random_bytes(row.body, 56);
    test::Session session = test::open_session(row.mode, "copy", volume.path, test::linux_tool(),
                                               row.note.empty() ? test::Errors::INHERITED : test::Errors::TERMINAL);
    ASSERT_TRUE(session.peer.valid());
    test::Outcome outcome;
    {
        test::BackgroundSender sender(std::move(session.peer), test::header(row.announced) + body);
        outcome = test::finish(session.tool);
    }
    EXPECT_EQ(outcome.output, CONNECTED + row.output);
    EXPECT_EQ(outcome.status, row.status);
    const std::string kept = test::read_bytes(dest);
    if (row.keeps_prefix) {
        EXPECT_GT(kept.size(), 0u);
        EXPECT_LE(kept.size(), row.volume);
        EXPECT_TRUE(test::same_bytes(kept, body.substr(0, kept.size())));
    } else {
        EXPECT_FALSE(test::exists(dest)) << "the empty destination was left behind";
        EXPECT_GE(test::free_space(volume.path) + (64u << 10), free_before) << "the volume did not get its space back";
    }
    if (!row.note.empty()) {
        std::vector<std::string> notes = test::notes_in(outcome.errors);
        ASSERT_FALSE(notes.empty()) << testing::PrintToString(outcome.errors);
        EXPECT_EQ(notes.back(), with_kept(row.note, kept.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, FullVolume, testing::ValuesIn(full_rows), test::row_name<FullRow>);

}  // namespace
