/*
 * Turns the command line into the run's settings in transfer_state, or ends the run. A lone help
 * or version option is answered first, then the argument count, mode, address and port are checked
 * in that order, and FILE and the command after it are stored last as pointers into argv. A check
 * that fails writes its console message, explains the failure in words and leaves through
 * fail_usage, so the checks after it can rely on what came before. The last two checks need the
 * mode flags, FILE and the command already in place.
 */
#include "run/command_line.h"

#include <cstring>

#include "common/transfer_state.h"
#include "transfer/destination_command.h"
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
// The length leaves out the terminating null. An edit that changes the text's length stops the
// build until this number is changed with it.
static_assert(sizeof USAGE_TEXT - 1 == 289);

// The one version of the project, from its build.
constexpr char VERSION_TEXT[] = "kalmirod " KALMIROD_VERSION "\r\n";

constexpr char GIVE_ALL[] = "give AC, IPV4_PEER_ADDRESS, PORT and FILE (kalmirod --help shows them)";

// Asked for by a person, so it is not an error: the text and status 0.
[[noreturn]] void answer_with(const char* text, std::uint32_t count) {
    write_console(text, count);
    exit_process(0);
}

// -h, --help, -V and --version count only alone; anything else with a dash
// there is a mistake.
void answer_an_option(int argc, char** argv) {
    // With more arguments the option is not answered: the count check or parse_mode then rejects
    // the line.
    if (argc != 2) return;
    const char* option = argv[1];
    if (std::strcmp(option, "-h") == 0 || std::strcmp(option, "--help") == 0)
        answer_with(USAGE_TEXT, sizeof USAGE_TEXT - 1);
    if (std::strcmp(option, "-V") == 0 || std::strcmp(option, "--version") == 0)
        answer_with(VERSION_TEXT, sizeof VERSION_TEXT - 1);
}

[[noreturn]] void fail_with_too_few(int argc, char** argv) {
    // Indexed by the arguments that were given: argc 1 picks the first entry and argc 4 the last,
    // so a caller must not come here with argc above 4. An argc of 0 also picks the first.
    const char* const missing[] = {"no arguments", "IPV4_PEER_ADDRESS, PORT and FILE are missing",
                                   "PORT and FILE are missing", "FILE is missing"};
    write_console(USAGE_TEXT);
    if (argc == 2 && argv[1][0] == '-')
        explain_failure_in_words("%s: no such option (-h or --help, -V or --version, each alone)", argv[1]);
    else explain_failure_in_words("%s: %s", missing[argc < 1 ? 0 : argc - 1], GIVE_ALL);
    fail_usage();
}

// Sets flags only once both letters are good. Client and receive are the clear bits, so "cs" sets
// MODE_SEND alone, "sr" sets MODE_SERVER alone and "cr" sets neither; this relies on mode_flags
// being zero at start-up.
void parse_mode(const char* mode) {
    const char* wrong = nullptr;
    // The length comes first, so that the tests after it find both letters there.
    if (std::strlen(mode) != 2) wrong = "it must be two letters";
    else if (mode[0] != 's' && mode[0] != 'c') wrong = "its first letter must be s or c";
    else if (mode[1] != 's' && mode[1] != 'r') wrong = "its second letter must be s or r";
    if (wrong == nullptr) {
        if (mode[0] == 's') transfer_state.mode_flags |= MODE_SERVER;
        if (mode[1] == 's') transfer_state.mode_flags |= MODE_SEND;
        return;
    }
    write_console(USAGE_TEXT);
    explain_failure_in_words(
        "AC \"%s\": %s: s(erver) or c(lient), then s(end) or r(eceive), in lower case, such as cs or sr", mode, wrong);
    fail_usage();
}

// Plain range tests, so the answer depends on no locale and a negative char is simply no match.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A host name starts with a letter and holds letters, digits, dots and
// dashes; the address parser takes no names.
bool looks_like_host_name(const char* text) {
    if (!is_letter(text[0])) return false;
    for (const char* c = text; *c != '\0'; ++c)
        if (!is_letter(*c) && !is_digit(*c) && *c != '.' && *c != '-') return false;
    return true;
}

// A part such as 010, which other tools read as octal 8.
bool has_leading_zero(const char* text) {
    for (const char* c = text; *c != '\0'; ++c)
        if (*c == '0' && is_digit(c[1]) && (c == text || c[-1] == '.')) return true;
    return false;
}

// The tests for a host name and a leading zero run only after the parser has refused the text, and
// choose the explanation, not the outcome.
void parse_peer_address(const char* text) {
    if (parse_ipv4_address_strict(text, &transfer_state.peer_address)) return;
    write_console("Failed to parse ipv4 address\r\n");
    if (looks_like_host_name(text))
        explain_failure_in_words(
            "IPV4_PEER_ADDRESS \"%s\": a host name, not an address (give its IPv4 address, which `getent ahostsv4 %s` "
            "prints)",
            text, text);
    else if (has_leading_zero(text))
        explain_failure_in_words(
            "IPV4_PEER_ADDRESS \"%s\": a part has a leading zero (give each part in decimal without one)", text);
    else
        explain_failure_in_words(
            "IPV4_PEER_ADDRESS \"%s\": not an IPv4 address (give four numbers from 0 to 255 joined by dots, such as "
            "192.0.2.10)",
            text);
    fail_usage();
}

