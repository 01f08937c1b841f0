#include "common/transfer_state.h"

#include "common/progress.h"

#include <cstdarg>
#include <cstdio>

TransferState transfer_state;

// A console that cannot be written to has nowhere to report it, so the result
// is not looked at.
void write_console(const char* text, std::uint32_t count) {
    erase_progress();
    write_file(transfer_state.console_handle, text, count, &transfer_state.console_bytes_written);
    bool open = count != 0 && text[count - 1] != '\n';
    transfer_state.console_open_text = open ? text : nullptr;
    transfer_state.console_open_count = open ? count : 0;
}

// Every formatted text ends its line.
void print_console(const char* format, ...) {
    erase_progress();
    transfer_state.console_open_text = nullptr;
    transfer_state.console_open_count = 0;
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
}

namespace {

// A destination with no byte of the body is no use to anyone, and its name
// would make the retry fail as taken. One that holds a prefix stays, already
// cut to it by the step that failed. The interrupt handlers do the same.
void remove_empty_destination() {
    if (!transfer_state.destination_created || transfer_state.bytes_written.load() != 0) return;
    // The run is ending with its own code already: a removal that fails has
    // no code of its own to end with, and leaves an empty file.
    [[maybe_unused]] bool removed = remove_created_file(transfer_state.file_handle, transfer_state.file_argument);
}

}  // namespace

void fail_with_code(const char* format, unsigned long code, const PlainWords& words) {
    print_console(format, code);
    explain_failure(words, static_cast<std::uint32_t>(code));
    remove_empty_destination();
    reset_connection_of_failed_run();
    end_command_of_failed_run();
    exit_process(static_cast<std::uint32_t>(code));
}

void fail_with_code(const char* format, unsigned int code, const PlainWords& words) {
    print_console(format, code);
    explain_failure(words, code);
    remove_empty_destination();
    reset_connection_of_failed_run();
    end_command_of_failed_run();
    exit_process(code);
}

// The run is ending with its own code already: a reset that fails has no
// code of its own to end with, and the exit then closes the connection.
void reset_connection_of_failed_run() {
    if (!transfer_state.connection_open) return;
    transfer_state.connection_open = false;
    [[maybe_unused]] bool reset = reset_connection(transfer_state.data_socket);
}

// The run's own failure says more than how the command then ended, so a
// command that cannot be ended or reaped is not reported.
void end_command_of_failed_run() {
    if (!transfer_state.command_running) return;
    transfer_state.command_running = false;
    [[maybe_unused]] bool ended = end_command(transfer_state.command_process);
}

void fail_usage() { exit_process(EXIT_USAGE); }

CommandEnd await_command_end() {
    CommandEnd end{};
    // Before the wait: one that fails leaves nothing for the failure to end.
    transfer_state.command_running = false;
    if (!wait_for_command(transfer_state.command_process, &end))
        fail_with_code("WaitForSingleObject() failed ecode 0x%lx\r\n", last_error(),
                       {"cannot learn how the command ended", Subject::COMMAND, Hint::NONE});
    return end;
}

void fail_as_the_command_did(const CommandEnd& end) {
    if (end.signal != 0) {
        print_console("Transfer incomplete: command killed by signal %lu, ecode 0x%lx\r\n",
                      static_cast<unsigned long>(end.signal), static_cast<unsigned long>(end.status));
        explain_failure_in_words("%s: killed by signal %u", transfer_state.command[0], end.signal);
    } else {
        print_console("Transfer incomplete: command exited with status %lu, ecode 0x%lx\r\n",
                      static_cast<unsigned long>(end.status), static_cast<unsigned long>(end.status));
        explain_failure_in_words("%s: exited with status %u", transfer_state.command[0], end.status);
    }
    exit_process(end.status);
}

int report_start_up_failure(const char* format, const PlainWords& words) {
    unsigned long code = last_error();
    print_console(format, code);
    explain_failure(words, static_cast<std::uint32_t>(code));
    return static_cast<int>(code);
}

// Without it the formatted texts could overtake or trail the raw ones. The
// stream translates no line ends, so puts adds the LF after our CR.
void make_console_unbuffered() {
    if (!set_output_stream_unbuffered()) std::puts("setvbuf() failed\r");
}
