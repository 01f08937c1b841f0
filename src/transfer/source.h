#pragma once

#include <cstdint>

// Send mode with FILE "-": the output of the command that follows is sent.
// A platform that cannot send it refuses it.
bool is_pipe_source();
std::uint32_t refuse_pipe_source();

// Started before any network activity, as a file is opened: a command that
// cannot run fails before anything is connected. Its output waits in the
// pipe until the connection is made.
void start_source_command();

// Opened and sized before any network activity, so a missing source fails
// before anything is connected.
void open_source_file();
