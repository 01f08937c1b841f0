// What a receiver leaves behind it, black box: a file that is on the disk
// before the run says it is complete, a flush that fails reported as such,
// a body that never passes through the receiver's own reads, and the page
// cache of both hosts left much as the run found it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "messages.h"
#include "peer.h"
#include "process.h"
#include "session.h"
#include "trace.h"
#include "volume.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace test::printed;
using test::Side;

constexpr std::uint64_t MiB = 1u << 20;

// `tool` with the system calls of `calls` traced into the file `trace`, in
// every thread, each descriptor shown with what it stands for ("3</dir/f>").
test::Tool traced(const std::string& calls, const std::string& trace, const test::Tool& tool = test::linux_tool()) {
    return test::traced(tool, trace, {"-f", "-y", "-s", "96", "-e", "trace=" + calls});
}

// The body goes from the test to the tool receiving into `dir`/received: a
// header, then the body, then the close.
struct Stream {
    const char* name;
    std::uint64_t announced;  // in the header; 0: not announced
    std::uint64_t body;
};

void PrintTo(const Stream& stream, std::ostream* out) { *out << stream.name; }

std::string last_line_for(const Stream& stream) {
    return stream.announced == stream.body ? completed_line(stream.body) : eof_line(stream.body);
}

std::string printed_for(const Stream& stream) {
    return CONNECTED + (stream.announced == 0 ? UNKNOWN_SIZE : expecting_line(stream.announced)) +
           last_line_for(stream);
}

// Large enough for the writing behind to start several times on the way.
const Stream STREAMS[] = {
    {"Announced", 24 * MiB, 24 * MiB},
    {"Unannounced", 0, 24 * MiB},
};

std::string stream_name(const testing::TestParamInfo<Stream>& info) { return info.param.name; }

// Sends the stream to a receiver session under the trace and lets it end.
// *console: how its standard output shows in the trace ("<pipe:[N]>").
test::Outcome send_to_traced(const Stream& stream, const std::string& dest, const test::Tool& tool,
                             const std::string& body, std::string* console = nullptr) {
    test::Session session = test::open_session("sr", dest, "", tool);
    struct stat output {};
    if (console != nullptr && fstat(session.tool.output_fd, &output) == 0)
        *console = "<pipe:[" + std::to_string(output.st_ino) + "]>";
    if (!session.peer.valid()) return test::finish(session.tool, 1s);
    test::send_all(session.peer, test::header(stream.announced) + body);
    test::shut_down_sending(session.peer);
    return test::finish(session.tool, 60s);
}

class DurableCompletion : public testing::TestWithParam<std::tuple<Stream, test::Tool>> {};

// The last body byte goes into the file, the file is flushed, and only then
// is the run said to be complete: a script that deletes the source on the
// last line and status 0 deletes nothing that is not on the disk. Wine
// flushes a file with fsync; the Windows build writes its console text a
// character at a time, so the last line starts at the first console write
// after the body.
TEST_P(DurableCompletion, TheFileIsFlushedAfterItsLastByteAndBeforeTheLastLine) {
    const auto& [stream, tool] = GetParam();
    KALMIROD_REQUIRE_TOOL(tool);
    test::ScratchDir dir;
    const std::string trace = dir.file("trace");
    const std::string dest = std::filesystem::canonical(dir.path).string() + "/received";
    const std::string body = test::random_bytes(stream.body, 26);
    std::string console;
    test::Outcome got = send_to_traced(
        stream, dest, traced("write,writev,pwrite64,splice,fdatasync,fsync,sync_file_range", trace, tool), body,
        &console);
    EXPECT_EQ(got.output, printed_for(stream));
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(test::read_bytes(dest) == body) << "the file is not the body";

    const std::string on_file = "<" + dest + ">";
    std::vector<std::string> lines = test::traced_calls(test::read_bytes(trace));
    int last_body = -1, flush = -1, last_line = -1;
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
        std::string name = test::call_name(lines[i]);
        if (lines[i].find(on_file) == std::string::npos || test::call_result(lines[i]) < 0) continue;
        if (name == "fdatasync" || name == "fsync") flush = i;
        else if (name != "sync_file_range" && test::call_result(lines[i]) > 0) last_body = i;
    }
    for (int i = last_body + 1; last_body >= 0 && last_line < 0 && i < static_cast<int>(lines.size()); ++i)
        if (lines[i].find(console) != std::string::npos && test::call_name(lines[i]).starts_with("write"))
            last_line = i;
    ASSERT_GE(last_body, 0) << "no body byte was seen going into " << dest;
    std::string flushes;
    for (const std::string& line : lines)
        if (line.find("sync") != std::string::npos) flushes += "\n" + line;
    ASSERT_GE(flush, 0) << "the file was never flushed; the trace's flushes:" << flushes;
    ASSERT_GE(last_line, 0) << "no console write was seen after the body";
    EXPECT_LT(last_body, flush) << "body bytes went into the file after its flush";
    EXPECT_LT(flush, last_line) << "the run said it was complete before the file was on the disk";
}

