// Moving the body, POSIX: from the socket into the destination through a pipe
// (splice), and from the source to the socket (sendfile, through a small
// buffer for a file sendfile refuses, or splice from a pipe), with the
// connection watched while this end waits to send.
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/posix_internal.h"

using posix::false_keeping_errno;
using posix::false_with_errno;
using posix::fd_of;

namespace {

// The pipe the received bytes go through from the socket to the file; made
// by the first receive and kept for the run.
int receive_pipe[2] = {-1, -1};
// 1 MiB, the largest an unprivileged process may ask for by default: fewer
// calls per byte than the 64 KiB a pipe starts with.
constexpr int RECEIVE_PIPE_SIZE = 1 << 20;
std::uint32_t receive_pipe_capacity = 0;

bool make_receive_pipe() {
    if (pipe2(receive_pipe, O_CLOEXEC) != 0) return false_keeping_errno();
    int size = fcntl(receive_pipe[1], F_SETPIPE_SZ, RECEIVE_PIPE_SIZE);
    if (size < 0) size = fcntl(receive_pipe[1], F_GETPIPE_SZ);
    if (size < 0) return false_keeping_errno();
    receive_pipe_capacity = static_cast<std::uint32_t>(size);
    return true;
}

// A transmit's socket is non-blocking, so that the peer's direction is
// watched while this end waits for room; whichever way the transmit ends,
// the socket gets its flags back for the blocking calls after it.
struct NonBlockingForTransmit {
    int fd;
    int flags;
    ~NonBlockingForTransmit() {
        if (flags != -1) fcntl(fd, F_SETFL, flags);
    }
};

// What one transmit waits on: the connection, and a source pipe that may
// have nothing yet.
enum PollSlot { CONNECTION_SLOT, SOURCE_SLOT, POLL_SLOTS };

struct TransmitWait {
    int connection;
    int source;
    // Cleared at the peer's end of stream, which stays readable from then on.
    bool watching_peer;
    // Whether the source has something to send; a file always has.
    bool source_ready;
    // The wait ended with nothing ready, at the wake of a pacing cap.
    bool woke;
};

// The error a dead connection died of (a reset, a peer given up on) waits in
// SO_ERROR. A sendfile call that had moved bytes when it died returns their
// count and drops that error; this end never stops sending on its own, so
// the connection was then reset under it: a timeout finds it waiting in poll.
bool false_with_pending_error(int fd) {
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0) return false_with_errno(pending);
    return false_with_errno(ECONNRESET);
}

// A failed send gives EPIPE for every dead connection; the true error is
// the one it died of.
bool false_with_connection_error(int fd) {
    if (errno != EPIPE) return false_keeping_errno();
    return false_with_pending_error(fd);
}

// A source the kernel will not move to a socket by itself: sendfile(2)
// refuses it with EINVAL, as it refuses most files in /proc, which cannot be
// spliced. Its bytes go through this buffer instead, read and then sent.
// Such files are made up as they are read and seldom hold more than a few
// pages, so a small buffer does.
struct SourceCopy {
    bool in_use;             // sendfile refused the source: every piece goes through the buffer
    std::size_t start, end;  // the bytes read and not yet sent
    unsigned char bytes[64 << 10];
};
SourceCopy source_copy;

// At most `most` bytes from the file's position to the socket, by sendfile
// or, once it refused the file, through the buffer; read only when the
// socket has room, so nothing is read ahead of the sending. The result and
// errno as sendfile's: the bytes sent, 0 at the file's end, -1 on failure.
ssize_t send_from_file(int connection, int fd, std::size_t most) {
    SourceCopy& copy = source_copy;
    if (!copy.in_use) {
        ssize_t n = sendfile(connection, fd, nullptr, most);
        if (n >= 0 || errno != EINVAL) return n;
        copy.in_use = true;
    }
    if (copy.start == copy.end) {
        ssize_t n = read(fd, copy.bytes, most < sizeof copy.bytes ? most : sizeof copy.bytes);
        if (n <= 0) return n;
        copy.start = 0;
        copy.end = static_cast<std::size_t>(n);
    }
    std::size_t left = copy.end - copy.start;
    ssize_t n = send(connection, copy.bytes + copy.start, left < most ? left : most, 0);
    if (n > 0) copy.start += static_cast<std::size_t>(n);
    return n;
}

// What the peer's direction says while this end sends: nothing yet, its end
// of stream (not watched from then on), or data, which only a second sender
// sends. False, with the error set, when the transmit must stop.
bool peer_lets_us_go_on(SocketHandle socket, short revents, TransmitWait* wait) {
    if (!wait->watching_peer || (revents & POLLIN) == 0) return true;
    PeerStream seen = look_at_peer_stream(socket, false);
    if (seen == PeerStream::DATA) return false_with_errno(ECONNRESET);
    if (seen == PeerStream::FAILED) return false;
    if (seen == PeerStream::ENDED) wait->watching_peer = false;
    return true;
}

