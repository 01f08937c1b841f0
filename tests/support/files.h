// Files and directories for the tests: scratch space, whole-file reads and
// writes, and comparisons of a copy with its source.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "compare.h"

namespace test {

// A new empty directory for one test, removed with everything in it at the
// end. KALMIROD_SCRATCH names the directory it goes in when `base` is empty,
// /tmp otherwise.
struct ScratchDir {
    explicit ScratchDir(const std::string& base = "");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

void write_bytes(const std::string& path, const std::string& bytes);
std::string read_bytes(const std::string& path);
bool exists(const std::string& path);
// Every file under `root` by its path relative to it, with its bytes; a
// directory as "/".
std::map<std::string, std::string> tree_of(const std::string& root);
// UINT64_MAX when there is no such file.
std::uint64_t file_size(const std::string& path);
// Writes `bytes` at `offset`, creating the file when missing. What lies
// before them and was never written is a hole: it takes no room and reads as
// zeros without a disk read, so a file of gigabytes is made and sent in
// seconds.
bool write_at(const std::string& path, std::uint64_t offset, const std::string& bytes);
// At most `count` bytes from `offset`; fewer where the file ends.
std::string read_at(const std::string& path, std::uint64_t offset, std::size_t count);
// Cuts the file at `path` to `size` bytes, or grows it by a hole.
bool resize_file(const std::string& path, std::uint64_t size);
// The same `count` bytes for the same seed, so a failure can be repeated.
std::string random_bytes(std::size_t count, unsigned seed);

// The bytes still free for an ordinary writer on the volume holding `path`;
// 0 when it cannot be asked.
std::uint64_t free_space(const std::string& path);
// True when that volume has `bytes` free and 256 MiB to spare, so that a
// destination reserved at its full length leaves the other tests room.
bool has_room_for(const std::string& path, std::uint64_t bytes);

// Success when the first `count` bytes of both files are present and equal;
// a failure says both sizes and where they first differ.
testing::AssertionResult same_prefix(const std::string& a, const std::string& b, std::uint64_t count);
// Success when both files hold the same bytes, however large.
testing::AssertionResult same_contents(const std::string& a, const std::string& b);

// The process's umask set to `mask` for as long as this lives, and the one
// before it put back at its end, however the test leaves the scope: the
// umask is shared by every test that runs after.
struct UmaskSetting {
    explicit UmaskSetting(mode_t mask);
    ~UmaskSetting();
    UmaskSetting(const UmaskSetting&) = delete;
    UmaskSetting& operator=(const UmaskSetting&) = delete;
    mode_t previous;
};

}  // namespace test
