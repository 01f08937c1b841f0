#pragma once

#include <cstdint>

// Validates mode, address, port and, in receive mode, the argument count, in
// that order, and fills the run's settings. Returns only when they are good.
void parse_command_line(int argc, char** argv);

// Send mode with FILE "-": the usage text describes a pipe source that does
// not exist.
bool is_pipe_source();
std::uint32_t refuse_pipe_source();

// Opened and sized before any network activity, so a missing source fails
// before anything is connected.
void open_source_file();
