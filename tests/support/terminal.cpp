/*
 * Turns raw terminal bytes into lines a test can compare: the escape sequences go first, then the
 * text is cut at each CR LF, and what follows a line's last lone CR is matched against the prefix.
 */
#include "terminal.h"

#include <regex>

namespace test {

std::string without_console_escapes(const std::string& text) {
    static const std::regex escape("\x1b\\[[0-9;?]*[A-Za-z]");
    return std::regex_replace(text, escape, "");
}

std::vector<std::string> notes_in(const std::string& errors) {
    const std::string text = without_console_escapes(errors);
    std::vector<std::string> notes;
    std::size_t at = 0;
    // A text of more lines than this is not one the tests made.
    for (int i = 0; i < 10000; ++i) {
        std::size_t end = text.find("\r\n", at);
        // Text after the last CR LF is dropped, so an unfinished line is no note.
        if (end == std::string::npos) break;
        std::string line = text.substr(at, end - at);
        std::size_t cr = line.rfind('\r');
        if (cr != std::string::npos) line.erase(0, cr + 1);
        if (line.starts_with("kalmirod: ")) notes.push_back(line);
        at = end + 2;
    }
    return notes;
}

}  // namespace test
