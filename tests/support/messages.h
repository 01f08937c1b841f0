// The tool's own texts, which the tests compare its output with byte for byte.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace test::printed {

// Printed for a mode or an argument count the tool cannot use.
inline const std::string USAGE =
    "USAGE:\r\n\tkalmirod AC IPV4_PEER_ADDRESS PORT {FILE|-} [cmd [args [...]]]\r\n\r\n\tAC\r\n"
    "\t\tA = tcp socket \"s\"erver or \"c\"lient\r\n\t\tC = \"s\"end or \"r\"ecieve\r\n\r\n"
    "\tIf - is given as a file name, it will execute cmd and read it as a pipe IT WILL NOT READ FROM STDIN LIKE "
    "MANY OTHER PROGRAMS RUN WITH \"-\"!\r\n";

inline const std::string CONNECTING = "Connecting socket...";
inline const std::string DONE = " done!\r\n\r\n";
// What a connection that turned nobody away prints.
inline const std::string CONNECTED = CONNECTING + DONE;
inline const std::string NON_PEER = "got connection from non-peer!\r\n";
inline const std::string UNKNOWN_SIZE = "Receiving a file of unknown size...\r\n";

inline std::string expecting_line(std::uint64_t n) { return "Expecting " + std::to_string(n) + " bytes...\r\n"; }
inline std::string completed_line(std::uint64_t n) {
    return "Completed recieving the file, got all " + std::to_string(n) + " bytes\r\n";
}
inline std::string sent_line(std::uint64_t n) {
    return "Completed sending the file, sent all " + std::to_string(n) + " bytes\r\n";
}
inline std::string eof_line(std::uint64_t n) {
    return "Got EOF from peer. Received " + std::to_string(n) + " bytes total\r\n";
}
// `ecode` as printed, such as "0x3d": the end-of-file code differs by platform.
inline std::string incomplete_line(const std::string& ecode) {
    return "Transfer incomplete: peer closed before the announced size, ecode " + ecode + "\r\n";
}

// The Windows build's answer to a pipe source.
inline const std::string PIPE_REFUSED = "Pipe sources are not implemented on Windows\r\n";
// A pipe source's command that cannot be started; `ecode` as printed, such
// as "0x2".
inline std::string cannot_start_line(const std::string& ecode) {
    return "CreateProcess() failed ecode " + ecode + "\r\n";
}
// A pipe source's command that exited with a status other than 0, or was
// killed: the status the sender ends with is the ecode, 128 plus the signal
// for a kill.
inline std::string command_exited_line(unsigned status) {
    std::ostringstream line;
    line << "Transfer incomplete: command exited with status " << status << ", ecode 0x" << std::hex << status
         << "\r\n";
    return line.str();
}
inline std::string command_killed_line(unsigned signal) {
    std::ostringstream line;
    line << "Transfer incomplete: command killed by signal " << signal << ", ecode 0x" << std::hex << 128 + signal
         << "\r\n";
    return line.str();
}
// A socket call's failure, `ecode` as printed, such as "0x68".
inline std::string recv_failed(const std::string& ecode) { return "recv() " + ecode + "\r\n"; }
// A server that could not take the connection it waited for.
inline std::string accept_failed(const std::string& ecode) { return "accept() " + ecode + "\r\n"; }
inline std::string transmit_failed(const std::string& ecode) { return "TransmitFile() " + ecode + "\r\n"; }
// Keep-alive refused on the data socket: the option on both builds, and the
// times of its probes, which Windows sets with an ioctl.
inline std::string keep_alive_failed(const std::string& ecode) {
    return "SO_KEEPALIVE setsockopt() failed " + ecode + "\r\n";
}
inline std::string keep_alive_times_failed(const std::string& ecode) {
    return "SIO_KEEPALIVE_VALS WSAIoctl() failed " + ecode + "\r\n";
}
// Ending the stream after the last byte failed.
inline std::string shutdown_failed(const std::string& ecode) { return "shutdown() " + ecode + "\r\n"; }

// Everything a sender prints that sends all `n` bytes on a connection it got
// at the first call.
inline std::string sent_in_full(std::uint64_t n) { return CONNECTED + sent_line(n); }

// What a receiver prints when the whole body arrives from a sender that
// announced its size, the one thing the tool as sender does. A length of 0 in
// the header stands for an unknown size.
inline std::string received_in_full(std::uint64_t n) {
    return n == 0 ? CONNECTED + UNKNOWN_SIZE + eof_line(0) : CONNECTED + expecting_line(n) + completed_line(n);
}

}  // namespace test::printed
