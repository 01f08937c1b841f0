// What a person sees of the tool's standard error on a terminal: the text a
// test read from the pseudo-terminal, taken apart into the lines in words.
#pragma once

#include <string>
#include <vector>

namespace test {

// `text` without the escape sequences ("ESC [ ... letter") that Wine's console
// puts around what the Windows build writes to a terminal.
std::string without_console_escapes(const std::string& text);

// The lines in words, those that start with "kalmirod: ", in order. The
// progress display draws and erases its own line with lone CRs, so each line
// is what follows the last CR before its CR LF. The console's escape
// sequences are dropped first, so that both builds' lines read alike.
std::vector<std::string> notes_in(const std::string& errors);

}  // namespace test
