#include "common/progress.h"
#include "common/transfer_state.h"
#include "transfer/destination_command.h"
#include "transfer/stream_format.h"
#include "transfer/transfer.h"

namespace {

// One buffer for the whole run; a read asks for all of it, or for what the
// announced length still lacks when that is less. 40,960,000 bytes (10,000
// pages of 4 KiB, about 39 MiB) is several times the largest receive window
// a fast path keeps in flight, so one read can drain whatever the kernel
// holds and each write hands the file system a large sequential block. A
// platform that moves the bytes from the socket to the file by itself never
// touches it.
constexpr std::uint32_t RECEIVE_BUFFER_SIZE = 40960000;

// A sender sends its header the moment the connection exists, so a minute
// without the whole of it means the other end is no sender: most likely a
// second receiver, which would wait for ever, as this end would, or a peer
// that stopped inside the header.
constexpr std::uint32_t HEADER_WAIT_MS = 60000;

// A clean close reports no socket error, so a stream cut short is given the
// platform's end-of-file code: an exit status of 0 would pass it for success.
unsigned int receive_failure_code(std::int64_t result) { return result < 0 ? last_socket_error() : end_of_file_code(); }

// The minute holds for all 8 bytes, however they come in pieces; a wait cut
// short by a stop and continue or a signal is waited again to the same end.
void receive_header() {
    auto* bytes = reinterpret_cast<unsigned char*>(&transfer_state.file_size);
    const std::uint64_t deadline = monotonic_milliseconds() + HEADER_WAIT_MS;
    std::uint32_t got = 0;
    while (got < sizeof transfer_state.file_size) {
        std::uint64_t now = monotonic_milliseconds();
        if (!wait_until_readable(transfer_state.data_socket,
                                 now < deadline ? static_cast<std::uint32_t>(deadline - now) : 0))
            fail_with_code(
                "recv() 0x%x\r\n", last_socket_error(),
                got == 0
                    ? PlainWords{"no length arrived within a minute", Subject::PEER, Hint::BOTH_RECEIVING}
                    : PlainWords{"the 8-byte length did not arrive whole within a minute", Subject::PEER, Hint::NONE});
        std::int64_t n = receive_some(transfer_state.data_socket, bytes + got,
                                      static_cast<std::uint32_t>(sizeof transfer_state.file_size - got));
        if (n <= 0)
            fail_with_code("recv() 0x%x\r\n", receive_failure_code(n),
                           {"the stream ended inside its 8-byte length", Subject::PEER, Hint::NONE});
        got += static_cast<std::uint32_t>(n);
    }
    transfer_state.file_size = swap_header_order(transfer_state.file_size);
}

void announce_size() {
    if (transfer_state.file_size != 0)
        print_console("Expecting %llu bytes...\r\n", static_cast<unsigned long long>(transfer_state.file_size));
    else write_console("Receiving a file of unknown size...\r\n");
}

// An interrupt from the destination's creation on leaves the bytes that
// arrived, not a file at the announced length that looks complete, and no
// file when none arrived; and from now on it resets the connection, so that
// the sender does not take the end for a confirmation.
void cut_destination_on_interrupt() {
    reset_connection_when_cut(transfer_state.data_socket);
    if (!cut_file_on_interrupt(transfer_state.file_argument, &transfer_state.bytes_written))
        fail_with_code("SetConsoleCtrlHandler() failed ecode 0x%lx\r\n", last_error(),
                       {"cannot arrange to cut the file on an interrupt", Subject::NAMED_FILE, Hint::NONE});
}

// The cut is arranged before the file exists, so that no interrupt can come
// between the two and leave an empty file.
void create_destination() {
    transfer_state.file_handle = create_new_file(transfer_state.file_argument);
    if (transfer_state.file_handle == INVALID_FILE)
        fail_with_code("CreateFile() failed ecode 0x%lx\r\n", last_error(),
                       {"cannot create", Subject::NAMED_FILE, Hint::NAME_TAKEN});
    // Set only once the exclusive create has succeeded: a file that was there
    // before is never this run's to remove.
    transfer_state.destination_created = true;
}

void seek_destination(std::uint64_t offset) {
    if (!seek_file(transfer_state.file_handle, offset))
        fail_with_code("SetFilePointerEx() failed ecode 0x%lx\r\n", last_error(),
                       {"cannot seek in it", Subject::NAMED_FILE, Hint::NONE});
}

// Sets the destination's length, claiming the space when it grows,
// and leaves the position at that length.
void set_destination_length(std::uint64_t length, const PlainWords& words) {
    seek_destination(length);
    if (!set_end_of_file(transfer_state.file_handle))
        fail_with_code("SetEndOfFile() failed ecode 0x%lx\r\n", last_error(), words);
}

// A length the volume cannot hold fails here, before any body byte arrives.
void reserve_announced_length() {
    if (transfer_state.file_size == 0) return;
    set_destination_length(transfer_state.file_size,
                           {"cannot reserve the announced length", Subject::NAMED_FILE, Hint::NONE});
    seek_destination(0);
}

void* allocate_receive_buffer() {
    void* buffer = allocate_buffer(RECEIVE_BUFFER_SIZE);
    if (buffer == nullptr)
        fail_with_code("VirtualAlloc() 0x%lx\r\n", last_error(),
                       {"cannot allocate the receive buffer", Subject::NONE, Hint::NONE});
    return buffer;
}

// The reserved tail holds zeros, not data: a stream that stops short of the
// announced length leaves exactly the bytes that arrived. Without an announced
// length the file is cut all the same, so that what it holds is the count
// the words on the terminal give, whatever a failed write left past it. The
// cut comes after another failure, which is the one to report (a file
// system turned read-only fails the write, and then the cut): so a cut that
// fails says nothing of its own, and the words say instead how many bytes
// at the start of the file are the stream's.
// Words without a count of kept bytes (a failed flush) stay as they are.
PlainWords after_cut_to(std::uint64_t total, PlainWords words) {
    bool cut = seek_file(transfer_state.file_handle, total) && set_end_of_file(transfer_state.file_handle);
    if (!cut && words.hint != Hint::NONE) words.hint = Hint::CUT_FAILED;
    return words;
}

void fail_incomplete(std::uint64_t total) {
    PlainWords words = after_cut_to(total, {"the sender closed early", Subject::NAMED_FILE, Hint::BYTES_KEPT});
    fail_with_code("Transfer incomplete: peer closed before the announced size, ecode 0x%lx\r\n",
                   static_cast<unsigned long>(end_of_file_code()), words);
}

// What the next read asks for: never more than the announced length still
// needs, so that bytes a peer sends past it are never taken, whatever the
// timing of their arrival.
std::uint32_t next_read_size(std::uint64_t total) {
    std::uint64_t left = transfer_state.file_size - total;
    if (transfer_state.file_size == 0 || left > RECEIVE_BUFFER_SIZE) return RECEIVE_BUFFER_SIZE;
    return static_cast<std::uint32_t>(left);
}

// What a failed flush leaves on the disk cannot be told, so no count of kept
// bytes, whether the cut after it is made or not.
constexpr PlainWords NOT_ON_DISK{"cannot write it to the disk", Subject::NAMED_FILE, Hint::NONE};

// What has been written so far starts on its way to the disk while the rest
// arrives, so that the final flush has little left to do.
void write_destination_behind(std::uint64_t total) {
    if (!write_behind(transfer_state.file_handle, total)) {
        unsigned long error = last_error();
        fail_with_code("FlushFileBuffers() failed ecode 0x%lx\r\n", error, after_cut_to(total, NOT_ON_DISK));
    }
}

// A run reports success only for a file that is on the disk: a script may
// delete the source once it sees it.
void flush_destination(std::uint64_t total) {
    if (!flush_file(transfer_state.file_handle)) {
        unsigned long error = last_error();
        fail_with_code("FlushFileBuffers() failed ecode 0x%lx\r\n", error, after_cut_to(total, NOT_ON_DISK));
    }
}

// Ends when the announced length has arrived exactly, or at the peer's close;
// nothing after the announced length is read.
void receive_body(void* buffer) {
    std::uint64_t total = 0;
    start_progress(transfer_state.file_size);
    for (;;) {
        std::int64_t n = 0;
        std::uint32_t written = 0;
        if (!receive_into_file(transfer_state.data_socket, transfer_state.file_handle, buffer, next_read_size(total),
                               &n, &written)) {
            if (n < 0) {
                unsigned int error = last_socket_error();
                fail_with_code("recv() 0x%x\r\n", error,
                               after_cut_to(total, {"receiving failed", Subject::PEER,
                                                    is_timed_out(error) ? Hint::PEER_SILENT : Hint::BYTES_KEPT}));
            }
            unsigned long error = last_error();
            // The bytes of a short write are in the file: they count.
            total += written;
            fail_with_code("WriteFile() failed ecode 0x%lx\r\n", error,
                           after_cut_to(total, {"cannot write", Subject::NAMED_FILE, Hint::BYTES_KEPT}));
        }
        if (n == 0) {
            if (total >= transfer_state.file_size) flush_destination(total);
            finish_progress();
            print_console("Got EOF from peer. Received %llu bytes total\r\n", static_cast<unsigned long long>(total));
            if (total < transfer_state.file_size) fail_incomplete(total);
            return;
        }
        total += static_cast<std::uint64_t>(n);
        advance_progress(static_cast<std::uint64_t>(n));
        write_destination_behind(total);
        if (transfer_state.file_size != 0 && total == transfer_state.file_size) {
            flush_destination(total);
            finish_progress();
            print_console("Completed recieving the file, got all %llu bytes\r\n",
                          static_cast<unsigned long long>(transfer_state.file_size));
            return;
        }
    }
}

// The command's status says whether what it made of the stream is whole: a
// status other than 0 resets the connection, so that the sender fails too,
// and the run ends with that status, or 128 plus the signal, as a shell
// pipeline would.
void end_as_the_command_did() {
    close_file(transfer_state.file_handle);
    CommandEnd end = await_command_end();
    if (end.status == 0) return;
    reset_connection_of_failed_run();
    fail_as_the_command_did(end);
}

// The body goes into the command's input, exactly the announced length or,
// when none was announced, up to the sender's end of stream. Only a whole
// stream closes the input; every other end is a failure, which ends the
// command before its input closes.
void receive_into_command() {
    std::uint64_t total = 0;
    start_progress(transfer_state.file_size);
    while (transfer_state.file_size == 0 || total < transfer_state.file_size) {
        std::int64_t n = 0;
        // Without a length the sender's end of stream may come next, and a
        // command that read every byte before it is no failure.
        bool may_end_here = transfer_state.file_size == 0;
        if (!receive_into_pipe(transfer_state.data_socket, transfer_state.file_handle, next_read_size(total),
                               may_end_here, &n)) {
            if (n < 0) {
                unsigned int error = last_socket_error();
                fail_with_code(
                    "recv() 0x%x\r\n", error,
                    {"receiving failed", Subject::PEER, is_timed_out(error) ? Hint::PEER_SILENT : Hint::NONE});
            }
            fail_with_code("WriteFile() failed ecode 0x%lx\r\n", last_error(),
                           {"stopped reading its input", Subject::COMMAND, Hint::NONE});
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        advance_progress(static_cast<std::uint64_t>(n));
    }
    finish_progress();
    if (total < transfer_state.file_size) {
        print_console("Got EOF from peer. Received %llu bytes total\r\n", static_cast<unsigned long long>(total));
        fail_with_code("Transfer incomplete: peer closed before the announced size, ecode 0x%lx\r\n",
                       static_cast<unsigned long>(end_of_file_code()),
                       {"the sender closed early", Subject::PEER, Hint::NONE});
    }
    end_as_the_command_did();
    if (transfer_state.file_size == 0)
        print_console("Got EOF from peer. Received %llu bytes total\r\n", static_cast<unsigned long long>(total));
    else
        print_console("Completed recieving the file, got all %llu bytes\r\n",
                      static_cast<unsigned long long>(transfer_state.file_size));
}

}  // namespace

void receive_file() {
    // An interrupt from here on resets the connection too, once it has ended
    // the command.
    if (is_receiving_into_command()) reset_connection_when_cut(transfer_state.data_socket);
    receive_header();
    announce_size();
    if (is_receiving_into_command()) {
        receive_into_command();
        // Last, with the command done and content: the sender takes this close
        // as its confirmation.
        transfer_state.connection_open = false;
        close_socket(transfer_state.data_socket);
        return;
    }
    cut_destination_on_interrupt();
    create_destination();
    reserve_announced_length();
    void* buffer = allocate_receive_buffer();
    receive_body(buffer);
    if (!free_buffer(buffer, RECEIVE_BUFFER_SIZE))
        fail_with_code("VirtualFree() 0x%lx\r\n", last_error(),
                       {"cannot free the receive buffer", Subject::NONE, Hint::NONE});
    close_file(transfer_state.file_handle);
    // Last, with the file complete and closed: the sender takes this close as
    // its confirmation.
    transfer_state.connection_open = false;
    close_socket(transfer_state.data_socket);
}
