/*
 * Sets transfer_state.file_handle to what a sending run reads: the named file, or the read end of
 * a pipe fed by a child command. The file path also fills file_size; the pipe path leaves it
 * alone, and send_file takes a 0 there as a body to send until its end.
 */
#include "transfer/source.h"

#include <cstring>

#include "common/transfer_state.h"

// The match is exact, so "./-" still names a file.
bool is_pipe_source() { return is_sending() && std::strcmp(transfer_state.file_argument, "-") == 0; }

std::uint32_t refuse_pipe_source() {
    write_console("Pipe sources are not implemented on Windows\r\n");
    explain_failure_in_words("-: sending from a pipe is not implemented (give the name of a file)");
    return EXIT_PIPE_UNSUPPORTED;
}

void start_source_command() {
    FileHandle write_end = INVALID_FILE;
    if (!create_pipe(&transfer_state.file_handle, &write_end))
        fail_with_code("CreatePipe() failed ecode 0x%lx\r\n", last_error(),
                       {"cannot make a pipe for its output", Subject::COMMAND, Hint::NONE});
    if (!start_command(transfer_state.command, write_end, &transfer_state.command_process))
        fail_with_code("CreateProcess() failed ecode 0x%lx\r\n", last_error(),
                       {"cannot start the command", Subject::COMMAND, Hint::NONE});
    transfer_state.command_running = true;
    // With the command holding the only write end, its exit ends the stream.
    close_file(write_end);
}

void open_source_file() {
    transfer_state.file_handle = open_file_for_sequential_read(transfer_state.file_argument);
    if (transfer_state.file_handle == INVALID_FILE)
        fail_with_code("CreateFile() failed ecode 0x%lx\r\n", last_error(),
                       {"cannot open the file to send", Subject::NAMED_FILE, Hint::NONE});
    // An empty file gives 0 here, the same value that announces an unknown length, so send_file
    // reads it to its end instead of by chunks.
    if (!get_file_size(transfer_state.file_handle, &transfer_state.file_size))
        fail_with_code("GetFileSizeEx() failed ecode 0x%lx\r\n", last_error(),
                       {"cannot read its size", Subject::NAMED_FILE, Hint::NONE});
}
