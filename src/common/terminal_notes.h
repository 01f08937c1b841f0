#pragma once

#include <cstdint>

#include "platform/platform.h"

// Lines in words for a person at a terminal. Like the progress display they
// go to standard error and only when it is a terminal, so scripts see the
// console messages alone, as they always have. Each one is
// "kalmirod: " and its text, the way BSD tools word theirs.

// What a failed step was about: nothing to name, FILE as given, the peer's
// address and port, the port the server listens on, or the command whose
// output is sent.
enum class Subject : std::uint8_t { NONE, NAMED_FILE, PEER, PORT, COMMAND };

// A cause the code of a failure can make plain, said after the system's text.
enum class Hint : std::uint8_t {
    NONE,
    NAME_TAKEN,
    NOT_LISTENING,
    RECEIVER_GONE,
    SOURCE_SHRANK,
    BYTES_KEPT,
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
[[gnu::format(printf, 1, 2)]] void note_on_terminal(const char* format, ...);

// Dotted decimal, at most 15 characters.
struct Ipv4Text {
    char text[16];
};
Ipv4Text ipv4_text(const Ipv4Address& address);
