/*
 * Mounts a small volume on construction and unmounts it on destruction. A mount that fails shows
 * only as `mounted` being false, and `path` is then a plain directory on the surrounding volume,
 * so a test has to look at `mounted` first.
 */
#include "volume.h"

#include <filesystem>

#include "process.h"

namespace test {

SmallVolume::SmallVolume(const std::string& dir, const std::string& kind, const std::string& size)
    : path(dir + "/" + kind) {
    std::filesystem::create_directory(path);
    if (kind == "tmpfs") {
        mounted = run_command({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", path}).status == 0;
        return;
    }
    const std::string image = dir + "/" + kind + ".img";
    mounted = run_command({"truncate", "-s", size, image}).status == 0 &&
              run_command({"mkfs." + kind, "-q", "-F", image}).status == 0 &&
              run_command({"mount", "-o", "loop", image, path}).status == 0;
}

SmallVolume::~SmallVolume() {
    if (mounted) run_command({"umount", path});
}

}  // namespace test
