#include "common/progress.h"
#include "common/transfer_state.h"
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
PlainWords sending_failed() {
    static constexpr PlainWords dropped{"sending failed", Subject::PEER, Hint::RECEIVER_GONE};
    static constexpr PlainWords shrunk{"sending failed", Subject::NAMED_FILE, Hint::SOURCE_SHRANK};
    return last_socket_error() == end_of_file_code() ? shrunk : dropped;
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
                           advance_progress))
            fail_with_code("TransmitFile() 0x%x\r\n", last_socket_error(), sending_failed());
        offset += chunk;
    }
    finish_progress();
}

}  // namespace

void send_file() {
    send_header();
    transmit_body();
    print_console("Completed sending the file, sent all %llu bytes\r\n",
                  static_cast<unsigned long long>(transfer_state.file_size));
    close_socket(transfer_state.data_socket);
    release_sent_file(transfer_state.file_handle);
    close_file(transfer_state.file_handle);
}