// One instantiation per stream, so that each row's name ends in its build,
// as the sanitizer run, which leaves the Windows build out, expects.
std::string build_name(const testing::TestParamInfo<std::tuple<Stream, test::Tool>>& info) {
    return std::get<1>(info.param).name;
}
INSTANTIATE_TEST_SUITE_P(Announced, DurableCompletion,
                         testing::Combine(testing::Values(STREAMS[0]),
                                          testing::Values(test::linux_tool(), test::windows_tool())),
                         build_name);
INSTANTIATE_TEST_SUITE_P(Unannounced, DurableCompletion,
                         testing::Combine(testing::Values(STREAMS[1]),
                                          testing::Values(test::linux_tool(), test::windows_tool())),
                         build_name);

class ReceivedInTheKernel : public testing::TestWithParam<Stream> {};

// The receiver's own reads of a socket or a pipe, where the body could pass
// through it, take the 8-byte header and hardly anything else: the body goes
// from the socket to the file without a copy through the process.
TEST_P(ReceivedInTheKernel, TheBodyNeverPassesThroughTheReceiversReads) {
    const Stream& stream = GetParam();
    test::ScratchDir dir;
    const std::string trace = dir.file("trace");
    const std::string dest = dir.file("received");
    const std::string body = test::random_bytes(stream.body, 27);
    test::Outcome got = send_to_traced(
        stream, dest, traced("read,readv,pread64,preadv,preadv2,recvfrom,recvmsg,recvmmsg", trace), body);
    EXPECT_EQ(got.output, printed_for(stream));
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(test::read_bytes(dest) == body) << "the file is not the body";

    static const std::regex from_stream("^[0-9]+ +[a-z0-9]+\\([0-9]+<(socket|pipe):");
    long long read_bytes = 0;
    for (const std::string& line : test::traced_calls(test::read_bytes(trace)))
        if (std::regex_search(line, from_stream) && test::call_result(line) > 0) read_bytes += test::call_result(line);
    EXPECT_LE(read_bytes, 512) << "of a body of " << stream.body << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Streams, ReceivedInTheKernel, testing::ValuesIn(STREAMS), stream_name);

