#pragma once

#include <cstdint>

// Send mode with FILE "-": the usage text describes a pipe source that does
// not exist.
bool is_pipe_source();
std::uint32_t refuse_pipe_source();

// Opened and sized before any network activity, so a missing source fails
// before anything is connected.
void open_source_file();
