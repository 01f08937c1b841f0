// Packet captures on lo: tcpdump writes a pcap file, and the tests read the
// TCP segments of one connection back from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "process.h"

namespace test {

// One TCP segment of a capture.
struct Segment {
    std::uint8_t tos;
    std::uint16_t source_port, destination_port;
    std::uint8_t flags;
};
constexpr std::uint8_t FIN = 0x01, SYN = 0x02, ACK = 0x10;

// The TCP/IPv4 segments of a pcap file, as far as it is complete. Reads the
// classic format tcpdump writes, in either byte order, from an Ethernet or a
// Linux cooked link.
std::vector<Segment> read_capture(const std::string& path);

// The segments of the one connection made to `port`: the port that its SYN
// came from names the client's end. Another flow that merely uses the same
// port number for its own client end is left out. `connections` is how many
// connections to `port` the capture holds; none is returned unless it is 1.
std::vector<Segment> connection_to(const std::vector<Segment>& all, std::uint16_t port, int* connections);

bool both_ends_closed(const std::vector<Segment>& segments, std::uint16_t port);

// tcpdump on lo, writing every TCP segment to or from `port` into `path`.
// `listening` is false when it never got as far as capturing, and then
// `tcpdump.output` says why.
struct Capture {
    Running tcpdump;
    std::string path;
    std::uint16_t port = 0;
    bool listening = false;
};

Capture start_capture(const std::string& path, std::uint16_t port);
// Stops the capture once it holds both ends' FIN and nothing more arrives,
// or after some seconds; tcpdump's own outcome.
Outcome stop_capture(Capture& capture);

}  // namespace test