// An ext4 volume whose disk fails every write to a block it has not held
// before: its image is a sparse file on a tmpfs that is full. The file system
// takes writes into the cache, and sees them fail only when it writes them
// out. It has no journal, so that the failures leave it usable. Mounted on
// `dir`/volume, and unmounted with the tmpfs at the end.
struct FailingDisk {
    std::string backing, path;
    bool backing_mounted = false, mounted = false;
    explicit FailingDisk(const std::string& dir) : backing(dir + "/backing"), path(dir + "/volume") {
        std::filesystem::create_directory(backing);
        std::filesystem::create_directory(path);
        backing_mounted = test::run_command({"mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", backing}).status == 0;
        if (!backing_mounted) return;
        const std::string image = backing + "/ext4.img";
        mounted = test::run_command({"truncate", "-s", "128m", image}).status == 0 &&
                  test::run_command(
                      {"mkfs.ext4", "-q", "-F", "-O", "^has_journal", "-E", "lazy_itable_init=0,nodiscard", image})
                          .status == 0 &&
                  test::run_command({"mount", "-o", "loop,errors=continue", image, path}).status == 0;
        // What is left of the tmpfs goes to a file of its own.
        std::uint64_t left = test::free_space(backing);
        if (mounted && left > 0)
            mounted = test::run_command({"fallocate", "-l", std::to_string(left), backing + "/filler"}).status == 0;
    }
    ~FailingDisk() {
        if (mounted) test::run_command({"umount", path});
        if (backing_mounted) test::run_command({"umount", "-l", backing});
    }
};

struct FailingFlush {
    const char* name;
    std::uint64_t body;
    const char* failing_call;  // the call on the file that fails, and the last one made
};

void PrintTo(const FailingFlush& row, std::ostream* out) { *out << row.name; }

// A body too small to be written behind fails at the final flush; a large one
// fails while it is written behind, long before its end.
const FailingFlush FAILING_FLUSHES[] = {{"AtTheLastFlush", 1 * MiB, "fdatasync"},
                                        {"WhileWritingBehind", 64 * MiB, "sync_file_range"}};

class FailedFlush : public testing::TestWithParam<FailingFlush> {};

TEST_P(FailedFlush, IsReportedWithItsCodeAndNothingIsSaidToBeComplete) {
    if (!test::is_root()) GTEST_SKIP() << "mounting a volume needs root";
    const FailingFlush& row = GetParam();
    test::ScratchDir dir;
    FailingDisk disk(dir.path);
    ASSERT_TRUE(disk.mounted);
    const std::string dest = std::filesystem::canonical(disk.path).string() + "/received";
    const std::string body = test::random_bytes(row.body, 28);
    const std::string trace = dir.file("trace");
    test::Session session =
        test::open_session("sr", dest, "", traced("splice,write,sync_file_range,fdatasync,fsync", trace));
    ASSERT_TRUE(session.peer.valid());
    // The receiver may fail and close while the body is still on its way.
    std::jthread peer([&] {
        test::send_all(session.peer, test::header(row.body) + body);
        test::shut_down_sending(session.peer);
    });
    test::Outcome got = test::finish(session.tool, 60s);
    // The disk's own error reaches the flush: its image found no room, so
    // ENOSPC, as on a volume that fills up at writeback.
    EXPECT_EQ(got.output, CONNECTED + expecting_line(row.body) + "FlushFileBuffers() failed ecode 0x1c\r\n");
    EXPECT_EQ(got.status, 28);

    // The first failure ends the run: a writeback error that is waited for is
    // not seen again by a later flush.
    std::vector<std::string> on_file;
    for (const std::string& line : test::traced_calls(test::read_bytes(trace)))
        if (line.find("<" + dest + ">") != std::string::npos) on_file.push_back(line);
    ASSERT_FALSE(on_file.empty());
    EXPECT_EQ(test::call_name(on_file.back()), row.failing_call) << on_file.back();
    EXPECT_NE(on_file.back().find("= -1 ENOSPC"), std::string::npos) << on_file.back();
    for (std::size_t i = 0; i + 1 < on_file.size(); ++i)
        EXPECT_EQ(on_file[i].find("= -1 "), std::string::npos) << "a failure the run went on after: " << on_file[i];
}

INSTANTIATE_TEST_SUITE_P(Bodies, FailedFlush, testing::ValuesIn(FAILING_FLUSHES),
                         [](const testing::TestParamInfo<FailingFlush>& info) { return std::string(info.param.name); });

// What the page cache holds of one file, from cachestat(2): the bound is on
// the tool's own files, not on the whole machine, which others share.
struct CacheCount {
    std::uint64_t cached = 0, dirty = 0, writeback = 0;
};

