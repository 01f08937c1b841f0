// Three hosts on one machine: network namespaces of the test's own, joined
// by a bridge, for transfers between separate network stacks.
#pragma once

#include <string>
#include <vector>

namespace test {

// Three network namespaces on one bridge: three hosts of one subnet, each
// with its own stack, removed at the end of the test. `ready` is false when
// any step of building them failed.
struct ThreeHosts {
    std::vector<std::string> names;
    bool ready = false;

    ThreeHosts();
    ~ThreeHosts();
    ThreeHosts(const ThreeHosts&) = delete;
    ThreeHosts& operator=(const ThreeHosts&) = delete;
    // `argv` run inside host 1, 2 or 3.
    std::vector<std::string> in(int host, const std::vector<std::string>& argv) const;
};

// The address of host 1, 2 or 3 on the bridge.
std::string host_address(int host);

}  // namespace test
