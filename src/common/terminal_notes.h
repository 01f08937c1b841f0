#pragma once

#include <cstdint>

#include "platform/platform.h"

// Lines in words for a person, on standard error, each "kalmirod: " and its
// text, the way BSD tools word theirs. The line that says why the run failed
// goes there wherever standard error goes, a pipe, a file or a log included,
// as nc's and rsync's errors do; the other notes, like the progress display,
// only when it is a terminal. Standard output, which scripts read, never
// gets any of them.

// What a failed step was about: nothing to name, FILE as given, the peer's
// address and port, the port the server listens on, or the command whose
// output is sent.
enum class Subject : std::uint8_t { NONE, NAMED_FILE, PEER, PORT, COMMAND };

// A cause the code of a failure can make plain, said after the system's text.
enum class Hint : std::uint8_t {
    NONE,
    // A name that is taken, or a directory, which is said instead of the
    // system's text.
    NAME_TAKEN,
    NOT_LISTENING,
    RECEIVER_GONE,
    SOURCE_SHRANK,
    BYTES_KEPT,
    CUT_FAILED,
    BOTH_RECEIVING,
    BOTH_SENDING,
    PEER_SILENT
};

struct PlainWords {
    const char* failed;  // what could not be done, such as "cannot create"
    Subject subject;
    Hint hint;
};

// "kalmirod: SUBJECT: FAILED: the system's text for code (a hint)".
void explain_failure(const PlainWords& words, std::uint32_t code);
// Why the run fails, where no system code says it: the command line, a
// refused source, a command that failed.
[[gnu::format(printf, 1, 2)]] void explain_failure_in_words(const char* format, ...);
// What a person at a terminal should know while the run goes on.
[[gnu::format(printf, 1, 2)]] void note_on_terminal(const char* format, ...);

// Dotted decimal, at most 15 characters.
struct Ipv4Text {
    char text[16];
};
Ipv4Text ipv4_text(const Ipv4Address& address);