bool cache_count(int fd, CacheCount* count) {
    struct {
        std::uint64_t offset, length;
    } range{0, 0};
    struct {
        std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
    } stat{};
    constexpr long CACHESTAT = 451;
    if (syscall(CACHESTAT, fd, &range, &stat, 0) != 0) return false;
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    *count = {stat.nr_cache * page, stat.nr_dirty * page, stat.nr_writeback * page};
    return true;
}

std::optional<CacheCount> cache_count(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    CacheCount count;
    bool counted = cache_count(fd, &count);
    close(fd);
    return counted ? std::optional(count) : std::nullopt;
}

// The count of a file that was wholly cached, once it is whole again or after
// two seconds: a count taken while the kernel moves a folio may miss it for a
// moment, while a page let go stays out of the cache, since nothing reads it.
std::optional<CacheCount> settled_cache_count(const std::string& path, std::uint64_t whole) {
    std::optional<CacheCount> count;
    test::wait_until(
        [&] {
            count = cache_count(path);
            return !count || count->cached == whole;
        },
        2s, 10ms);
    return count;
}

// The ranges of a file that are not in the cache, in MiB, as mincore(2) sees
// them: what a failure shows of where the pages went.
std::string uncached_ranges(const std::string& path, std::uint64_t size) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "(cannot open)";
    void* view = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (view == MAP_FAILED) return "(cannot map)";
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> resident(size / page + 1);
    std::string ranges;
    if (mincore(view, size, resident.data()) == 0) {
        for (std::uint64_t i = 0; i * page < size;) {
            std::uint64_t start = i;
            while (i * page < size && (resident[i] & 1) == 0) ++i;
            if (i > start)
                ranges += " [" + std::to_string(start * page / MiB) + ", " + std::to_string(i * page / MiB) + ")";
            else ++i;
        }
    }
    munmap(view, size);
    return ranges.empty() ? " none" : ranges;
}

// The most of the destination's pages the cache held, and held unwritten,
// while the run went on. A sampler, not a wait: it looks every millisecond
// until it is told to stop, or for two minutes at most.
struct CacheWatch {
    std::uint64_t most_cached = 0, most_unwritten = 0;
    int samples = 0;
    std::atomic<bool> stop{false};
    std::jthread sampler;

    explicit CacheWatch(const std::string& path) {
        sampler = std::jthread([this, path] {
            int fd = -1;
            auto deadline = Clock::now() + 120s;
            while (!stop.load() && Clock::now() < deadline) {
                if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                CacheCount count;
                if (fd >= 0 && cache_count(fd, &count)) {
                    most_cached = std::max(most_cached, count.cached);
                    most_unwritten = std::max(most_unwritten, count.dirty + count.writeback);
                    ++samples;
                }
                std::this_thread::sleep_for(1ms);
            }
            if (fd >= 0) close(fd);
        });
    }
    void finish() {
        stop.store(true);
        if (sampler.joinable()) sampler.join();
    }
};

// Writes `size` bytes of an 8 MiB random block over and over to `path`, on
// the disk and, unless `keep_cached`, out of the cache.
bool write_source(const std::string& path, std::uint64_t size, bool keep_cached) {
    const std::string block = test::random_bytes(8 * MiB, 29);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool written = true;
    for (std::uint64_t at = 0; written && at < size; at += block.size())
        written = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
    written = written && fsync(fd) == 0;
    if (written && !keep_cached) written = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    close(fd);
    return written;
}

// A cached source held in the cache while it is sent, and the pages the
// kernel let go of all the same. The pin maps the file and locks it
// (mlock(2) reads in any page already gone), and a mapped page stays
// whatever advice asks: no call of the sender's can put a page of it out.
// Under load the kernel has been seen to let 2 MiB folios of such a file go
// even so, and a sender that then finds them uncached rightly lets them go
// again once sent. A sampler notes every page it ever sees out of the
// cache: every millisecond until it is told to stop, two minutes at most.
struct PinnedSource {
    void* view = MAP_FAILED;
    std::uint64_t size = 0;
    bool pinned = false;
    std::vector<unsigned char> ever_out;  // 1: the page was seen out of the cache
    std::atomic<bool> stop{false};
    std::jthread sampler;

