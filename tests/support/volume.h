// Small volumes that a test mounts for itself, as root.
#pragma once

#include <string>

namespace test {

// A volume mounted on DIR/KIND for one test and unmounted at its end: tmpfs,
// or ext4 or ext2 on an image file DIR/KIND.img that the test formats.
// tmpfs hides what disk file systems do (it undoes a failed fallocate by
// itself, and never writes back); ext4 keeps what it got, as most of them
// do; ext2 cannot reserve space at all. SIZE is in truncate(1)'s and tmpfs'
// terms, such as "16m".
struct SmallVolume {
    std::string path;
    bool mounted = false;
    SmallVolume(const std::string& dir, const std::string& kind, const std::string& size);
    ~SmallVolume();
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;
};

}  // namespace test
