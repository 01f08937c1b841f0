/*
 * Tables of commands that end in known ways or cannot be started, and a check that a command of
 * the second kind stops the tool before it connects.
 */
#include "commands.h"

#include <sys/stat.h>

#include "files.h"
#include "messages.h"
#include "peer.h"

namespace test {

using namespace printed;

// A death by signal is expected as 128 plus its number, as shells report it: 128 + 9 = 137, 128 +
// 15 = 143. `$$` is the shell's own pid, so the shell itself dies.
std::vector<CommandEnd> command_ends() {
    return {
        {"exits_3", "exit 3", command_exited_line(3), 3},
        {"exits_255", "exit 255", command_exited_line(255), 255},
        {"killed_by_SIGKILL", "kill -KILL $$", command_killed_line(9), 137},
        {"killed_by_SIGTERM", "kill -TERM $$", command_killed_line(15), 143},
    };
}

// The hexadecimal code in each line and the status are the same errno: 0x2 is ENOENT, 0xd is
// EACCES, 13. The relative paths exist only where fails_before_connecting creates them.
std::vector<Unstartable> unstartable_commands() {
    return {
        {"missing_program", {"no-such-program-anywhere", "arg"}, cannot_start_line("0x2"), 2},
        {"not_executable", {"./plain"}, cannot_start_line("0xd"), 13},
        {"a_directory", {"./directory"}, cannot_start_line("0xd"), 13},
    };
}

// Needs a `dir` without a `directory` entry, since mkdir fails on an existing one.
testing::AssertionResult fails_before_connecting(Side side, const Unstartable& row, const std::string& dir) {
    write_bytes(dir + "/plain", "#!/bin/sh\necho never\n");
    if (mkdir((dir + "/directory").c_str(), 0700) != 0) return testing::AssertionFailure() << "no ./directory";
    // The other end is given the listening role, so the tool would have to connect here; the
    // kernel queues such a connection without an accept.
    Socket listener = listen_tcp("127.0.0.1", 0);
    std::vector<std::string> arguments = {mode(side, other(side)), "127.0.0.1", std::to_string(local_port(listener)),
                                          "-"};
    arguments.insert(arguments.end(), row.command.begin(), row.command.end());
    const Outcome outcome = run(linux_tool(), arguments, dir, 10s);
    // The run has ended: a connection it made would be waiting by now.
    const bool connected = connection_waits(listener);
    if (outcome.output != row.output || outcome.status != row.status || connected)
        return testing::AssertionFailure()
               << "it printed " << testing::PrintToString(outcome.output) << " and ended with status " << outcome.status
               << (connected ? ", and a connection arrived" : "") << "; expected " << testing::PrintToString(row.output)
               << " and status " << row.status << ", and no connection";
    return testing::AssertionSuccess();
}

}  // namespace test