    PinnedSource(const std::string& path, std::uint64_t length) : size(length), ever_out(pages(length)) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        view = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        pinned = view != MAP_FAILED && mlock(view, size) == 0;
    }
    ~PinnedSource() {
        finish();
        if (view != MAP_FAILED) munmap(view, size);
    }
    PinnedSource(const PinnedSource&) = delete;
    PinnedSource& operator=(const PinnedSource&) = delete;

    static std::uint64_t page() { return static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)); }
    static std::uint64_t pages(std::uint64_t length) { return (length + page() - 1) / page(); }

    void look(std::vector<unsigned char>& resident) {
        if (mincore(view, size, resident.data()) != 0) return;
        for (std::size_t i = 0; i < resident.size(); ++i)
            if ((resident[i] & 1) == 0) ever_out[i] = 1;
    }
    void watch() {
        sampler = std::jthread([this] {
            std::vector<unsigned char> resident(ever_out.size());
            auto deadline = Clock::now() + 120s;
            while (!stop.load() && Clock::now() < deadline) {
                look(resident);
                std::this_thread::sleep_for(1ms);
            }
            look(resident);
        });
    }
    void finish() {
        stop.store(true);
        if (sampler.joinable()) sampler.join();
    }
    // Whether every page of the range was seen out of the cache; length 0
    // is the rest of the file, as for posix_fadvise(2).
    bool all_seen_out(std::uint64_t offset, std::uint64_t length) const {
        std::uint64_t end = length == 0 || offset + length > size ? size : offset + length;
        for (std::uint64_t i = offset / page(); i < pages(end); ++i)
            if (ever_out[i] == 0) return false;
        return true;
    }
};

// The sender's calls that let go of a page of its source the kernel had
// kept: every range it asks to let go must be one the kernel had let go of
// before, and so one the sender found uncached.
std::vector<std::string> cached_pages_let_go(const std::string& advice, const PinnedSource& pin) {
    std::vector<std::string> let_go;
    for (const std::string& call : test::traced_calls(test::read_bytes(advice))) {
        if (call.find("POSIX_FADV_DONTNEED") == std::string::npos) continue;
        unsigned long long offset = 0, length = 0;
        bool read = std::sscanf(call.c_str(), "fadvise64(%*d, %llu, %llu,", &offset, &length) == 2;
        if (!read || !pin.all_seen_out(offset, length)) let_go.push_back(call);
    }
    return let_go;
}

struct SourceCache {
    const char* name;
    bool cached_before;
};

void PrintTo(const SourceCache& row, std::ostream* out) { *out << row.name; }

class HostCache : public testing::TestWithParam<SourceCache> {};

constexpr std::uint64_t CACHE_SOURCE = 384 * MiB;
// What the receiver may hold of its file in the cache at any time, and hold
// unwritten: what it writes behind it.
constexpr std::uint64_t MOST_CACHED = 64 * MiB;
constexpr std::uint64_t MOST_UNWRITTEN = 64 * MiB;
// What the sender may leave of an uncached source: the pages the sockets
// still held when it ended, a few tens of MiB on loopback at most.
constexpr std::uint64_t SOURCE_LEFT = 64 * MiB;

