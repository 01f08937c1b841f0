#pragma once

// Receive mode with FILE "-" and a command after it: the body goes into the
// command's standard input instead of a file, where the platform can move it
// there. Elsewhere "-" is an ordinary name, and arguments after FILE are too
// many.
bool is_receiving_into_command();

// Started before any network activity, as a pipe source's command is: a
// command that cannot run fails before anything is connected. From here on
// every failure and every interrupt ends it before its input closes, so that
// it never takes a stream that was not whole for its whole input.
void start_destination_command();
