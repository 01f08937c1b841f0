// The tool under strace: a launcher that traces its system calls into a log,
// and that log read back one call a line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "process.h"

namespace test {

// `tool` started under `strace -qq`, which writes the calls that `options`
// select (such as {"-f", "-e", "trace=write"}) into the file `trace`; the
// Windows build's are those of Wine running it.
Tool traced(const Tool& tool, const std::string& trace, const std::vector<std::string>& options);

// True when strace can be run here.
bool can_trace();

// The calls of a strace log, one a line. With `-f`, a call that another
// thread's call interrupted in the log is written as "PID CALL(ARGS
// <unfinished ...>" and, later, "PID <... CALL resumed>REST": the two are
// joined into one line, where the call ended.
std::vector<std::string> traced_calls(const std::string& log);

// The call's name in a line of the log, after the process id of `-f`.
std::string call_name(const std::string& line);

// The result a traced call returned, or -1 for a failure or none.
long long call_result(const std::string& line);

// The bytes a traced run moved through its own read and write calls, of
// every kind, on the descriptors it did not open by name: standard output,
// the socket and its pipes. The files that are (the C library, read by the
// dynamic loader before the program starts, and /proc files read by the
// sanitizers' runtime) are left out until they are closed.
std::uint64_t bytes_read_and_written(const std::string& log);

}  // namespace test