// One wait of a transmit: until the connection has room, or, while the
// source has nothing yet, until it has. poll(2) stands for the overlapped
// call's wait beside the socket's events. False, with the error set, when
// the transmit must stop; otherwise *may_send says whether a send goes now.
bool wait_to_send(SocketHandle socket, TransmitWait* wait, bool* may_send) {
    *may_send = false;
    wait->woke = false;
    short on_connection = static_cast<short>((wait->source_ready ? POLLOUT : 0) | (wait->watching_peer ? POLLIN : 0));
    pollfd slots[POLL_SLOTS] = {{wait->connection, on_connection, 0}, {wait->source, POLLIN, 0}};
    int ready = posix::poll_looking_at_window(slots, wait->source_ready ? 1 : POLL_SLOTS,
                                              posix::wake_at_pacing_cap(wait->connection));
    if (ready < 0) return errno == EINTR || false_keeping_errno();
    wait->woke = ready == 0;
    if (!peer_lets_us_go_on(socket, slots[CONNECTION_SLOT].revents, wait)) return false;
    if (!wait->source_ready) {
        // A connection that failed while the source has nothing is given up
        // now: the next send may never come.
        if ((slots[CONNECTION_SLOT].revents & (POLLERR | POLLHUP)) != 0)
            return false_with_pending_error(wait->connection);
        wait->source_ready = (slots[SOURCE_SLOT].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        return true;
    }
    *may_send = (slots[CONNECTION_SLOT].revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
    return true;
}

// The command's pipe has lost its reader with bytes still due to it.
bool failed_into_pipe(std::int64_t* received) {
    *received = 0;
    return false_with_errno(EPIPE);
}

}  // namespace

// splice(2) moves the bytes from the socket through a pipe into the file, so
// they never pass through the process: `buffer` is never touched, and its
// mapping is never given memory. A failure to make the pipe counts as a
// failed receive.
bool receive_into_file(SocketHandle socket, FileHandle file, void*, std::uint32_t count, std::int64_t* received,
                       std::uint32_t* written) {
    *received = -1;
    *written = 0;
    if (receive_pipe[0] == -1 && !make_receive_pipe()) return false;
    std::uint32_t asked = count < receive_pipe_capacity ? count : receive_pipe_capacity;
    ssize_t n;
    do n = splice(fd_of(socket), nullptr, receive_pipe[1], nullptr, asked, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return false_keeping_errno();
    *received = n;
    // As write_file: no byte lands at a position the file system cannot hold.
    if (posix::is_past_largest_file(fd_of(file))) return false_with_errno(EFBIG);
    while (*written < static_cast<std::uint32_t>(n)) {
        sigset_t before;
        bool held = posix::hold_interrupts_for(fd_of(file), &before);
        ssize_t m = splice(receive_pipe[0], nullptr, fd_of(file), nullptr, static_cast<std::uint32_t>(n) - *written, 0);
        posix::count_and_release(held, m, before);
        if (m < 0 && errno == EINTR) continue;
        if (m < 0) return false_keeping_errno();
        // A file that takes nothing from a full pipe would never take the rest.
        if (m == 0) return false_with_errno(EIO);
        *written += static_cast<std::uint32_t>(m);
    }
    return true;
}

// sendfile(2) moves at most 0x7ffff000 bytes a call, so the loop goes on until
// the count is done; a file that ends early fails with ENODATA, and one that
// sendfile refuses goes through the copy buffer. Pieces of a few MiB, fewer
// at a low pacing cap, let the sender report as it goes, where TransmitFile
// reports once, and let go of what they read in a lag behind, as the
// sequential-scan flag has Windows' cache do.
bool transmit_file(SocketHandle socket, FileHandle file, std::uint32_t count, void (*report)(std::uint64_t sent)) {
    constexpr std::uint32_t LARGEST_PIECE = 4u << 20;
    int fd = fd_of(file), connection = fd_of(socket);
    off_t start = lseek(fd, 0, SEEK_CUR);
    struct stat info {};
    if (start == -1 || fstat(fd, &info) != 0) return false_keeping_errno();
    auto position = static_cast<std::uint64_t>(start), size = static_cast<std::uint64_t>(info.st_size);
    NonBlockingForTransmit restore{connection, fcntl(connection, F_GETFL)};
    if (restore.flags == -1 || fcntl(connection, F_SETFL, restore.flags | O_NONBLOCK) != 0)
        return false_keeping_errno();
    TransmitWait wait{connection, -1, true, true, false};
    // A piece that went out in part is finished before the next one starts.
    std::uint32_t sent = 0, piece = 0;
    while (sent < count) {
        bool may_send = false;
        if (!wait_to_send(socket, &wait, &may_send)) return false;
        // Bytes queued before a cap came down drain at it, for seconds at a
        // low one; the sender's controller still looks at the path meanwhile.
        if (wait.woke) report(0);
        if (!may_send) continue;
        if (piece == 0) {
            posix::survey_source(fd, position + posix::SURVEY_AHEAD < size ? position + posix::SURVEY_AHEAD : size);
            std::uint32_t most = posix::piece_at_pacing_cap(connection, LARGEST_PIECE);
            piece = count - sent < most ? count - sent : most;
        }
        ssize_t n = send_from_file(connection, fd, piece);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return false_with_connection_error(connection);
        if (n == 0) return false_with_errno(ENODATA);
        sent += static_cast<std::uint32_t>(n);
        piece -= static_cast<std::uint32_t>(n);
        position += static_cast<std::uint64_t>(n);
        posix::release_sent(fd, position);
        report(static_cast<std::uint64_t>(n));
    }
    return true;
}

// splice(2) moves a pipe's pages to the socket without a copy through the
// tool, as sendfile(2) does for a file; sendfile cannot read a pipe. A file
// whose size read 0 (those in /proc and /sys among them, whatever they hold)
// is read until sendfile, or the copy buffer, finds nothing more, and a truly
// empty file is just that. While the pipe has nothing, the connection is
// still watched, for its failure as for the peer's data.
bool transmit_to_end(SocketHandle socket, FileHandle source, void (*report)(std::uint64_t sent), std::uint64_t* sent) {
    constexpr std::size_t PIECE = 4u << 20;
    int from = fd_of(source), connection = fd_of(socket);
    struct stat info {};
    if (fstat(from, &info) != 0) return false_keeping_errno();
    const bool pipe = S_ISFIFO(info.st_mode);
    NonBlockingForTransmit restore{connection, fcntl(connection, F_GETFL)};
    if (restore.flags == -1 || fcntl(connection, F_SETFL, restore.flags | O_NONBLOCK) != 0)
        return false_keeping_errno();
    // A pipe that has nothing yet is waited on beside the connection.
    TransmitWait wait{connection, from, true, !pipe, false};
    *sent = 0;
    for (;;) {
        bool may_send = false;
        if (!wait_to_send(socket, &wait, &may_send)) return false;
        if (wait.woke) report(0);
        if (!may_send) continue;
        ssize_t n = pipe ? splice(from, nullptr, connection, nullptr, PIECE, SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                         : send_from_file(connection, from, PIECE);
        // For a pipe, EAGAIN may mean it is empty: it is waited on again.
        if (n < 0 && errno == EAGAIN) wait.source_ready = !pipe;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) return false_with_connection_error(connection);
        if (n == 0) return true;
        *sent += static_cast<std::uint64_t>(n);
        report(static_cast<std::uint64_t>(n));
    }
}

// splice(2) moves the bytes from the socket straight into the command's pipe:
// they never pass through the process. The wait comes first, on the socket
// and on the pipe together, where the pipe's writer is told of a reader that
// has gone (POLLERR): a command that stops reading ends the wait even while
// the peer sends nothing. The splice then waits only for room in the pipe,
// which a reader that goes away ends too, with EPIPE. A reader that has gone
// having read everything, as tar does at the end of its archive, fails the
// call only if more is due or the peer sends more; the peer's end of stream
// is then told with a look at the stream (a peek at one byte), since a
// splice into a pipe without a reader fails before it reads.
bool receive_into_pipe(SocketHandle socket, FileHandle input, std::uint32_t count, bool may_end_here,
                       std::int64_t* received) {
    *received = -1;
    const int connection = fd_of(socket), pipe = fd_of(input);
    bool reader_gone = false;
    for (;;) {
        pollfd slots[2] = {{connection, POLLIN, 0}, {reader_gone ? -1 : pipe, 0, 0}};
        if (poll(slots, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false_keeping_errno();
        }
        if ((slots[1].revents & (POLLERR | POLLHUP)) != 0) {
            int unread = 0;
            if (!may_end_here || ioctl(pipe, FIONREAD, &unread) != 0 || unread != 0) return failed_into_pipe(received);
            reader_gone = true;
        }
        if (slots[0].revents != 0) break;
    }
    if (reader_gone) {
        char next = 0;
        ssize_t n;
        do n = recv(connection, &next, 1, MSG_PEEK | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0) return false_keeping_errno();
        if (n > 0) return failed_into_pipe(received);
        *received = 0;
        return true;
    }
    ssize_t n;
    do n = splice(connection, nullptr, pipe, nullptr, count, SPLICE_F_MOVE);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EPIPE) return failed_into_pipe(received);
    if (n < 0) return false_keeping_errno();
    *received = n;
    return true;
}
