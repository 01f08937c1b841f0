#include "common/transfer_state.h"
#include "connection/connection.h"
#include "run/command_line.h"
#include "transfer/destination_command.h"
#include "transfer/source.h"
#include "transfer/transfer.h"

int main(int argc, char** argv) {
    // Before the first console write: a reader that has gone must not end the run.
    ignore_broken_pipes();
    // Before the first file write: a file-size limit fails that write, which is
    // reported, instead of ending the run without a word.
    ignore_file_size_limit_signal();
    if (!set_idle_priority())
        return report_start_up_failure("failed SetPriorityClass(), ecode 0x%lx\r\n",
                                       {"cannot lower its priority to idle", Subject::NONE, Hint::NONE});
    transfer_state.console_handle = standard_output();
    if (transfer_state.console_handle == INVALID_FILE)
        return report_start_up_failure("failed GetStdHandle(), ecode 0x%lx\r\n",
                                       {"cannot use standard output", Subject::NONE, Hint::NONE});
    make_console_unbuffered();

    if (!read_command_line(&argc, &argv))
        return report_start_up_failure("CommandLineToArgvW() failed ecode 0x%lx\r\n",
                                       {"cannot read its command line", Subject::NONE, Hint::NONE});
    parse_command_line(argc, argv);
    if (is_pipe_source() && !can_send_command_output()) return static_cast<int>(refuse_pipe_source());
    if (is_pipe_source()) start_source_command();
    else if (is_sending()) open_source_file();
    else if (is_receiving_into_command()) start_destination_command();

    // Said first: the console line after it stays open until the connection is made.
    say_whom_we_connect_with();
    write_console("Connecting socket...");
    establish_connection();
    write_console(" done!\r\n\r\n");

    if (is_sending()) send_file();
    else receive_file();
    return 0;
}
