#include "common/progress.h"
#include "common/transfer_state.h"
#include "transfer/rate_control.h"
#include "transfer/source.h"
#include "transfer/stream_format.h"
#include "transfer/transfer.h"

namespace {

// One less than the largest signed 32-bit count.
constexpr std::uint64_t TRANSMIT_CHUNK_MAX = 2147483646;

// The header waits to share a segment with the first body bytes.
void send_header() {
    transfer_state.file_size = swap_header_order(transfer_state.file_size);
    if (!send_all_more_follows(transfer_state.data_socket, &transfer_state.file_size, sizeof transfer_state.file_size))
        fail_with_code("WSASend() 0x%x\r\n", last_socket_error(),
                       {"cannot send the length", Subject::PEER, Hint::RECEIVER_GONE});
    transfer_state.file_size = swap_header_order(transfer_state.file_size);
}

// A dropped connection says more than the end of the file; both can end it.
PlainWords sending_failed(unsigned int error) {
    static constexpr PlainWords dropped{"sending failed", Subject::PEER, Hint::RECEIVER_GONE};
    static constexpr PlainWords shrunk{"sending failed", Subject::NAMED_FILE, Hint::SOURCE_SHRANK};
    return error == end_of_file_code() ? shrunk : dropped;
}

// Data from the peer means it sends too: both ends would wait for a verdict
// that never comes, so this end fails, which resets, and the other fails at
// once.
[[noreturn]] void fail_against_a_sender(const char* format) {
    fail_with_code(format, static_cast<unsigned int>(connection_reset_code()),
                   {"the peer sent data", Subject::PEER, Hint::BOTH_SENDING});
}

// The sender's yielding to other traffic on the path. It lives beside the
// send loop, its only caller, as the arithmetic it runs knows nothing of the
// run; `pacing` is false once the stack has nothing to tell or refuses a cap,
// and the stack's own congestion control alone then sets the rate.
RateControl rate_control;
bool pacing = true;
std::uint64_t pacing_limit = RATE_UNLIMITED;

// Called after every piece the stack took: the pieces are the controller's
// clock, so it needs no thread and no timer. Nothing it meets is a failure
// of the transfer.
void after_piece(std::uint64_t sent) {
    advance_progress(sent);
    if (!pacing) return;
    PathSample sample{};
    if (!read_path_sample(transfer_state.data_socket, &sample)) {
        pacing = false;
        return;
    }
    std::uint64_t limit = step_rate_control(rate_control, sample);
    if (limit == pacing_limit) return;
    pacing_limit = limit;
    if (!set_pacing_limit(transfer_state.data_socket, limit)) pacing = false;
}

// The body goes from the file to the socket without passing through a buffer
// of ours; each chunk is placed by an absolute seek.
void transmit_body() {
    start_progress(transfer_state.file_size);
    for (std::uint64_t offset = 0; offset != transfer_state.file_size;) {
        std::uint64_t chunk = transfer_state.file_size - offset;
        if (chunk > TRANSMIT_CHUNK_MAX) chunk = TRANSMIT_CHUNK_MAX;
        if (!seek_file(transfer_state.file_handle, offset))
            fail_with_code("SetFilePointerEx() failed ecode 0x%lx\r\n", last_error(),
                           {"cannot seek in it", Subject::NAMED_FILE, Hint::NONE});
        if (!transmit_file(transfer_state.data_socket, transfer_state.file_handle, static_cast<std::uint32_t>(chunk),
                           after_piece)) {
            unsigned int error = last_socket_error();
            if (look_at_peer_stream(transfer_state.data_socket, false) == PeerStream::DATA)
                fail_against_a_sender("TransmitFile() 0x%x\r\n");
            fail_with_code("TransmitFile() 0x%x\r\n", error, sending_failed(error));
        }
        offset += chunk;
    }
}

// A receiver takes a clean close for the end of a stream without a length,
// and reports a short one as the peer closing early: an interrupted sender
// resets instead, so that neither reads as an end the sender chose.
void reset_connection_on_interrupts() {
    if (!reset_connection_on_interrupt(transfer_state.data_socket))
        fail_with_code("SetConsoleCtrlHandler() failed ecode 0x%lx\r\n", last_error(),
                       {"cannot arrange to reset the connection on an interrupt", Subject::PEER, Hint::NONE});
}

// A pipe, or a file whose size did not say its length, goes to its end; the
// count is known only then. A failure ends the command of a pipe source, so
// that the run never waits on it.
std::uint64_t transmit_to_end_of_source() {
    std::uint64_t sent = 0;
    start_progress(0);
    if (!transmit_to_end(transfer_state.data_socket, transfer_state.file_handle, after_piece, &sent)) {
        unsigned int error = last_socket_error();
        fail_with_code("TransmitFile() 0x%x\r\n", error, sending_failed(error));
    }
    return sent;
}

// A command that failed or was killed did not send what it meant to: the
// reset makes the receiver fail, keeping the bytes that arrived, and the run
// ends with the command's status, as a shell pipeline would.
void end_as_the_command_did() {
    CommandEnd end = await_command_end();
    if (end.status == 0) return;
    // No confirmation will come: the summary is of what went out.
    finish_progress();
    // Not tried twice: a reset that fails here would fail again.
    transfer_state.connection_open = false;
    if (!reset_connection(transfer_state.data_socket))
        fail_with_code("SO_LINGER setsockopt() failed 0x%x\r\n", last_socket_error(),
                       {"cannot reset the connection", Subject::PEER, Hint::NONE});
    fail_as_the_command_did(end);
}

// What the peer's direction holds when the body is through, or once it
// changes: anything but its end of stream ends the run here.
PeerStream check_peer_stream(bool wait) {
    PeerStream seen = look_at_peer_stream(transfer_state.data_socket, wait);
    if (seen == PeerStream::DATA) fail_against_a_sender("recv() 0x%x\r\n");
    if (seen == PeerStream::FAILED) {
        unsigned int error = last_socket_error();
        fail_with_code("recv() 0x%x\r\n", error,
                       {"the receiver did not confirm the file", Subject::PEER,
                        is_timed_out(error) ? Hint::PEER_SILENT : Hint::RECEIVER_GONE});
    }
    return seen;
}

// The receiver closes only once its file is complete and closed, and resets
// on every failure, so its close after every byte was acknowledged is the
// confirmation. A peer that ended its stream before the body was through is
// some other tool, whose close confirms nothing: false then.
bool await_confirmation() {
    bool ended_early = check_peer_stream(false) == PeerStream::ENDED;
    // The end of stream lets a receiver of unknown length, or another tool,
    // know the body is over.
    if (!shut_down(transfer_state.data_socket, HalfClose::STOP_SENDING))
        fail_with_code("shutdown() 0x%x\r\n", last_socket_error(),
                       {"cannot end the stream", Subject::PEER, Hint::RECEIVER_GONE});
    if (ended_early) return false;
    check_peer_stream(true);
    return all_sent_acknowledged(transfer_state.data_socket);
}

}  // namespace

void send_file() {
    reset_connection_on_interrupts();
    // A system without the hint sends as it would have; the pacing below
    // stands in for it there.
    [[maybe_unused]] bool hinted = ask_background_priority(transfer_state.data_socket);
    send_header();
    std::uint64_t sent = transfer_state.file_size;
    if (sent == 0) sent = transmit_to_end_of_source();
    else transmit_body();
    if (is_pipe_source()) end_as_the_command_did();
    bool confirmed = await_confirmation();
    // The total and the rate are those of the file reaching the receiver: the
    // socket takes the last bytes long before they have crossed a slow line.
    finish_progress();
    print_console("Completed sending the file, sent all %llu bytes\r\n", static_cast<unsigned long long>(sent));
    if (!confirmed)
        note_on_terminal("%s port %u did not confirm the file: it ended its stream before the body was through",
                         ipv4_text(transfer_state.peer_address).text, transfer_state.port);
    transfer_state.connection_open = false;
    close_socket(transfer_state.data_socket);
    release_sent_file(transfer_state.file_handle);
    close_file(transfer_state.file_handle);
}
