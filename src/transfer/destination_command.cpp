#include "transfer/destination_command.h"

#include <cstring>

#include "common/transfer_state.h"

bool is_receiving_into_command() {
    return !is_sending() && std::strcmp(transfer_state.file_argument, "-") == 0 &&
           transfer_state.command[0] != nullptr && can_receive_into_command();
}

void start_destination_command() {
    FileHandle read_end = INVALID_FILE;
    if (!create_pipe(&read_end, &transfer_state.file_handle))
        fail_with_code("CreatePipe() failed ecode 0x%lx\r\n", last_error(),
                       {"cannot make a pipe for its input", Subject::COMMAND, Hint::NONE});
    // Arranged before the start, so that no interrupt can come between the two.
    if (!end_command_on_interrupt(transfer_state.file_handle))
        fail_with_code("SetConsoleCtrlHandler() failed ecode 0x%lx\r\n", last_error(),
                       {"cannot arrange to end the command on an interrupt", Subject::COMMAND, Hint::NONE});
    if (!start_command_reading(transfer_state.command, read_end, &transfer_state.command_process))
        fail_with_code("CreateProcess() failed ecode 0x%lx\r\n", last_error(),
                       {"cannot start the command", Subject::COMMAND, Hint::NONE});
    transfer_state.command_running = true;
    // With the tool holding the only write end, only its close ends the input.
    close_file(read_end);
}