// The digits of an octal port read in decimal, or -1 when the text is not
// a 0 and octal digits alone; these are what a person meant, mostly.
long decimal_reading_of_octal(const char* text) {
    // A single 0 and the 0x of a hexadecimal number end here, since no digit follows the 0.
    if (text[0] != '0' || !is_digit(text[1])) return -1;
    long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        // The bound is tested before the multiplication, so value stays at or below 655359 and
        // fits a 32-bit long. The digits 8 and 9 pass: 089 gives 89.
        if (!is_digit(*c) || value > 65535) return -1;
        value = value * 10 + (*c - '0');
    }
    return value;
}

// Where end is at the terminator, the whole text was read and the caller's range test failed, so
// those cases speak of the last port; elsewhere the conversion stopped early.
[[noreturn]] void fail_with_bad_port(const char* text, const char* end, std::uint32_t value) {
    write_console("bad port number!\r\n");
    long decimal = decimal_reading_of_octal(text);
    if (decimal >= 0 && *end != '\0')
        explain_failure_in_words(
            "PORT \"%s\": not a number in any base the port accepts: a leading 0 makes it octal, which has no 8 or 9 "
            "(give %ld)",
            text, decimal);
    else if (*end == '\0' && std::strchr(text, '-') != nullptr)
        explain_failure_in_words("PORT \"%s\": reads as %lu, past the last port, 65535 (no port is negative)", text,
                                 static_cast<unsigned long>(value));
    else if (*end == '\0') explain_failure_in_words("PORT \"%s\": past the last port, 65535", text);
    else
        explain_failure_in_words(
            "PORT \"%s\": not a number (give one from 0 to 65535: decimal, octal after a 0, or hexadecimal after 0x)",
            text);
    fail_usage();
}

void parse_port(const char* text) {
    const char* end = nullptr;
    std::uint32_t value = convert_unsigned_32(text, &end);
    // The range is tested before the cast to 16 bits, which would turn 65536 into 0.
    if (*end != '\0' || value > 0xFFFF) fail_with_bad_port(text, end, value);
    transfer_state.port = static_cast<std::uint16_t>(value);
    long decimal = decimal_reading_of_octal(text);
    // The run goes on with the octal reading, and the note appears only where the two differ: 010
    // is port 8 but reads as 10 in decimal, while 007 is 7 both ways.
    if (decimal >= 0 && decimal != static_cast<long>(value))
        note_on_terminal("PORT \"%s\" reads as octal: port %u (give %ld for port %ld)", text, transfer_state.port,
                         decimal, decimal);
}

// A sender given more than its FILE would send the first file and pass for
// having sent them all.
[[noreturn]] void fail_with_too_many(char** extra) {
    // The advice depends on the direction and on what the platform can do, so a pipe is suggested
    // only where one works. The caller makes sure that extra[0] exists.
    write_console("you have given too many arguments!");
    if (!is_sending() && can_receive_into_command())
        explain_failure_in_words(
            "too many arguments: a receiver takes nothing after FILE, and \"%s\" follows it (to receive into a "
            "command, give - and the command: - tar -xf -)",
            extra[0]);
    else if (!is_sending())
        explain_failure_in_words("too many arguments: a receiver takes nothing after FILE, and \"%s\" follows it",
                                 extra[0]);
    else if (can_send_command_output())
        explain_failure_in_words(
            "too many arguments: a run sends one FILE, and \"%s\" follows it (to send several files or a directory, "
            "send their archive: - tar -cf - FILE...)",
            extra[0]);
    else
        explain_failure_in_words(
            "too many arguments: a run sends one FILE, and \"%s\" follows it (send one file a run, or an archive of "
            "them)",
            extra[0]);
    fail_usage();
}

}  // namespace

void parse_command_line(int argc, char** argv) {
    answer_an_option(argc, argv);
    // Past this line argv[1] to argv[4] are there to read.
    if (argc <= 4) fail_with_too_few(argc, argv);
    parse_mode(argv[1]);
    parse_peer_address(argv[2]);
    parse_port(argv[3]);
    transfer_state.file_argument = argv[4];
    // With argc 5 this points at the null that ends argv, which is how is_receiving_into_command
    // sees that no command was given. Nothing is copied, so argv must last as long as the run.
    transfer_state.command = argv + 5;
    // Where the platform cannot send a command's output, this is passed over and main refuses the
    // pipe source itself.
    if (is_pipe_source() && argc == 5 && can_send_command_output()) {
        write_console(USAGE_TEXT);
        explain_failure_in_words(
            "-: no command after it (give the command whose output to send, such as - tar -cf "
            "- DIR)");
        fail_usage();
    }
    // Here argc is 5 or more, so anything other than 5 means arguments after FILE; only a pipe
    // source or a receiving command has a use for them.
    if (argc != 5 && !is_pipe_source() && !is_receiving_into_command()) fail_with_too_many(argv + 5);
}
