// The source's page cache, POSIX: the sender finds which ranges were not
// cached before it read them, and lets go of only those once they are sent.
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_internal.h"

using posix::fd_of;

namespace {

// The sender's survey of its source: the ranges that were not in the cache
// before the run read them, found by mincore(2) ahead of the reads and let go
// from the cache once sent, oldest first. A range that finds the ring full is
// not recorded, and so is kept in the cache: it may have been there before.
struct ByteRange {
    std::uint64_t start, end;
};
constexpr std::size_t UNCACHED_RANGES = 1024;
ByteRange uncached[UNCACHED_RANGES];
std::size_t uncached_first = 0, uncached_count = 0;
std::uint64_t surveyed_to = 0;  // bytes from offset 0 already surveyed
// Read-ahead runs ahead of the reads (8 MiB and twice that for a sequential
// file on common disks); the survey stays further ahead (SURVEY_AHEAD), so it
// never takes a page read ahead for one that was cached before.
constexpr std::uint64_t SURVEY_WINDOW = 16u << 20;
constexpr std::uint64_t SURVEY_PAGE = 4096;
// A sent page stays held by the socket buffers until the peer has it (on
// loopback, until the receiver has read it), and a held page cannot be let
// go: pages are let go this far behind the last one sent, and once more
// twice as far, for the few that were still held the first time. Asking
// for pages that are held makes every ask drain the page lists of every CPU.
constexpr std::uint64_t RELEASE_LAG = 64u << 20;
// A multiple of the largest folio the cache keeps a file in (2 MiB), so that
// no folio straddles the end of one range let go and the start of the next.
constexpr std::uint64_t RELEASE_ALIGN = 4u << 20;
std::uint64_t released_once = 0;  // bytes from offset 0 let go of once

void record_uncached(std::uint64_t start, std::uint64_t end) {
    if (uncached_count > 0) {
        ByteRange& last = uncached[(uncached_first + uncached_count - 1) % UNCACHED_RANGES];
        if (last.end == start) {
            last.end = end;
            return;
        }
    }
    if (uncached_count == UNCACHED_RANGES) return;
    uncached[(uncached_first + uncached_count) % UNCACHED_RANGES] = {start, end};
    ++uncached_count;
}

// Advice only: a page that is still held just stays.
void let_go(int fd, std::uint64_t from, std::uint64_t to) {
    for (std::size_t i = 0; i < uncached_count; ++i) {
        const ByteRange& range = uncached[(uncached_first + i) % UNCACHED_RANGES];
        if (range.start >= to) return;
        std::uint64_t start = range.start > from ? range.start : from, end = range.end < to ? range.end : to;
        if (start < end)
            posix_fadvise(fd, static_cast<off_t>(start), static_cast<off_t>(end - start), POSIX_FADV_DONTNEED);
    }
}

void forget_before(std::uint64_t offset) {
    while (uncached_count > 0 && uncached[uncached_first].end <= offset) {
        uncached_first = (uncached_first + 1) % UNCACHED_RANGES;
        --uncached_count;
    }
    if (uncached_count > 0 && uncached[uncached_first].start < offset) uncached[uncached_first].start = offset;
}

std::uint64_t behind(std::uint64_t position, std::uint64_t lag) {
    return position > lag ? (position - lag) & ~(RELEASE_ALIGN - 1) : 0;
}

}  // namespace

namespace posix {

// A window that cannot be mapped or asked about is skipped, and so kept.
void survey_source(int fd, std::uint64_t up_to) {
    static unsigned char resident[SURVEY_WINDOW / SURVEY_PAGE];
    static const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    if (page == 0 || page % SURVEY_PAGE != 0) return;
    while (surveyed_to < up_to) {
        std::uint64_t length = up_to - surveyed_to < SURVEY_WINDOW ? up_to - surveyed_to : SURVEY_WINDOW;
        length = (length + page - 1) / page * page;
        void* view = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(surveyed_to));
        if (view != MAP_FAILED) {
            if (mincore(view, length, resident) == 0)
                for (std::uint64_t i = 0; i < length / page; ++i)
                    if ((resident[i] & 1) == 0) record_uncached(surveyed_to + i * page, surveyed_to + (i + 1) * page);
            munmap(view, length);
        }
        surveyed_to += length;
    }
}

void release_sent(int fd, std::uint64_t position) {
    std::uint64_t once = behind(position, RELEASE_LAG), twice = behind(position, 2 * RELEASE_LAG);
    if (once > released_once) {
        let_go(fd, released_once, once);
        released_once = once;
    }
    if (twice > 0) {
        let_go(fd, 0, twice);
        forget_before(twice);
    }
}

}  // namespace posix

// What the peer has not yet taken stays held, and so in the cache.
void release_sent_file(FileHandle file) {
    let_go(fd_of(file), 0, UINT64_MAX);
    forget_before(UINT64_MAX);
}
