#pragma once

#include <cstdint>

// One line on standard error, redrawn in place, and only when standard error
// is a terminal: a pipe, a file or a log gets nothing at all, so what scripts
// see never changes. Standard output is never touched.

// Starts the display for a body of `total` bytes (0: not announced).
void start_progress(std::uint64_t total);
// `count` more body bytes have moved. Cheap when no redraw is due: one clock
// read.
void advance_progress(std::uint64_t count);
// Replaces the line with the total, the elapsed time and the average rate.
void finish_progress();
// Takes the line off the screen, so that what standard output prints next
// starts on a clean line.
void erase_progress();
