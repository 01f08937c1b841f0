// What /proc tells about a running process: its sockets' states and queues,
// where its file descriptors stand, and its scheduling state. The tests wait
// on these states instead of waiting for time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "peer.h"

namespace test {

using namespace std::chrono_literals;

// Waits until a socket in pid's network namespace listens on the TCP port.
// The bound is for a loaded machine of two cores, where the Windows build
// starting under Wine, and under strace too, can take well over 20 s.
bool wait_for_listener(pid_t pid, std::uint16_t port, std::chrono::milliseconds limit = 60s);

// One end of a connection, as /proc/PID/net/tcp tells it apart: the client's
// end has the port it called as its remote port, the server's end has it as
// its local port.
enum class ConnectionEnd { CLIENT, SERVER };

// The state of that end of the connection to TCP `port` in pid's network
// namespace, in hex as /proc/PID/net/tcp gives it ("01" established, "04"
// FIN_WAIT1, "05" FIN_WAIT2); the server's listening socket is no end of a
// connection. Empty when there is no such end.
std::string connection_state(pid_t pid, std::uint16_t port, ConnectionEnd end);

// Waits until a connection to TCP `port` in pid's network namespace has at
// least `bytes` in its send queue: written by its process and not yet taken
// by the peer.
bool wait_for_send_queue(pid_t pid, std::uint16_t port, std::uint64_t bytes, std::chrono::milliseconds limit = 20s);

// Waits until every byte the test sent on `socket` has been acknowledged by
// the other end, in the test's network namespace, and taken off that end's
// receive queue by its process, as into a receive that still waits for more.
// Both queues at 0 tell it; the first alone would also hold for bytes that
// only reached the other end's kernel.
bool wait_until_read(const Socket& socket, std::chrono::milliseconds limit = 20s);

// Waits, at most `limit`, until the receiver `pid` has written at least
// `count` bytes of the body into the file at `path` and less than `below`.
// The destination is reserved at its full length before the body arrives, so
// its size says nothing about progress: the position of the descriptor does.
// While the receiver reserves the space, that position stands for a moment
// at the announced length, which `below` excludes.
bool wait_for_body(pid_t pid, const std::string& path, std::int64_t count, std::int64_t below,
                   std::chrono::milliseconds limit = 20s);

// Field `number` of /proc/PID/stat, counted from 1 as in proc(5), such as 3
// for the state letter; empty when the process or the field is not there.
std::string stat_field(pid_t pid, int number);

// Waits for the state letter of /proc/PID/stat, such as 'T' once a stop has
// taken effect.
bool wait_for_state(pid_t pid, char state, std::chrono::milliseconds limit = 10s);

}  // namespace test