// A transfer from the disk to the disk leaves the cache much as it was: the
// copy holds only its last few tens of MiB there while it is written, none
// of it afterwards, and the source is cached afterwards only if it was
// before.
TEST_P(HostCache, ADiskToDiskTransferLeavesTheCacheAsItFoundIt) {
    if (!test::is_root()) GTEST_SKIP() << "mounting a volume needs root";
    if (!cache_count("/proc/self/exe")) GTEST_SKIP() << "no cachestat(2) on this kernel";
    const SourceCache& row = GetParam();
    test::ScratchDir dir;
    if (!test::has_room_for(dir.path, 2 * CACHE_SOURCE)) GTEST_SKIP() << dir.path << " has too little room";
    test::SmallVolume volume(dir.path, "ext4", "1g");
    ASSERT_TRUE(volume.mounted);
    const std::string source = volume.path + "/source", dest = volume.path + "/received";
    ASSERT_TRUE(write_source(source, CACHE_SOURCE, row.cached_before));
    std::optional<PinnedSource> pin;
    if (row.cached_before) {
        pin.emplace(source, CACHE_SOURCE);
        ASSERT_TRUE(pin->pinned) << "the source cannot be held in the cache";
    }
    std::optional<CacheCount> before = cache_count(source);
    ASSERT_TRUE(before);
    if (row.cached_before) {
        // Not all of it: even locked, a folio may already have gone.
        ASSERT_GE(before->cached, CACHE_SOURCE / 2) << "the source is not in the cache";
        pin->watch();
    } else {
        ASSERT_LE(before->cached, 1 * MiB) << "the source could not be put out of the cache";
    }

    // The sender's own advice calls: the only way a run can put pages of
    // its source out of the cache is to ask for it.
    const std::string advice = dir.file("advice");
    const test::Tool sender = test::traced(test::linux_tool(), advice, {"-e", "trace=fadvise64"});
    CacheWatch watch(dest);
    test::Pair transfer = test::start_pair(Side::RECEIVER, {sender, source}, {test::linux_tool(), dest});
    ASSERT_TRUE(transfer.listening);
    const test::Ends ends = test::finish_both(transfer, 120s);
    watch.finish();
    if (pin) pin->finish();

    std::printf("%d samples: the copy had at most %llu MiB cached, %llu MiB of it unwritten\n", watch.samples,
                static_cast<unsigned long long>(watch.most_cached / MiB),
                static_cast<unsigned long long>(watch.most_unwritten / MiB));
    EXPECT_GT(watch.samples, 0);
    EXPECT_LE(watch.most_cached, MOST_CACHED);
    EXPECT_LE(watch.most_unwritten, MOST_UNWRITTEN);
    std::optional<CacheCount> copy = cache_count(dest);
    std::optional<CacheCount> original =
        row.cached_before ? settled_cache_count(source, CACHE_SOURCE) : cache_count(source);
    ASSERT_TRUE(copy && original);
    std::printf("afterwards: the copy has %llu KiB cached, the source %llu MiB\n",
                static_cast<unsigned long long>(copy->cached >> 10),
                static_cast<unsigned long long>(original->cached / MiB));
    EXPECT_LE(copy->cached, 1 * MiB) << "the copy stayed in the cache";
    EXPECT_EQ(copy->dirty + copy->writeback, 0u) << "the copy is not all on the disk";
    if (row.cached_before) {
        // The pin keeps every page the kernel does not let go of itself:
        // the sender's own advice calls are the judge, and a short count
        // is shown.
        if (original->cached != CACHE_SOURCE)
            std::printf("the source is short in the cache; not cached, MiB: %s\n",
                        uncached_ranges(source, CACHE_SOURCE).c_str());
        std::vector<std::string> let_go = cached_pages_let_go(advice, *pin);
        EXPECT_TRUE(let_go.empty()) << "the sender let a cached source go: " << testing::PrintToString(let_go);
    } else {
        EXPECT_LE(original->cached, SOURCE_LEFT) << "the run left the source it read in the cache";
    }
    // Last: reading both files puts them in the cache.
    EXPECT_TRUE(test::completed_whole(ends, CACHE_SOURCE, source, dest));
}

INSTANTIATE_TEST_SUITE_P(Sources, HostCache,
                         testing::Values(SourceCache{"UncachedSource", false}, SourceCache{"CachedSource", true}),
                         [](const testing::TestParamInfo<SourceCache>& info) { return std::string(info.param.name); });

}  // namespace
