/*
 * Runs tcpdump on the loopback interface and picks one TCP connection out of the file it writes.
 * start_capture returns once tcpdump reports that it listens, or with `listening` false; traffic
 * sent earlier may be missed. stop_capture rereads the growing file through read_capture and
 * connection_to until both_ends_closed holds or time runs out, then interrupts tcpdump.
 */
#include "capture.h"

#include <signal.h>

#include <algorithm>
#include <cstring>

#include "files.h"
#include "wait.h"

namespace test {

using namespace std::chrono_literals;

std::vector<Segment> read_capture(const std::string& path) {
    std::string bytes = read_bytes(path);
    std::vector<Segment> segments;
    if (bytes.size() < 24) return segments;
    auto u8 = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
    std::uint32_t magic;
    std::memcpy(&magic, bytes.data(), 4);
    // The magic number is read in this machine's byte order, so a reversed one means u32 must
    // swap; the second value marks nanosecond timestamps.
    bool swapped = magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1;
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return swapped ? __builtin_bswap32(v) : v;
    };
    std::uint32_t link = u32(20);
    // Ethernet headers take 14 bytes, Linux cooked ones 16, and both end in the two-byte protocol
    // type checked below.
    std::size_t network_offset = link == 1 ? 14 : link == 113 ? 16 : 0;
    if (network_offset == 0) return segments;
    for (std::size_t at = 24; at + 16 <= bytes.size();) {
        std::size_t length = u32(at + 8);
        std::size_t data = at + 16;
        // A record not yet written in full ends the loop, so the file can be read while tcpdump
        // appends to it.
        if (data + length > bytes.size()) break;
        // Advancing before the checks lets each `continue` reach the next record; from here `at`
        // is the end of this one.
        at = data + length;
        std::size_t ip = data + network_offset;
        if (ip + 20 > at || (u8(ip - 2) << 8 | u8(ip - 1)) != 0x0800) continue;
        if ((u8(ip) >> 4) != 4 || u8(ip + 9) != 6) continue;
        // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes of IP
        // header.
        std::size_t tcp = ip + (u8(ip) & 0x0F) * 4u;
        if (tcp + 14 > at) continue;
        segments.push_back({u8(ip + 1), static_cast<std::uint16_t>(u8(tcp) << 8 | u8(tcp + 1)),
                            static_cast<std::uint16_t>(u8(tcp + 2) << 8 | u8(tcp + 3)), u8(tcp + 13)});
    }
    return segments;
}

std::vector<Segment> connection_to(const std::vector<Segment>& all, std::uint16_t port, int* connections) {
    // A SYN sent again from the same port counts once, and the server's SYN with ACK not at all.
    std::vector<std::uint16_t> clients;
    for (const Segment& s : all)
        if (s.destination_port == port && (s.flags & (SYN | ACK)) == SYN &&
            std::find(clients.begin(), clients.end(), s.source_port) == clients.end())
            clients.push_back(s.source_port);
    *connections = static_cast<int>(clients.size());
    std::vector<Segment> mine;
    if (clients.size() != 1) return mine;
    for (const Segment& s : all)
        if ((s.source_port == port && s.destination_port == clients[0]) ||
            (s.source_port == clients[0] && s.destination_port == port))
            mine.push_back(s);
    return mine;
}

// Any FIN not sent from `port` counts as the client's, so the segments must already be those of
// one connection.
bool both_ends_closed(const std::vector<Segment>& segments, std::uint16_t port) {
    bool server_fin = false, client_fin = false;
    for (const Segment& s : segments)
        if (s.flags & FIN) (s.source_port == port ? server_fin : client_fin) = true;
    return server_fin && client_fin;
}

// `exec` puts tcpdump in the shell's place, so the pid that stop_capture signals is tcpdump's own.
// 128 bytes per packet cover the deepest read: 16 + 60 + 14 = 90.
Capture start_capture(const std::string& path, std::uint16_t port) {
    Capture capture;
    capture.path = path;
    capture.port = port;
    // stderr joins stdout so that the "listening on" line can be waited
    // for; -Z root keeps the right to write into a root-only directory.
    capture.tcpdump = start_command({"sh", "-c",
                                     "exec tcpdump -Z root -i lo -nn -U --immediate-mode -s 128 -w '" + path +
                                         "' 'tcp port " + std::to_string(port) + "' 2>&1"});
    capture.listening = wait_for_output(capture.tcpdump, "listening on");
    return capture;
}

Outcome stop_capture(Capture& capture) {
    // The ends may have exited a moment before their closing segments reach
    // the capture.
    std::size_t seen = 0;
    wait_until(
        [&] {
            int connections = 0;
            auto segments = connection_to(read_capture(capture.path), capture.port, &connections);
            // Two looks in a row must find the same count, so segments trailing the FINs are kept.
            if (both_ends_closed(segments, capture.port) && segments.size() == seen) return true;
            seen = segments.size();
            return false;
        },
        10s, 50ms);
    kill(capture.tcpdump.pid, SIGINT);
    return finish(capture.tcpdump, 10s);
}

}  // namespace test
