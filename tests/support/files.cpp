/*
 * Gives tests a scratch directory, reads and writes of whole files or of parts at an offset, and
 * comparisons that work in blocks rather than loading a file whole. The comparisons build on each
 * other: same_contents settles the sizes and hands the bytes to same_prefix, which leaves the
 * wording of a failure to bytes_differ. ScratchDir and UmaskSetting undo their effect in their
 * destructors, so a test that leaves early cleans up too.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace test {

ScratchDir::ScratchDir(const std::string& base) {
    const char* configured = std::getenv("KALMIROD_SCRATCH");
    std::string root = !base.empty() ? base : configured != nullptr ? configured : "/tmp";
    std::string pattern = root + "/kalmirod-test-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkdtemp replaces the six X in place, so it needs a writable buffer with its own terminator.
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp in " + root);
    path = name.data();
}

ScratchDir::~ScratchDir() {
    // With an error code a failed removal is reported here rather than thrown, which in a
    // destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bool exists(const std::string& path) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link whose target is gone still exists here.
    return lstat(path.c_str(), &info) == 0;
}

std::map<std::string, std::string> tree_of(const std::string& root) {
    std::map<std::string, std::string> tree;
    std::error_code error;
    // The error code takes a failure to open `root`, so a missing directory yields an empty map.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, error)) {
        const std::string name = std::filesystem::relative(entry.path(), root).string();
        tree[name] = entry.is_directory() ? "/" : read_bytes(entry.path().string());
    }
    return tree;
}

std::uint64_t file_size(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(info.st_size);
}

std::string random_bytes(std::size_t count, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; i += 8) {
        std::uint64_t word = generator();
        // The last word is cut to fit: for a count of 10, the first round copies 8 bytes and the
        // second 2.
        std::memcpy(&bytes[i], &word, std::min<std::size_t>(8, count - i));
    }
    return bytes;
}

bool write_at(const std::string& path, std::uint64_t offset, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
    // close comes first in the condition so that the descriptor is released even after a short
    // write, which counts as failure.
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

bool resize_file(const std::string& path, std::uint64_t size) {
    return truncate(path.c_str(), static_cast<off_t>(size)) == 0;
}

std::uint64_t free_space(const std::string& path) {
    struct statvfs room {};
    if (statvfs(path.c_str(), &room) != 0) return 0;
    return static_cast<std::uint64_t>(room.f_bavail) * room.f_frsize;
}

// For 1 GiB the volume must have more than 1342177280 bytes free. A volume that cannot be asked
// counts as 0 free and so never has room.
bool has_room_for(const std::string& path, std::uint64_t bytes) { return free_space(path) > bytes + (256u << 20); }

testing::AssertionResult same_prefix(const std::string& a, const std::string& b, std::uint64_t count) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    std::uint64_t at = 0;
    while (at < count) {
        auto step = static_cast<std::streamsize>(std::min<std::uint64_t>(count - at, ba.size()));
        fa.read(ba.data(), step);
        fb.read(bb.data(), step);
        // Only what both files delivered is compared. If one gives 100 bytes and the other 60 for
        // a step of 100, and those 60 match, the step still fails, with offset 60 as the first
        // difference.
        auto both = static_cast<std::size_t>(std::min(fa.gcount(), fb.gcount()));
        auto [x, y] = std::mismatch(ba.begin(), ba.begin() + static_cast<std::ptrdiff_t>(both), bb.begin());
        if (x != ba.begin() + static_cast<std::ptrdiff_t>(both) || both < static_cast<std::size_t>(step))
            return bytes_differ(a, file_size(a), b, file_size(b), at + static_cast<std::uint64_t>(x - ba.begin()));
        at += static_cast<std::uint64_t>(step);
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult same_contents(const std::string& a, const std::string& b) {
    std::uint64_t size = file_size(a);
    if (size == UINT64_MAX) return testing::AssertionFailure() << a << " does not exist";
    // Differing sizes already mean failure, but the shared prefix is compared first, so that an
    // earlier difference is the one reported.
    if (file_size(b) != size) {
        testing::AssertionResult prefix = same_prefix(a, b, std::min(size, file_size(b)));
        if (!prefix) return prefix;
        return bytes_differ(a, size, b, file_size(b), std::min(size, file_size(b)));
    }
    return same_prefix(a, b, size);
}

UmaskSetting::UmaskSetting(mode_t mask) : previous(umask(mask)) {}

UmaskSetting::~UmaskSetting() { umask(previous); }

}  // namespace test
