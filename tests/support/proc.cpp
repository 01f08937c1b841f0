/*
 * Answers questions about a running process by reading /proc afresh, and builds the waits by
 * asking again until the answer fits. The socket functions share one parser, tcp_table, and pick
 * entries by port and state, not by address. Nothing is kept between two looks. A /proc file that
 * cannot be opened gives an empty table, a position of -1 or an empty field, so to the waits a
 * process that has gone looks like a state not reached yet, and they run to their limit.
 */
#include "proc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "wait.h"

namespace test {

namespace {

// One line of /proc/PID/net/tcp: the ends as "ADDRESS:PORT" in hex, the state
// in hex ("0A" for listening), and the send and receive queues.
struct TcpEntry {
    std::string local, remote, state;
    std::uint64_t send_queue = 0;
    std::uint64_t receive_queue = 0;
};

std::vector<TcpEntry> tcp_table(const std::string& pid) {
    std::vector<TcpEntry> entries;
    std::ifstream table("/proc/" + pid + "/net/tcp");
    std::string line;
    // The first line holds the column titles. If the file could not be opened, this read fails,
    // the loop never starts and the table is empty.
    std::getline(table, line);
    // A table of more lines than this is not one the tests made.
    for (int i = 0; i < 100000 && std::getline(table, line); ++i) {
        std::istringstream fields(line);
        std::string slot, queues;
        TcpEntry entry;
        fields >> slot >> entry.local >> entry.remote >> entry.state >> queues;
        // The queues stand in one word as SEND:RECEIVE in hex: "00000010:00000000" splits at index
        // 8 into 16 bytes to send and 0 to receive. Without a colon the whole word counts as the
        // send queue.
        std::size_t colon = queues.find(':');
        entry.send_queue = std::strtoull(queues.substr(0, colon).c_str(), nullptr, 16);
        if (colon != std::string::npos)
            entry.receive_queue = std::strtoull(queues.substr(colon + 1).c_str(), nullptr, 16);
        entries.push_back(entry);
    }
    return entries;
}

std::vector<TcpEntry> tcp_table(pid_t pid) { return tcp_table(std::to_string(pid)); }

bool has_port(const std::string& end, std::uint16_t port) {
    char wanted[8];
    // Port 80 becomes ":0050" and 8080 becomes ":1F90", matching the end of "0100007F:1F90". The
    // leading colon and the four padded digits make the whole port count, not just its last
    // digits.
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    return end.ends_with(wanted);
}

// The port of one end of a connected socket, 0 when it has none.
std::uint16_t port_of(const Socket& socket, bool own_end) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    int rc = own_end ? getsockname(socket.fd, any, &length) : getpeername(socket.fd, any, &length);
    return rc == 0 ? ntohs(address.sin_port) : 0;
}

}  // namespace

std::string connection_state(pid_t pid, std::uint16_t port, ConnectionEnd end) {
    for (const TcpEntry& entry : tcp_table(pid)) {
        // On loopback both ends of a connection are in the same table, so the side that holds the
        // port tells them apart. The listening socket has the port as its local one too and would
        // otherwise pass for the server's end. The first match wins.
        if (end == ConnectionEnd::CLIENT ? has_port(entry.remote, port)
                                         : has_port(entry.local, port) && entry.state != "0A")
            return entry.state;
    }
    return "";
}

bool wait_for_listener(pid_t pid, std::uint16_t port, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            for (const TcpEntry& entry : tcp_table(pid))
                if (entry.state == "0A" && has_port(entry.local, port)) return true;
            return false;
        },
        limit, 10ms);
}

bool wait_for_send_queue(pid_t pid, std::uint16_t port, std::uint64_t bytes, std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            // Matching on the remote port picks the client's end, so this measures what the client
            // has sent towards `port`.
            for (const TcpEntry& entry : tcp_table(pid))
                if (has_port(entry.remote, port) && entry.send_queue >= bytes) return true;
            return false;
        },
        limit, 10ms);
}

bool wait_until_read(const Socket& socket, std::chrono::milliseconds limit) {
    // The two ports are taken once, before waiting, and together identify the connection in each
    // later look at the table.
    const std::uint16_t own = port_of(socket, true), other = port_of(socket, false);
    if (own == 0 || other == 0) return false;
    return wait_until(
        [&] {
            // Both flags start anew at each look, so an end that is missing from the table counts
            // as not read.
            bool acknowledged = false, taken = false;
            // The table covers a network namespace and not one process, so the test's own also
            // shows the other process's end, with the ports swapped.
            for (const TcpEntry& entry : tcp_table("self")) {
                if (has_port(entry.local, own) && has_port(entry.remote, other)) acknowledged = entry.send_queue == 0;
                if (has_port(entry.local, other) && has_port(entry.remote, own)) taken = entry.receive_queue == 0;
            }
            return acknowledged && taken;
        },
        limit, 1ms);
}

namespace {

// The position of the descriptor through which `pid` has the file at `path`
// open, -1 while it has none.
std::int64_t write_position(pid_t pid, const std::string& path) {
    std::error_code error;
    // The links in /proc/PID/fd name resolved paths, so `path` has to be resolved before
    // comparing. The weak form accepts a file that does not exist yet.
    const std::string target = std::filesystem::weakly_canonical(path, error).string();
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
        // A descriptor may be closed between the listing and this read. The link then comes back
        // empty instead of throwing, and the search goes on.
        std::error_code link_error;
        if (std::filesystem::read_symlink(entry.path(), link_error).string() != target) continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string());
        std::string key;
        std::int64_t value = -1;
        while (info >> key) {
            if (key == "pos:" && info >> value) return value;
        }
    }
    return -1;
}

}  // namespace

bool wait_for_body(pid_t pid, const std::string& path, std::int64_t count, std::int64_t below,
                   std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            std::int64_t position = write_position(pid, path);
            // With count 4096 and below 1000000, positions 4096 to 999999 pass, while 1000000, the
            // full length, does not. The -1 for a file not open fails for a count of 0 or more.
            return position >= count && position < below;
        },
        limit, 1ms);
}

std::string stat_field(pid_t pid, int number) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name, field 2, may hold spaces and parentheses; the fields
    // after its last ')' hold neither.
    std::size_t after_name = all.rfind(')');
    if (number < 3 || after_name == std::string::npos) return "";
    std::istringstream fields(all.substr(after_name + 1));
    std::string field;
    // The first word after the name is field 3, so counting starts there: number 4 reads two words
    // and returns the second.
    for (int i = 3; i <= number; ++i)
        if (!(fields >> field)) return "";
    return field;
}

bool wait_for_state(pid_t pid, char state, std::chrono::milliseconds limit) {
    return wait_until([&] { return stat_field(pid, 3) == std::string(1, state); }, limit, 1ms);
}

}  // namespace test
