// What the POSIX backend's files share, and nothing outside the backend
// includes: the error record, the descriptors behind the handles, the hold on
// the interrupts, and the few steps one concern takes for another.
#pragma once

#include <csignal>
#include <cstdint>
#include <poll.h>
#include <sys/types.h>

#include "platform/platform.h"

namespace posix {

// The call failed: errno is kept for last_error(), and later successful calls
// (and the C library's own bookkeeping) never overwrite it.
bool false_keeping_errno();
// The call failed with this code, set as errno too.
bool false_with_errno(int code);

inline int fd_of(FileHandle file) { return static_cast<int>(file); }
inline int fd_of(SocketHandle socket) { return static_cast<int>(socket); }

// The interrupts (every signal the cut or the reset handles) held over a step
// that must be one to a handler, and given back as they were.
void hold_interrupts(sigset_t* before);
void release_interrupts(const sigset_t& before);
// Held only while a piece lands in the destination and is counted, so that
// the cut never drops bytes that are in the file. Returns whether it held.
bool hold_interrupts_for(int fd, sigset_t* before);
void count_and_release(bool held, ssize_t landed, const sigset_t& before);
// The destination the cut is for, recorded while the interrupts are held;
// forgotten once it is closed or removed.
void record_destination(int fd);
void forget_destination(int fd);
// The command a receiver feeds, recorded for the interrupt that ends it, and
// forgotten once it is reaped.
void record_command(pid_t pid);
void forget_command(pid_t pid);

// A linger of 0 turns close(2) into a reset. Async-signal-safe.
bool set_linger_zero(int fd);
// poll(2) on slots whose first is the connection, for an end that waits to
// send on it: a peer that keeps its window shut and answers the window
// probes is kept as long as it takes, and one that stops answering them
// fails the wait with ETIMEDOUT. With wake_ms not NO_WAKE the wait also ends
// after that long with nothing ready, returning 0.
inline constexpr int NO_WAKE = -1;
int poll_looking_at_window(pollfd* slots, nfds_t count, int wake_ms);

// A position past the largest file the file system holds, kept for fd by
// seek_file: nothing may land there.
bool is_past_largest_file(int fd);

// The sender's survey of its source's page cache: asked ahead of the reads,
// and let go a lag behind the last byte sent.
inline constexpr std::uint64_t SURVEY_AHEAD = 64u << 20;
void survey_source(int fd, std::uint64_t up_to);
void release_sent(int fd, std::uint64_t position);

// How often a sender waiting for room wakes to report, while the
// connection has a pacing cap; NO_WAKE without one.
int wake_at_pacing_cap(int fd);
// The largest piece a transmit call carries under the connection's pacing
// cap, never more than largest.
std::uint32_t piece_at_pacing_cap(int fd, std::uint32_t largest);

}  // namespace posix
