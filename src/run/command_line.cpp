#include "run/command_line.h"

#include <cstring>

#include "common/transfer_state.h"
#include "transfer/source.h"

namespace {

constexpr char USAGE_TEXT[] =
    "USAGE:\r\n"
    "\tkalmirod AC IPV4_PEER_ADDRESS PORT {FILE|-} [cmd [args [...]]]\r\n"
    "\r\n"
    "\tAC\r\n"
    "\t\tA = tcp socket \"s\"erver or \"c\"lient\r\n"
    "\t\tC = \"s\"end or \"r\"ecieve\r\n"
    "\r\n"
    "\tIf - is given as a file name, it will execute cmd and read it as a pipe IT WILL NOT READ FROM STDIN "
    "LIKE MANY OTHER PROGRAMS RUN WITH \"-\"!\r\n";
static_assert(sizeof USAGE_TEXT - 1 == 289);

[[noreturn]] void fail_with_usage_text() {
    write_console(USAGE_TEXT);
    fail_usage();
}

void parse_mode(const char* mode) {
    if (std::strlen(mode) != 2) fail_with_usage_text();
    if (mode[0] == 's') transfer_state.mode_flags |= MODE_SERVER;
    else if (mode[0] != 'c') fail_with_usage_text();
    if (mode[1] == 's') transfer_state.mode_flags |= MODE_SEND;
    else if (mode[1] != 'r') fail_with_usage_text();
}

void parse_peer_address(const char* text) {
    if (!parse_ipv4_address_strict(text, &transfer_state.peer_address)) {
        write_console("Failed to parse ipv4 address\r\n");
        fail_usage();
    }
}

void parse_port(const char* text) {
    const char* end = nullptr;
    std::uint32_t value = convert_unsigned_32(text, &end);
    if (*end != '\0' || value > 0xFFFF) {
        write_console("bad port number!\r\n");
        fail_usage();
    }
    transfer_state.port = static_cast<std::uint16_t>(value);
}

}  // namespace

void parse_command_line(int argc, char** argv) {
    if (argc <= 4) fail_with_usage_text();
    parse_mode(argv[1]);
    parse_peer_address(argv[2]);
    parse_port(argv[3]);
    transfer_state.file_argument = argv[4];
    transfer_state.command = argv + 5;
    if (is_pipe_source() && argc == 5 && can_send_command_output()) fail_with_usage_text();
    if (!is_sending() && argc != 5) {
        write_console("you have given too many arguments!");
        fail_usage();
    }
}
