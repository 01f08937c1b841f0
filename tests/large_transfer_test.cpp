// One file one byte past the sender's largest chunk, black box: two instances
// of the built tool move a sparse 2 GiB file, and the copy is compared byte
// for byte, the seam and the holes included.
#include <gtest/gtest.h>

#include <string>

#include "files.h"
#include "messages.h"
#include "process.h"
#include "session.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;

constexpr std::uint64_t CHUNK = 2147483646;
constexpr std::uint64_t LARGE_SIZE = CHUNK + 1;
constexpr std::size_t MARKER = 4096;

TEST(LargeTransfer, SparseFileOneBytePastTheChunkArrivesIdentical) {
    // tmpfs keeps it in memory, so the run takes seconds; the receiver claims
    // the full length up front, so the room has to be there.
    const std::string base = "/dev/shm";
    if (!test::has_room_for(base, LARGE_SIZE))
        GTEST_SKIP() << base << " has " << (test::free_space(base) >> 20)
                     << " MiB free, the copy needs 2 GiB and some room";

    test::ScratchDir sender_dir(base), receiver_dir(base);
    const std::string source = sender_dir.file("source");
    const std::string copy = receiver_dir.file("copy");
    // Markers at the start, right before the seam and on the last byte; holes
    // in between.
    const std::string head = test::random_bytes(MARKER, 1);
    const std::string before_seam = test::random_bytes(MARKER, 2);
    const std::string last_byte = "\x5A";
    ASSERT_TRUE(test::write_at(source, 0, head));
    ASSERT_TRUE(test::write_at(source, CHUNK - MARKER, before_seam));
    ASSERT_TRUE(test::write_at(source, CHUNK, last_byte));
    ASSERT_EQ(test::file_size(source), LARGE_SIZE);

    test::Pair pair = test::start_pair(test::Side::RECEIVER, {test::linux_tool(), "source", sender_dir.path},
                                       {test::linux_tool(), "copy", receiver_dir.path});
    ASSERT_TRUE(pair.listening) << "server never listened";
    const test::Ends ends = test::finish_both(pair, 600s);
    ASSERT_EQ(test::file_size(copy), LARGE_SIZE);
    EXPECT_TRUE(test::same_bytes(test::read_at(copy, 0, MARKER), head));
    EXPECT_TRUE(test::same_bytes(test::read_at(copy, CHUNK - MARKER, MARKER), before_seam));
    EXPECT_EQ(test::read_at(copy, CHUNK, 2), last_byte);
    // The holes must have arrived as zeros, like everything else.
    EXPECT_TRUE(test::same_bytes(test::read_at(copy, MARKER, MARKER), std::string(MARKER, '\0')));
    EXPECT_TRUE(test::same_bytes(test::read_at(copy, CHUNK - 2 * MARKER, MARKER), std::string(MARKER, '\0')));
    EXPECT_TRUE(test::completed_whole(ends, LARGE_SIZE, source, copy));
}

}  // namespace
