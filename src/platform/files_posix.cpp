// Files, POSIX: the source opened, the destination created new, reserved,
// written, written behind, flushed, closed or removed.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_internal.h"

using posix::false_keeping_errno;
using posix::false_with_errno;
using posix::fd_of;

const FileHandle INVALID_FILE = static_cast<FileHandle>(-1);

namespace {

// A position that lseek(2) refused for being past the largest file the file
// system can hold, and the descriptor it is for (-1: none).
int far_position_file = -1;
off_t far_position = 0;

// The current position of fd, the kept one included.
off_t file_position(int fd) { return fd == far_position_file ? far_position : lseek(fd, 0, SEEK_CUR); }

// Every WRITE_BEHIND_STEP bytes written start on their way to the disk, and
// what lies more than WRITE_BEHIND_LAG behind the last byte written is waited
// for and let go from the cache: the file's pages in the cache, dirty or not,
// stay under the two together, however large the file.
constexpr std::uint64_t WRITE_BEHIND_STEP = 8u << 20;
constexpr std::uint64_t WRITE_BEHIND_LAG = 32u << 20;
// The ranges let go start and end on this boundary, so no page is left
// behind half in one range and half in the next.
constexpr std::uint64_t WRITE_BEHIND_ALIGN = 1u << 20;
std::uint64_t writeback_started = 0;  // bytes from offset 0 whose writeback has started
std::uint64_t writeback_settled = 0;  // bytes from offset 0 on the disk and out of the cache

// A destination closed or removed is no longer the cut's: its name may be
// someone else's by the time an interrupt comes. The interrupts are held
// across the close and the record, so that the two are one step to them.
void close_for_good(int fd) {
    sigset_t before;
    posix::hold_interrupts(&before);
    close(fd);
    posix::forget_destination(fd);
    posix::release_interrupts(before);
}

}  // namespace

namespace posix {

bool is_past_largest_file(int fd) { return fd == far_position_file; }

}  // namespace posix

bool is_directory(const char* path) {
    struct stat info {};
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// A directory, FIFO or device is refused; O_NONBLOCK keeps a FIFO without a
// writer from blocking the open, and is cleared again for the regular file.
FileHandle open_file_for_sequential_read(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd == -1) {
        false_keeping_errno();
        return INVALID_FILE;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        false_keeping_errno();
        close(fd);
        return INVALID_FILE;
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        false_with_errno(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
        return INVALID_FILE;
    }
    if (fcntl(fd, F_SETFL, O_RDONLY) != 0) {
        false_keeping_errno();
        close(fd);
        return INVALID_FILE;
    }
    // Advice only: a file system without read-ahead control still reads.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return static_cast<FileHandle>(fd);
}

namespace {

// The file systems whose files the kernel makes up as they are read: their
// sizes are 0, a page (sysfs says 4096 for 18 bytes) or a guess, whatever
// the file then holds. Windows reports the size of every file it opens.
bool is_made_as_read(long type) {
    // configfs, fusectl and nfsd keep theirs out of linux/magic.h.
    constexpr long CONFIGFS_MAGIC = 0x62656570, FUSECTL_MAGIC = 0x65735543, NFSD_MAGIC = 0x6e667364;
    switch (type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case CONFIGFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case BINFMTFS_MAGIC:
    case BPF_FS_MAGIC:
    case FUSECTL_MAGIC:
    case NFSD_MAGIC:
        return true;
    default:
        return false;
    }
}

}  // namespace

// A file of such a file system is given the size 0, unknown, and is then
// read to its end: its size would cut it short or announce bytes that never
// come.
bool get_file_size(FileHandle file, std::uint64_t* size) {
    struct stat info {};
    if (fstat(fd_of(file), &info) != 0) return false_keeping_errno();
    struct statfs volume {};
    if (fstatfs(fd_of(file), &volume) != 0) return false_keeping_errno();
    *size = is_made_as_read(static_cast<long>(volume.f_type)) ? 0 : static_cast<std::uint64_t>(info.st_size);
    return true;
}

// O_EXCL never opens an existing file, nor follows a symlink of that name.
// The interrupts are held from before the file exists until the cut knows
// its descriptor (as Windows holds the file lock).
FileHandle create_new_file(const char* path) {
    sigset_t before;
    posix::hold_interrupts(&before);
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    int error = errno;
    if (fd != -1) posix::record_destination(fd);
    posix::release_interrupts(before);
    if (fd == -1) {
        false_with_errno(error);
        return INVALID_FILE;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return static_cast<FileHandle>(fd);
}

// SetFilePointerEx moves to any position and lets the next length change or
// write fail; lseek(2) refuses one past the file system's largest file with
// EINVAL. That position is kept here instead, so that the reservation at it
// fails with EFBIG, the file being too large, and any write there too.
bool seek_file(FileHandle file, std::uint64_t offset) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false_with_errno(EINVAL);
    int fd = fd_of(file);
    if (far_position_file == fd) far_position_file = -1;
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) != -1) return true;
    if (errno != EINVAL) return false_keeping_errno();
    far_position_file = fd;
    far_position = static_cast<off_t>(offset);
    return true;
}

