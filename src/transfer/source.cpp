#include "transfer/source.h"

#include <cstring>

#include "common/transfer_state.h"

bool is_pipe_source() {
    return is_sending() && std::strcmp(transfer_state.file_argument, "-") == 0;
}

std::uint32_t refuse_pipe_source() {
    write_console("Pipe sources are not implemented on Windows\r\n");
    note_on_terminal("-: sending from a pipe is not implemented (give the name of a file)");
    return EXIT_PIPE_UNSUPPORTED;
}

void open_source_file() {
    transfer_state.file_handle = open_file_for_sequential_read(transfer_state.file_argument);
    if (transfer_state.file_handle == INVALID_FILE)
        fail_with_code("CreateFile() failed ecode 0x%lx\r\n", last_error(),
                       {"cannot open the file to send", Subject::NAMED_FILE, Hint::NONE});
    if (!get_file_size(transfer_state.file_handle, &transfer_state.file_size))
        fail_with_code("GetFileSizeEx() failed ecode 0x%lx\r\n", last_error(),
                       {"cannot read its size", Subject::NAMED_FILE, Hint::NONE});
}
