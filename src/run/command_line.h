#pragma once

// Validates mode, address, port and, in receive mode, the argument count, in
// that order, and fills the run's settings. Returns only when they are good.
void parse_command_line(int argc, char** argv);