namespace {

// Whether the volume holding fd has `bytes` free for this process: root may
// also use the blocks kept back for it.
bool has_room_for(int fd, std::uint64_t bytes) {
    struct statvfs volume {};
    if (fstatvfs(fd, &volume) != 0) return false_keeping_errno();
    std::uint64_t blocks = geteuid() == 0 ? volume.f_bfree : volume.f_bavail;
    if (blocks < bytes / volume.f_frsize + (bytes % volume.f_frsize != 0)) return false_with_errno(ENOSPC);
    return true;
}

}  // namespace

// ftruncate alone would leave a sparse file that runs out of space mid-way;
// fallocate claims the blocks now, as Windows does. ftruncate stays the
// fallback for file systems without fallocate (ext2, for one), which cannot
// claim the blocks: there a length the free space cannot hold fails all the
// same, and the rest can only fail at a write. ftruncate also cuts a file
// shorter.
bool set_end_of_file(FileHandle file) {
    int fd = fd_of(file);
    off_t end = file_position(fd);
    if (end == -1) return false_keeping_errno();
    struct stat info {};
    if (fstat(fd, &info) != 0) return false_keeping_errno();
    if (end > info.st_size) {
        if (fallocate(fd, 0, info.st_size, end - info.st_size) == 0) return true;
        if (errno != EOPNOTSUPP) {
            // ext4 keeps the blocks and the length a failed fallocate got as
            // far as; Windows changes nothing, so the file goes back to its
            // old length and the volume gets its space back.
            int error = errno;
            // Should the undo fail too, the first error is still the one to report.
            [[maybe_unused]] int undone = ftruncate(fd, info.st_size);
            return false_with_errno(error);
        }
        if (!has_room_for(fd, static_cast<std::uint64_t>(end - info.st_size))) return false;
    }
    if (ftruncate(fd, end) != 0) return false_keeping_errno();
    return true;
}

// write(2) may write less than asked; the loop writes the whole count.
bool write_file(FileHandle file, const void* data, std::uint32_t count, std::uint32_t* written) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint32_t done = 0;
    if (posix::is_past_largest_file(fd_of(file))) {
        *written = 0;
        return false_with_errno(EFBIG);
    }
    while (done < count) {
        sigset_t before;
        bool held = posix::hold_interrupts_for(fd_of(file), &before);
        ssize_t n = write(fd_of(file), bytes + done, count - done);
        posix::count_and_release(held, n, before);
        if (n < 0) {
            if (errno == EINTR) continue;
            *written = done;
            return false_keeping_errno();
        }
        done += static_cast<std::uint32_t>(n);
    }
    *written = done;
    return true;
}

// Linux leaves writeback to its flusher threads, at their own priority and
// after the run has ended, so the process starts it (sync_file_range) under
// its idle I/O class, waits for it a lag behind, and lets go of what is on the
// disk (POSIX_FADV_DONTNEED). A wait consumes the file's writeback error, so
// its failure is reported here: a later fdatasync would not see it.
bool write_behind(FileHandle file, std::uint64_t end) {
    int fd = fd_of(file);
    if (end - writeback_started < WRITE_BEHIND_STEP) return true;
    if (sync_file_range(fd, static_cast<off_t>(writeback_started), static_cast<off_t>(end - writeback_started),
                        SYNC_FILE_RANGE_WRITE) != 0)
        return false_keeping_errno();
    writeback_started = end;
    if (end - writeback_settled < WRITE_BEHIND_LAG + WRITE_BEHIND_STEP) return true;
    std::uint64_t settle = (end - WRITE_BEHIND_LAG) & ~(WRITE_BEHIND_ALIGN - 1);
    off_t from = static_cast<off_t>(writeback_settled), length = static_cast<off_t>(settle - writeback_settled);
    if (sync_file_range(fd, from, length,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
        return false_keeping_errno();
    // Advice only: pages someone else holds just stay.
    posix_fadvise(fd, from, length, POSIX_FADV_DONTNEED);
    writeback_settled = settle;
    return true;
}

// fdatasync also lets go of the pages that write_behind had not reached.
bool flush_file(FileHandle file) {
    int fd = fd_of(file);
    if (fdatasync(fd) != 0) return false_keeping_errno();
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    return true;
}

void close_file(FileHandle file) { close_for_good(fd_of(file)); }

// A file open here can be deleted, unlike on Windows; it is closed all the same.
bool remove_created_file(FileHandle file, const char* path) {
    sigset_t before;
    posix::hold_interrupts(&before);
    int removed = unlink(path), error = errno;
    close_for_good(fd_of(file));
    posix::release_interrupts(before);
    if (removed != 0) return false_with_errno(error);
    return true;
}
