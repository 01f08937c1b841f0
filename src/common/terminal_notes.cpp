#include "common/terminal_notes.h"

#include <cstdarg>
#include <cstdio>

#include "common/progress.h"
#include "common/transfer_state.h"

namespace {

constexpr char PREFIX[] = "kalmirod: ";

// A line longer than this (a FILE of thousands of characters) is cut short;
// it ends in CR LF all the same.
struct Note {
    char bytes[4096];
    std::size_t length;
};

void vappend(Note& note, const char* format, va_list arguments) {
    std::size_t room = sizeof note.bytes - 2 - note.length;
    int n = std::vsnprintf(note.bytes + note.length, room + 1, format, arguments);
    if (n < 0) return;
    note.length += static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
}

[[gnu::format(printf, 2, 3)]] void append(Note& note, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vappend(note, format, arguments);
    va_end(arguments);
}

// A fixed text on the terminal, its count taken from the literal.
template <std::uint32_t N>
void write_terminal_text(const char (&text)[N]) {
    write_standard_error(text, N - 1);
}

void start_note(Note& note) {
    note.length = 0;
    append(note, "%s", PREFIX);
}

// Where standard output shares the terminal and its line is still open
// ("Connecting socket..." while a server waits), a note must not land inside
// that line. One that ends the run starts on a line of its own after it; one
// the run goes on from takes the line's place, and the open text is drawn
// again after it, where the console's next bytes complete it on the screen.
void write_note(Note& note, bool ends_run) {
    note.bytes[note.length++] = '\r';
    note.bytes[note.length++] = '\n';
    erase_progress();
    const char* open = transfer_state.console_open_text;
    bool inside_line = open != nullptr && standard_error_is_terminal() && console_shares_terminal();
    if (inside_line && ends_run) write_terminal_text("\r\n");
    if (inside_line && !ends_run) {
        write_terminal_text("\r");
        write_standard_error(note.bytes, static_cast<std::uint32_t>(note.length - 2));
        // Blanks over what the note is too short to cover.
        for (std::size_t n = note.length - 2; n < transfer_state.console_open_count; ++n) write_terminal_text(" ");
        write_terminal_text("\r\n");
        write_standard_error(open, transfer_state.console_open_count);
        return;
    }
    write_standard_error(note.bytes, static_cast<std::uint32_t>(note.length));
}

void append_subject(Note& note, Subject subject) {
    switch (subject) {
    case Subject::NONE:
        break;
    case Subject::NAMED_FILE:
        append(note, "%s: ", transfer_state.file_argument);
        break;
    case Subject::PEER:
        append(note, "%s port %u: ", ipv4_text(transfer_state.peer_address).text, transfer_state.port);
        break;
    case Subject::PORT:
        append(note, "port %u: ", transfer_state.port);
        break;
    case Subject::COMMAND:
        append(note, "%s: ", transfer_state.command[0]);
        break;
    }
}

void append_hint(Note& note, Hint hint, std::uint32_t code) {
    auto kept = static_cast<unsigned long long>(transfer_state.bytes_written.load());
    auto announced = static_cast<unsigned long long>(transfer_state.file_size);
    if (hint == Hint::NAME_TAKEN && is_existing_name(code)) append(note, " (remove it or give another name)");
    else if (hint == Hint::NOT_LISTENING && is_refused_connection(code))
        append(note, " (the other end is not listening yet)");
    else if (hint == Hint::RECEIVER_GONE && is_broken_connection(code))
        append(note, " (the receiver stopped or refused the file: see its terminal)");
    else if (hint == Hint::SOURCE_SHRANK && code == end_of_file_code())
        append(note, " (the file got shorter while it was sent)");
    else if (hint == Hint::BYTES_KEPT && kept == 0 && transfer_state.destination_created)
        append(note, " (no byte of the file arrived: it is removed)");
    else if (hint == Hint::BYTES_KEPT && announced != 0)
        append(note, " (the file keeps the first %llu of %llu bytes)", kept, announced);
    else if (hint == Hint::BYTES_KEPT) append(note, " (the file keeps the first %llu bytes)", kept);
    else if (hint == Hint::CUT_FAILED)
        append(note, " (only the first %llu bytes of the file are valid: it could not be cut to them)", kept);
    else if (hint == Hint::BOTH_RECEIVING && is_timed_out(code)) append(note, " (is the other end receiving too?)");
    else if (hint == Hint::BOTH_SENDING) append(note, " (the other end is sending too: one end must receive)");
    else if (hint == Hint::PEER_SILENT && is_timed_out(code)) append(note, " (the peer stopped answering)");
}

}  // namespace

Ipv4Text ipv4_text(const Ipv4Address& address) {
    Ipv4Text text{};
    std::snprintf(text.text, sizeof text.text, "%u.%u.%u.%u", address.bytes[0], address.bytes[1], address.bytes[2],
                  address.bytes[3]);
    return text;
}

// The system's words for a taken name do not fit a directory given as FILE,
// which no file can be created at.
void explain_failure(const PlainWords& words, std::uint32_t code) {
    Note note;
    start_note(note);
    append_subject(note, words.subject);
    if (words.hint == Hint::NAME_TAKEN && is_directory(transfer_state.file_argument)) {
        append(note, "%s: is a directory (give the name of a new file in it)", words.failed);
    } else {
        char reason[512];
        describe_error(code, reason, sizeof reason);
        append(note, "%s: %s", words.failed, reason);
        append_hint(note, words.hint, code);
    }
    write_note(note, true);
}

namespace {

void write_words(bool failure, const char* format, va_list arguments) {
    Note note;
    start_note(note);
    vappend(note, format, arguments);
    write_note(note, failure);
}

}  // namespace

void explain_failure_in_words(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    write_words(true, format, arguments);
    va_end(arguments);
}

void note_on_terminal(const char* format, ...) {
    if (!standard_error_is_terminal()) return;
    va_list arguments;
    va_start(arguments, format);
    write_words(false, format, arguments);
    va_end(arguments);
}
