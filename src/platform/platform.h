// The one interface between the tool and the operating system. Each function
// is one platform operation; it reports failure through its result, and the
// caller reads the code with last_error() (files, memory, process) or
// last_socket_error() (sockets) right after the failed call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Wide enough for a Windows HANDLE or SOCKET and for a POSIX descriptor.
enum class FileHandle : std::intptr_t {};
enum class SocketHandle : std::uintptr_t {};
// A started command: a Windows process HANDLE or a POSIX process id.
enum class ProcessHandle : std::intptr_t {};

extern const FileHandle INVALID_FILE;
extern const SocketHandle INVALID_SOCKET_HANDLE;

// Filled by the socket layer's start-up and never read by the tool; large
// enough for the biggest start-up record a backend keeps.
struct SocketLayerData {
    alignas(8) unsigned char bytes[512];
};

enum class HalfClose { STOP_RECEIVING, STOP_SENDING };

// An IPv4 address as it travels: 4 bytes in network byte order.
struct Ipv4Address {
    unsigned char bytes[4];
    friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

// Process, standard output (the console) and standard error (the terminal).
// The command line's arguments as the run reads them, in place of main's:
// on Windows the system's wide command line, split by CommandLineToArgvW and
// converted to UTF-8, so that every name a volume can hold reaches the
// file calls whole; a text that is not Unicode (a lone surrogate) fails with
// the conversion's code. They live until the process ends.
bool read_command_line(int* argc, char*** argv);
// A console write to a pipe whose reader has gone fails instead of ending
// the process.
void ignore_broken_pipes();
// A write or a reservation past the process's file-size limit fails with the
// file-too-large code instead of ending the process.
void ignore_file_size_limit_signal();
bool set_idle_priority();
// Base-service codes are unsigned long and socket codes unsigned int, as on
// Windows, so each meets the conversion of its message ("%lx" or "%x").
unsigned long last_error();
FileHandle standard_output();
bool set_output_stream_unbuffered();
// Standard error carries the lines in words of a failure wherever it goes,
// and the progress display and the other notes only on a terminal. Its
// writes are not checked: there is nowhere to report them. A standard error
// that was closed when the process started is never written, whatever the
// run has opened since.
bool standard_error_is_terminal();
// The text is UTF-8 on Windows too, which a console is given as characters.
void write_standard_error(const char* text, std::uint32_t count);
// True when standard output is the terminal that standard error is, so that
// both print on one screen.
bool console_shares_terminal();
// The columns of the terminal standard error is, 0 when it cannot tell.
std::uint32_t terminal_width();
// Milliseconds from an arbitrary start; never goes back.
std::uint64_t monotonic_milliseconds();
[[noreturn]] void exit_process(std::uint32_t code);

// The code a backend reports when a stream or a file ends before the count
// the tool was promised.
std::uint32_t end_of_file_code();
// The system's own words for a code, without a closing full stop or line end.
void describe_error(std::uint32_t code, char* text, std::uint32_t size);
// What a few codes mean, for the hints a person at a terminal is given: a
// name that is taken, a connection nobody accepts, and one the peer has
// dropped.
bool is_existing_name(std::uint32_t code);
bool is_refused_connection(std::uint32_t code);
bool is_broken_connection(std::uint32_t code);
// A connection given up on: a peer that stopped answering, or a wait with a
// bound that ran out.
bool is_timed_out(std::uint32_t code);
// The code of a connection the peer has reset.
std::uint32_t connection_reset_code();

// Files. A path is UTF-8 on Windows, where the wide calls take it whatever
// the code page, and a path too long for the system's classic limit of 260
// characters is given as an absolute \\?\ path, which has none. On POSIX a
// path is bytes.
// True for a path that names a directory, as a person may give for FILE.
bool is_directory(const char* path);
FileHandle open_file_for_sequential_read(const char* path);
// The bytes the file holds, or 0 where its size does not say so: a file that
// the system makes up as it is read (the kernel's own on POSIX) is then sent
// to its end, unannounced.
bool get_file_size(FileHandle file, std::uint64_t* size);
FileHandle create_new_file(const char* path);
bool seek_file(FileHandle file, std::uint64_t offset);
// Makes the current position the file's end, allocating the space when the
// file grows, so that a length the volume cannot hold fails here.
bool set_end_of_file(FileHandle file);
// Arranges the cut of the destination at path, which create_new_file makes
// next: from its creation on, every write to it (write_file,
// receive_into_file) adds the bytes it put there to *length before an
// interrupt can look, and an interrupt from the terminal (Ctrl+C,
// Ctrl+Break, the console window closing) first cuts the file to *length
// bytes and then ends the process as the interrupt would have. With *length
// 0 it removes the file instead. Before the file exists, or once it is
// closed or removed, an interrupt touches nothing at path: the name may be
// someone else's. The creation and its record for the cut are one step to
// an interrupt, so none can leave an empty file behind.
bool cut_file_on_interrupt(const char* path, std::atomic<std::uint64_t>* length);
// From now on that cut also resets the connection on `socket` before the
// process ends, so that the peer never reads the end as a close.
void reset_connection_when_cut(SocketHandle socket);
bool write_file(FileHandle file, const void* data, std::uint32_t count, std::uint32_t* written);
// The file's first `end` bytes are written: the system may start putting them
// on the disk and let go of the cache pages of what is there. A write that
// failed on its way to the disk fails the call with the code flush_file would
// have reported.
bool write_behind(FileHandle file, std::uint64_t end);
// Returns once every byte written to the file is on the disk, with whatever
// the file system needs to find them after a power loss.
bool flush_file(FileHandle file);
void close_file(FileHandle file);
// Closes the file this run created at path and deletes it. Nothing may use
// the handle afterwards.
bool remove_created_file(FileHandle file, const char* path);

// Commands whose output is the source.
// False where a command's output cannot be sent: the run refuses a pipe
// source before anything else is touched.
bool can_send_command_output();
// A pipe whose read end stays with the tool; neither end is inherited by a
// started command except as start_command hands it on.
bool create_pipe(FileHandle* read_end, FileHandle* write_end);
// Runs command[0], looked up on the PATH, with the arguments command[0..]
// (ended by a null entry) and no shell in between. Its standard input and
// standard error are the tool's, its standard output `output`. It starts at
// the tool's idle priority. A program that cannot be found or run fails this
// call with its code.
bool start_command(char* const* command, FileHandle output, ProcessHandle* process);
// How a command ended: its exit status, or the signal that killed it (0 when
// none; only POSIX has them).
struct CommandEnd {
    std::uint32_t status;
    std::uint32_t signal;
};
// Learns how the command ended, whatever the process that started the tool
// left the handling of its children at.
bool wait_for_command(ProcessHandle process, CommandEnd* end);
// For a run that is failing: asks the command to end, ends it outright if it
// is still there a short while later, and waits for it, so that nothing of
// it is left.
bool end_command(ProcessHandle process);

// Commands a receiver feeds the body to.
// False where the body cannot be moved into a command's input: the run then
// takes a receiver's FILE "-" with arguments after it as too many arguments.
bool can_receive_into_command();
// Runs command as start_command does, with its standard input `input` and
// its standard output the tool's. end_command ends it while `input` is still
// open.
bool start_command_reading(char* const* command, FileHandle input, ProcessHandle* process);

// Memory.
void* allocate_buffer(std::size_t size);
bool free_buffer(void* buffer, std::size_t size);

// Text conversions with the platform's verdicts.
// True only for four dotted-decimal parts and nothing after them; a rejected
// text leaves the address as it was.
bool parse_ipv4_address_strict(const char* text, Ipv4Address* address);
// Base 0, 32 bits wide; *end marks the first character not converted.
std::uint32_t convert_unsigned_32(const char* text, const char** end);

// Sockets.
std::uint32_t start_socket_layer(SocketLayerData* data);
unsigned int last_socket_error();
SocketHandle open_tcp_socket();
bool set_type_of_service(SocketHandle socket, int tos);
bool set_reuse_address(SocketHandle socket);
bool bind_any_address(SocketHandle socket, std::uint16_t port);
bool listen_for_connections(SocketHandle socket, int backlog);
// The port a bound socket has, in host order: the one the system picked for
// port 0.
bool get_local_port(SocketHandle socket, std::uint16_t* port);
SocketHandle accept_connection(SocketHandle socket, Ipv4Address* caller);
// True for the accept errors that mean one caller gave up, not that the
// listening socket failed.
bool is_aborted_connection(std::uint32_t socket_error);
bool connect_to(SocketHandle socket, const Ipv4Address& address, std::uint16_t port);
bool shut_down(SocketHandle socket, HalfClose how);
void close_socket(SocketHandle socket);
// Keep-alive probes on a connected socket, so that a peer that has gone
// silent (its host off, the path cut) fails the call waiting on it with the
// timeout code within 3 minutes, while a peer that only stopped reading still
// answers. The first turns the probes on, the second sets when they go and
// gives bytes sent the same bound to be acknowledged in, so that a peer that
// vanishes mid-body is given up as soon; a peer whose window stays shut while
// it answers the window probes is kept. A system that has found the host
// unreachable meanwhile may give that code instead of the timeout's.
bool enable_keep_alive(SocketHandle socket);
bool set_keep_alive_timing(SocketHandle socket);
// Waits at most `milliseconds` for something to read: data, the peer's end of
// stream or an error. False, with the timeout code, when nothing came.
bool wait_until_readable(SocketHandle socket, std::uint32_t milliseconds);
// What the peer has sent that has not been read, looked at without reading
// it: nothing yet (only when not waiting), data, its end of stream, or a
// failed connection (the code in last_socket_error()). A look that does not
// wait is made while this end's own stream is still open, where an end of
// stream can be told from a reset that some stacks report as one.
enum class PeerStream { NOTHING_YET, DATA, ENDED, FAILED };
PeerStream look_at_peer_stream(SocketHandle socket, bool wait);
// After this end has sent its end of stream: true when the peer has
// acknowledged every byte before it, or when the platform cannot tell.
bool all_sent_acknowledged(SocketHandle socket);
// Sends all of a short buffer and tells the stack more data follows at once.
bool send_all_more_follows(SocketHandle socket, const void* data, std::uint32_t count);
// The bytes received, 0 when the peer has closed, negative on error.
std::int64_t receive_some(SocketHandle socket, void* buffer, std::uint32_t count);
// Receives at most `count` bytes as receive_some does, into `buffer`, which
// holds that many, and writes what arrived at the file's position as
// write_file does. False when either step fails: *received is then negative
// for a failed receive (its code from last_socket_error()), or the count
// received for a failed write (its code from last_error()). *received 0: the
// peer has closed. *written is the bytes that are in the file, also after a
// failed write.
bool receive_into_file(SocketHandle socket, FileHandle file, void* buffer, std::uint32_t count, std::int64_t* received,
                       std::uint32_t* written);
// What the stack knows of a connection's path, for a sender that paces
// itself: when the sample was taken (microseconds, the clock of
// monotonic_milliseconds), the smoothed and the least round trip
// (microseconds) and the bytes the peer has acknowledged so far.
struct PathSample {
    std::uint64_t taken_us;
    std::uint32_t smoothed_rtt_us;
    std::uint32_t min_rtt_us;
    std::uint64_t bytes_acked;
    // The largest segment the connection sends, and the window the receiver
    // offered last, bytes: a receiver that falls behind its reading shrinks
    // the window it offers. UINT32_MAX where the stack cannot say.
    std::uint32_t segment_bytes;
    std::uint32_t receiver_window_bytes;
};
// False where the stack tells nothing of the path; the sender then leaves
// its rate to the stack.
bool read_path_sample(SocketHandle socket, PathSample* sample);
// Caps the rate the stack sends the connection's data at, bytes a second;
// UINT64_MAX lifts the cap.
bool set_pacing_limit(SocketHandle socket, std::uint64_t bytes_per_second);
// Asks the stack to treat the connection as background traffic that yields
// to every other flow. False where the system has no such hint or refuses
// it, which changes nothing else.
bool ask_background_priority(SocketHandle socket);
// Sends count bytes of the file from its current position. While it sends,
// report gets the bytes sent since it was last called, as often as the
// platform can tell, and 0 now and then while a pacing cap holds the sending
// back, so that its caller's clock goes on. A file that ends before count
// bytes fails the call with end_of_file_code(): a short file never passes for
// sent. The cache pages the call reads in are let go some way behind the
// sending; those cached before the run stay. The receiving direction is
// watched while the file goes out: data from the peer fails the call with
// connection_reset_code(), as only a second sender would send any, and a
// reset or a dead connection fails it with its own code; the peer's end of
// stream alone does not stop it. A file the system cannot send by itself
// goes through a small buffer.
bool transmit_file(SocketHandle socket, FileHandle file, std::uint32_t count, void (*report)(std::uint64_t sent));
// After the last transmit_file: the cache pages it read in and has not let go
// yet may go now, as far as the peer has taken them.
void release_sent_file(FileHandle file);
// Sends everything from the source's current position to its end: a pipe
// until its writer has closed it, a file whose size read 0 until a read finds
// nothing more. *sent counts the bytes, and report gets them as they go (0
// now and then under a pacing cap, as for transmit_file). The connection is
// watched all the while, also while the source has nothing yet: a reset or a
// dead connection fails the call with its own code at once.
// A file the system cannot send by itself goes through a small buffer.
bool transmit_to_end(SocketHandle socket, FileHandle source, void (*report)(std::uint64_t sent), std::uint64_t* sent);
// Closes the connection with a reset, so that the peer cannot take it for
// the end of a complete stream.
bool reset_connection(SocketHandle socket);
// From now on, an interrupt from the terminal (Ctrl+C, Ctrl+Break, the
// console window closing), or any other signal that would end the process,
// first resets the connection and then ends the process as it would have.
bool reset_connection_on_interrupt(SocketHandle socket);
// Arranges the end of the command that start_command_reading starts next,
// reading `input`: from its start on, an interrupt from the terminal, or any
// other signal that would end the process, first asks the command to end,
// then resets the connection reset_connection_when_cut names, if there is
// one yet, ends the command outright if it is still there a short while
// later and waits for it, all while `input` is still open, and then ends the
// process as it would have. The start and its record for the interrupt are
// one step to an interrupt, as are the command's reap and the interrupt's
// forgetting it, so that none can leave the command to read an end of input
// or signal a process that is not the run's.
bool end_command_on_interrupt(FileHandle input);
// Waits until the peer has sent something or the reader of `input`, a pipe,
// has gone, then moves at most `count` bytes from the socket into the pipe
// without passing them through a buffer of the tool's. *received is the
// bytes moved, 0 when the peer has closed. False: *received is negative for
// a failed receive (its code from last_socket_error()), or 0 for a pipe whose
// reader has gone with bytes still due to it (its code from last_error()).
// With `may_end_here` a reader that has gone having read every byte put into
// the pipe waits for the peer's end of stream, which is then no failure;
// without it, or when the peer sends more, the reader's going is.
bool receive_into_pipe(SocketHandle socket, FileHandle input, std::uint32_t count, bool may_end_here,
                       std::int64_t* received);
