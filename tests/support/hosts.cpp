/*
 * Builds the three namespaces by running `ip` commands in order, stopping at the first that fails,
 * and wraps a command so that it runs inside one of them. Host 1 holds the bridge, and hosts 2 and
 * 3 each reach it over a veth pair.
 */
#include "hosts.h"

#include <unistd.h>

#include "process.h"

namespace test {

ThreeHosts::ThreeHosts() {
    std::string stem = "kalmirod-rel-" + std::to_string(getpid()) + "-";
    // The process id keeps test processes that run at once from using the same names.
    for (int i = 1; i <= 3; ++i) names.push_back(stem + std::to_string(i));
    for (const std::string& name : names)
        if (run_command({"ip", "netns", "add", name}).status != 0) return;
    const std::string& hub = names[0];
    std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", hub, "link", "add", "br0", "type", "bridge"},
        {"ip", "-n", hub, "addr", "add", host_address(1) + "/24", "dev", "br0"},
        {"ip", "-n", hub, "link", "set", "br0", "up"},
    };
    // For i = 1 this joins port "to2" on the hub to eth0 in the second namespace, which gets
    // 10.77.0.2.
    for (int i = 1; i <= 2; ++i) {
        std::string port = "to" + std::to_string(i + 1);
        const std::string& host = names[static_cast<std::size_t>(i)];
        steps.push_back({"ip", "-n", hub, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", host});
        steps.push_back({"ip", "-n", hub, "link", "set", port, "master", "br0", "up"});
        steps.push_back({"ip", "-n", host, "addr", "add", host_address(i + 1) + "/24", "dev", "eth0"});
        steps.push_back({"ip", "-n", host, "link", "set", "eth0", "up"});
    }
    for (const std::string& name : names) steps.push_back({"ip", "-n", name, "link", "set", "lo", "up"});
    for (const auto& step : steps)
        if (run_command(step).status != 0) return;
    ready = true;
}

ThreeHosts::~ThreeHosts() {
    // Runs after a partial build too, since the constructor returns instead of throwing; deleting
    // a namespace that was never added just fails, and the status is ignored.
    for (const std::string& name : names) run_command({"ip", "netns", "del", name});
}

std::vector<std::string> ThreeHosts::in(int host, const std::vector<std::string>& argv) const {
    // Hosts count from 1 and `names` from 0; the number is not checked.
    std::vector<std::string> all = {"ip", "netns", "exec", names[static_cast<std::size_t>(host - 1)]};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

std::string host_address(int host) { return "10.77.0." + std::to_string(host); }

}  // namespace test
