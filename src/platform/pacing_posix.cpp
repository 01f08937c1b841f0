// Pacing, POSIX: what the connection reports about its path, the cap on its
// sending rate, and the size of a transmit piece under that cap.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/platform.h"
#include "platform/posix_internal.h"

using posix::false_keeping_errno;
using posix::false_with_errno;
using posix::fd_of;

namespace {

// The kernel's tcp_info goes on past the end of the C library's, and
// linux/tcp.h cannot be included beside netinet/tcp.h; the fields that
// follow are laid out here as the kernel lays them out.
struct KernelTcpInfo {
    tcp_info common;
    std::uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
    std::uint32_t segs_out, segs_in, notsent_bytes, min_rtt;
    std::uint32_t data_segs_in, data_segs_out;
    std::uint64_t delivery_rate, busy_time, rwnd_limited, sndbuf_limited;
    std::uint32_t delivered, delivered_ce;
    std::uint64_t bytes_sent, bytes_retrans;
    std::uint32_t dsack_dups, reord_seen, rcv_ooopack, snd_wnd;
};
static_assert(sizeof(tcp_info) == 104 && offsetof(KernelTcpInfo, bytes_acked) == 120 &&
              offsetof(KernelTcpInfo, min_rtt) == 148 && offsetof(KernelTcpInfo, snd_wnd) == 228);

// The fields up to the least round trip came in 4.6, the receiver's window
// in 5.4.
constexpr socklen_t WITH_LEAST_RTT = offsetof(KernelTcpInfo, min_rtt) + sizeof(std::uint32_t);
constexpr socklen_t WITH_RECEIVER_WINDOW = sizeof(KernelTcpInfo);

}  // namespace

// Windows' transport keeps this to itself; Linux tells it through TCP_INFO.
// A kernel older than the fields needed (4.6) reports a shorter record, and
// one older than 5.4 says nothing of the receiver's window.
bool read_path_sample(SocketHandle socket, PathSample* sample) {
    KernelTcpInfo info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd_of(socket), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false_keeping_errno();
    if (length < WITH_LEAST_RTT) return false_with_errno(EOPNOTSUPP);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    sample->taken_us =
        static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    sample->smoothed_rtt_us = info.common.tcpi_rtt;
    sample->min_rtt_us = info.min_rtt;
    sample->bytes_acked = info.bytes_acked;
    sample->segment_bytes = info.common.tcpi_snd_mss;
    sample->receiver_window_bytes = length < WITH_RECEIVER_WINDOW ? UINT32_MAX : info.snd_wnd;
    return true;
}

namespace {

// About 16 ms of sending at a pacing cap, in whole 4 KiB: the most a
// transmit piece carries, and the most of it that waits unsent. On a path
// of under half a millisecond the stack sends a piece as one burst, however
// low the cap, and the pacing waits after it; a small unit keeps the bursts
// and the acknowledgements coming several times a second at the floor, where
// each is a sample of the round trip.
constexpr std::uint64_t PIECE_UNIT = 4096;

std::uint64_t sixteen_ms_at(std::uint64_t bytes_per_second) {
    std::uint64_t piece = bytes_per_second / 64 / PIECE_UNIT * PIECE_UNIT;
    return piece < PIECE_UNIT ? PIECE_UNIT : piece;
}

// The connection's cap, UINT64_MAX for none or for a stack that cannot say.
std::uint64_t pacing_cap_of(int fd) {
    std::uint64_t cap = UINT64_MAX;
    socklen_t length = sizeof cap;
    if (getsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &cap, &length) != 0 || length != sizeof cap) return UINT64_MAX;
    return cap;
}

}  // namespace

// Windows has no cap of this kind. The stack paces by itself, so the cap
// needs no fq queue discipline on the interface. A socket buffer grown at a
// high rate would hold seconds of data at a low one and wake a sender only
// when a third of it has gone, so under a cap the unsent bytes are held to
// about a piece; 0 gives the limit back to the system's default.
bool set_pacing_limit(SocketHandle socket, std::uint64_t bytes_per_second) {
    int fd = fd_of(socket);
    if (setsockopt(fd, SOL_SOCKET, SO_MAX_PACING_RATE, &bytes_per_second, sizeof bytes_per_second) != 0)
        return false_keeping_errno();
    std::uint64_t unsent = bytes_per_second == UINT64_MAX ? 0 : sixteen_ms_at(bytes_per_second);
    int lowat = unsent > INT32_MAX ? 0 : static_cast<int>(unsent);
    if (setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat) != 0) return false_keeping_errno();
    return true;
}

// Linux has no background class for a connection that an unprivileged
// process may choose; the sender paces itself instead.
bool ask_background_priority(SocketHandle) { return false_with_errno(EOPNOTSUPP); }

namespace posix {

// Twenty times a second: the controller's shortest interval is 40 ms.
int wake_at_pacing_cap(int fd) {
    constexpr int PACED_WAKE_MS = 50;
    return pacing_cap_of(fd) == UINT64_MAX ? NO_WAKE : PACED_WAKE_MS;
}

// Never more than the piece of an uncapped connection: at a low cap the
// sender still gets back between pieces several times a round trip.
std::uint32_t piece_at_pacing_cap(int fd, std::uint32_t largest) {
    std::uint64_t piece = sixteen_ms_at(pacing_cap_of(fd));
    return piece > largest ? largest : static_cast<std::uint32_t>(piece);
}

}  // namespace posix
