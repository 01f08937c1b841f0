// The commands the tool runs, FILE "-" and a command after it, as the rows
// of tables that both ends share: a sender of a command's output and a
// receiver into a command.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "session.h"

namespace test {

// A command that ends badly once it has done its work: `ending`, the last
// words of its sh script, ends it, and the end that runs it prints `line`
// and ends with `status`.
struct CommandEnd {
    const char* name;
    std::string ending;
    std::string line;
    int status;
};

inline void PrintTo(const CommandEnd& row, std::ostream* out) { *out << row.name; }

// Exits with 3 and with 255, killed by SIGKILL and by SIGTERM.
std::vector<CommandEnd> command_ends();

// A command that cannot be started, and what the tool prints and ends with
// for it.
struct Unstartable {
    const char* name;
    std::vector<std::string> command;
    std::string output;
    int status;
};

inline void PrintTo(const Unstartable& row, std::ostream* out) { *out << row.name; }

// A program that is nowhere, a script without the execute bit (./plain) and
// a directory (./directory).
std::vector<Unstartable> unstartable_commands();

// Success when the Linux build as the client `side` of a transfer, given "-"
// and the row's command, prints the row's output, ends with its status, and
// never connects to the port the test listens on. It runs in `dir`, where
// ./plain and ./directory are made first. A failure says what it printed.
testing::AssertionResult fails_before_connecting(Side side, const Unstartable& row, const std::string& dir);

}  // namespace test
