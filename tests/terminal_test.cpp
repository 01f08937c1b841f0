// The lines in words for a person at a terminal, black box: with standard
// error on a pseudo-terminal each failure is followed there by what failed,
// on what, the system's reason and, where the cause is plain, a hint; a
// server says whom it waits for and whom it turns away, a client whom it
// calls. Standard output stays byte for byte what it is without a terminal,
// and without one nothing at all reaches standard error.
#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "builds.h"
#include "files.h"
#include "messages.h"
#include "peer.h"
#include "proc.h"
#include "process.h"
#include "session.h"
#include "terminal.h"

namespace {

using namespace std::chrono_literals;
using namespace test::printed;
using test::Side;

constexpr std::uint64_t MIB = 1 << 20;

// Every "{port}" replaced with the port of the run.
std::string with_port(std::string text, std::uint16_t port) {
    // The search goes on from the start of the number just put in. Digits cannot form the mark
    // again, so the loop ends, and a text without the mark comes back as it was.
    const std::string mark = "{port}";
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
        text.replace(at, mark.size(), std::to_string(port));
    return text;
}

// What a run left behind, with the port it used. The port is known only once the run is set up, so
// the rows write "{port}" and the test fills it in from here.
struct Said {
    test::Outcome outcome;
    std::uint16_t port = 0;
};

// The tool, as a receiving client, against a test sender that sends `bytes`
// and then closes or, with `cut`, resets once `kept` body bytes are written.
Said receive_from_test_sender(const test::ScratchDir& dir, const std::string& bytes, bool cut = false,
                              std::uint64_t kept = 0) {
    // The listener exists before the tool starts, so the tool's connect() finds it even if
    // accept_tcp is reached later. Port 0 lets the system pick a free port, which is then read
    // back for the command line and for the expected words.
    test::Socket listener = test::listen_tcp("127.0.0.1", 0);
    Said said;
    said.port = test::local_port(listener);
    test::Running tool = test::start(test::linux_tool(), {"cr", "127.0.0.1", std::to_string(said.port), "copy"},
                                     dir.path, test::Output::CAPTURED, test::Errors::TERMINAL);
    test::Socket peer = test::accept_tcp(listener);
    // A gtest ASSERT_ macro returns from the function without a value, which a function that
    // returns a Said cannot do, so a failure here is recorded and the run goes on.
    EXPECT_TRUE(peer.valid());
    // The result is not looked at: in some rows the tool gives up on its own, and the connection
    // may be gone before the last byte is taken.
    test::send_all(peer, bytes);
    if (cut) {
        // The wait has to come before the reset. A reset can throw away bytes that the receiver's
        // system holds but the tool has not read, and the file would then keep fewer bytes than
        // the row's note names.
        EXPECT_TRUE(test::wait_for_body(tool.pid, dir.file("copy"), static_cast<std::int64_t>(kept),
                                        static_cast<std::int64_t>(kept) + 1));
        test::reset(peer);
    } else {
        // Replacing the socket ends the connection in the ordinary way, so the tool meets the end
        // of the stream and not a reset. It must happen before finish() below, or the tool could
        // still be waiting for bytes while the test waits for the tool.
        peer = test::Socket();
    }
    said.outcome = test::finish(tool);
    return said;
}

// Runs the tool with no peer made here. `port` does not reach the tool: it is only carried into
// the result for with_port, so the caller must put the same number into `arguments`.
Said run_alone(const test::ScratchDir& dir, const std::vector<std::string>& arguments, std::uint16_t port) {
    Said said;
    said.port = port;
    test::Running tool =
        test::start(test::linux_tool(), arguments, dir.path, test::Output::CAPTURED, test::Errors::TERMINAL);
    said.outcome = test::finish(tool);
    return said;
}

// One failure and all that it must leave behind. `act` is a plain function pointer, so a row's
// lambda can capture nothing: it sets up its scene in `dir`, keeps its sockets alive while the
// tool runs, and returns the outcome with the port. `output` and `notes` are compared whole, so an
// additional line fails the row.
struct FailureRow {
    std::string what;
    Said (*act)(const test::ScratchDir& dir);
    std::string output;  // "{port}" stands for the run's port
    int status;
    std::vector<std::string> notes;
};

// The first note of each client that gets as far as calling its peer. It is defined ahead of the
// rows because objects at namespace scope in one file are initialised in order, and the rows copy
// it.
const std::string CONNECTING_NOTE = "kalmirod: connecting to 127.0.0.1 port {port}";

// In these rows the exit status is the number that the message prints in hexadecimal: 0x6f is 111,
// 0x62 is 98, 0x1c is 28. A new row has to keep the two in step. The row with standard output
// closed has no message to read it from, so there the note and the status carry the whole check.
const std::vector<FailureRow> failure_rows = {
    {"a closed standard output",
     [](const test::ScratchDir& dir) {
         // The shell closes descriptor 1 and then becomes the tool through exec, so the tool
         // starts without a standard output. The first argument after the script is the script's
         // $0, which is how the tool's path gets in without being quoted into the text.
         test::Running tool = test::start_command(
             {"sh", "-c", "exec 1>&-; exec \"$0\" cs 127.0.0.1 9 /dev/null", test::linux_tool().path}, dir.path,
             test::Output::CAPTURED, test::Errors::TERMINAL);
         return Said{test::finish(tool), 9};
     },
     "",
     9,
     {"kalmirod: cannot use standard output: Bad file descriptor"}},
    {"a missing source",
     [](const test::ScratchDir& dir) {
         // No connecting note is expected in this row: the tool reports the missing source before
         // it says that it calls anybody, so it does not matter what is behind the port.
         std::uint16_t port = test::free_port();
         return run_alone(dir, {"cs", "127.0.0.1", std::to_string(port), "missing"}, port);
     },
     "CreateFile() failed ecode 0x2\r\n",
     2,
     {"kalmirod: missing: cannot open the file to send: No such file or directory"}},
    {"a peer that is not listening",
     [](const test::ScratchDir& dir) {
         // The socket stays in scope until run_alone has returned, so the port remains taken by
         // it, and refusing, for as long as the tool runs.
         test::Socket refusing = test::refusing_port();
         std::uint16_t port = test::local_port(refusing);
         return run_alone(dir, {"cr", "127.0.0.1", std::to_string(port), "copy"}, port);
     },
     CONNECTING + "connect() 0x6f\r\n",
     111,
     {CONNECTING_NOTE,
      "kalmirod: 127.0.0.1 port {port}: cannot connect: Connection refused (the other end is not listening yet)"}},
    {"a port somebody listens on",
     [](const test::ScratchDir& dir) {
         // The occupant must outlive the run: were it closed earlier, the tool could bind the port
         // and would then wait for a peer that never comes. The waiting note still appears, since
         // the tool writes it before the bind() that fails.
         test::Socket occupant = test::listen_tcp("127.0.0.1", 0);
         std::uint16_t port = test::local_port(occupant);
         return run_alone(dir, {"sr", "127.0.0.1", std::to_string(port), "copy"}, port);
     },
     CONNECTING + "bind() 0x62\r\n",
     98,
     {"kalmirod: waiting on port {port} for 127.0.0.1",
      "kalmirod: port {port}: cannot listen on it: Address already in use"}},
    {"a destination that exists",
     [](const test::ScratchDir& dir) {
         // The tool reads the length before it tries to create the file, so the sender has to
         // deliver a header even though the destination is refused. That is why the expected
         // output has the "Expecting" line ahead of the failure.
         test::write_bytes(dir.file("copy"), "keep");
         return receive_from_test_sender(dir, test::header(3) + "abc");
     },
     CONNECTED + expecting_line(3) + "CreateFile() failed ecode 0x11\r\n",
     17,
     {CONNECTING_NOTE, "kalmirod: copy: cannot create: File exists (remove it or give another name)"}},
    {"a length the volume cannot hold",
     [](const test::ScratchDir& dir) { return receive_from_test_sender(dir, test::header(std::uint64_t{1} << 50)); },
     CONNECTED + expecting_line(std::uint64_t{1} << 50) + "SetEndOfFile() failed ecode 0x1c\r\n",
     28,
     {CONNECTING_NOTE, "kalmirod: copy: cannot reserve the announced length: No space left on device"}},
    {"a stream that ends inside its length",
     [](const test::ScratchDir& dir) { return receive_from_test_sender(dir, test::header(3).substr(0, 3)); },
     CONNECTED + "recv() 0x3d\r\n",
     61,
     {CONNECTING_NOTE,
      "kalmirod: 127.0.0.1 port {port}: the stream ended inside its 8-byte length: No data available"}},
    {"a sender that closes early",
     [](const test::ScratchDir& dir) {
         // The header announces 8 MiB and 1 MiB follows, which gives the 1048576 of 8388608 bytes
         // in the note. The close is an ordinary one, so the tool reports an early end and its
         // status is 61, not the 104 of the reset below.
         return receive_from_test_sender(dir, test::header(8 * MIB) + test::random_bytes(MIB, 41));
     },
     CONNECTED + expecting_line(8 * MIB) + eof_line(MIB) + incomplete_line("0x3d"),
     61,
     {CONNECTING_NOTE,
      "kalmirod: copy: the sender closed early: No data available (the file keeps the first 1048576 of 8388608 "
      "bytes)"}},
    {"a connection reset mid-body",
     [](const test::ScratchDir& dir) {
         // `kept` equals the size of the body sent, so the reset waits until every byte that was
         // sent is in the file. A larger `kept` could never be reached, and a smaller one would
         // leave the count in the note to chance.
         return receive_from_test_sender(dir, test::header(8 * MIB) + test::random_bytes(MIB, 42), true, MIB);
     },
     CONNECTED + expecting_line(8 * MIB) + "recv() 0x68\r\n",
     104,
     {CONNECTING_NOTE,
      "kalmirod: 127.0.0.1 port {port}: receiving failed: Connection reset by peer (the file keeps the first "
      "1048576 of 8388608 bytes)"}},
};

// gtest prints a row by its words.
void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.what; }

class FailureOnATerminal : public testing::TestWithParam<FailureRow> {};

// The scratch space is tmpfs, where a reservation of a PiB fails at once
// with ENOSPC, whatever volume the other tests use.
TEST_P(FailureOnATerminal, IsSaidInWordsAfterItsMessage) {
    // The row's function runs the whole scene first; the checks then compare its output, status
    // and notes with the row's texts, each with the run's own port filled in.
    const FailureRow& row = GetParam();
    test::ScratchDir dir("/dev/shm");
    Said said = row.act(dir);
    EXPECT_EQ(said.outcome.output, with_port(row.output, said.port));
    EXPECT_EQ(said.outcome.status, row.status);
    std::vector<std::string> expected;
    for (const std::string& note : row.notes) expected.push_back(with_port(note, said.port));
    // The raw bytes are printed on a failure, with control characters made visible, because
    // notes_in has already dropped the escapes, the redrawn text and the lines without the prefix.
    EXPECT_EQ(test::notes_in(said.outcome.errors), expected) << testing::PrintToString(said.outcome.errors);
    // Status 17 belongs to the one row that puts a file in the way beforehand, and the refusal
    // must have left its content alone. In the other rows there is no earlier content to compare.
    if (row.status == 17) {
        EXPECT_EQ(test::read_bytes(dir.file("copy")), "keep");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FailureOnATerminal, testing::ValuesIn(failure_rows), test::row_name<FailureRow>);

// A receiver that refuses the destination drops the connection while the
// sender is still sending: the sender is told to look at the receiver.
class RefusedOnATerminal : public testing::TestWithParam<Side> {};

TEST_P(RefusedOnATerminal, ASenderWhoseReceiverRefusedTheFileIsToldToLookThere) {
    const Side listener = GetParam();
    test::ScratchDir dir;
    test::ScratchDir elsewhere;
    // The body must be far larger than what the sockets on both sides can buffer. A small file
    // could be handed to the system whole before the receiver gives up, and the sender would then
    // see no failure to report.
    test::write_bytes(dir.file("source"), test::random_bytes(64 * MIB, 43));
    // Both ends are given the name "source", each in its own directory, so this file is what
    // stands in the receiver's way.
    test::write_bytes(elsewhere.file("source"), "keep");
    std::uint16_t port = test::free_port();
    test::Pair pair = test::start_pair(
        listener, {test::linux_tool(), "source", dir.path, test::Output::CAPTURED, test::Errors::TERMINAL},
        {test::linux_tool(), "source", elsewhere.path, test::Output::CAPTURED, test::Errors::TERMINAL}, port);
    // Nothing below means much if the listening side never came up, so the test stops here in that
    // case.
    ASSERT_TRUE(pair.listening);
    test::Outcome sent = test::finish(pair.sender);
    test::Outcome got = test::finish(pair.receiver);

    const std::string peer = "kalmirod: 127.0.0.1 port " + std::to_string(port);
    const std::string waiting = "kalmirod: waiting on port " + std::to_string(port) + " for 127.0.0.1";
    const std::string calling = "kalmirod: connecting to 127.0.0.1 port " + std::to_string(port);
    EXPECT_EQ(got.output, CONNECTED + expecting_line(64 * MIB) + "CreateFile() failed ecode 0x11\r\n");
    EXPECT_EQ(got.status, 17);
    // The first note depends on the role on the network and not on the direction of the file: the
    // side that listens says it is waiting, the other that it is connecting. Here that is the
    // receiver's, and further down the sender's is chosen the opposite way.
    EXPECT_EQ(test::notes_in(got.errors),
              (std::vector<std::string>{listener == Side::RECEIVER ? waiting : calling,
                                        "kalmirod: source: cannot create: File exists (remove it or give "
                                        "another name)"}));

    // 0x20 is 32, a broken pipe, and 0x68 is 104, a reset connection. Which of them the sender
    // meets depends on how the receiver's closing falls between its sends, so both are accepted
    // here and in the note below.
    static const std::regex failed("Connecting socket\\.\\.\\. done!\r\n\r\nTransmitFile\\(\\) 0x(20|68)\r\n");
    EXPECT_TRUE(std::regex_match(sent.output, failed)) << testing::PrintToString(sent.output);
    std::vector<std::string> notes = test::notes_in(sent.errors);
    // The size is asserted, not just expected, because the lines below index both elements.
    ASSERT_EQ(notes.size(), 2u) << testing::PrintToString(sent.errors);
    EXPECT_EQ(notes[0], listener == Side::SENDER ? waiting : calling);
    const std::regex told(peer +
                          ": sending failed: (Broken pipe|Connection reset by peer) "
                          "\\(the receiver stopped or refused the file: see its terminal\\)");
    EXPECT_TRUE(std::regex_match(notes[1], told)) << notes[1];
    EXPECT_EQ(test::read_bytes(elsewhere.file("source")), "keep");
}

KALMIROD_WITH_EITHER_LISTENER(RefusedOnATerminal);

// The sender's file ends before its announced length: the sender says so
// and resets, the receiver says how much it keeps.
TEST(OnATerminal, ASourceThatShrinksIsSaidToHaveShrunk) {
    // The source is announced as 64 MiB and cut to 32 MiB on the way, so the sender runs out of
    // file well before its announced length.
    constexpr std::uint64_t size = 64 * MIB, cut = size / 2;
    test::ScratchDir dir;
    test::write_bytes(dir.file("source"), test::random_bytes(size, 44));
    test::ShrunkTransfer transfer =
        test::send_while_shrinking(test::linux_tool(), dir.path, cut, test::Errors::TERMINAL);
    // The staging has steps of its own that can fail; the name of such a step is shown here before
    // the outcomes are judged.
    ASSERT_EQ(transfer.failed_step, "");
    // The two ends fail for different reasons: the sender with 61, no data available, as its file
    // has run out, and the receiver with 104, since the sender resets the connection. An ordinary
    // close would have given the receiver 61 as well.
    EXPECT_EQ(transfer.sender.status, 61);
    EXPECT_EQ(transfer.receiver.status, 104);
    std::vector<std::string> sender = test::notes_in(transfer.sender.errors);
    std::vector<std::string> receiver = test::notes_in(transfer.receiver.errors);
    ASSERT_EQ(sender.size(), 2u) << testing::PrintToString(transfer.sender.errors);
    ASSERT_EQ(receiver.size(), 2u) << testing::PrintToString(transfer.receiver.errors);
    // The first note of each side is about waiting or connecting, so the failure is the second.
    EXPECT_EQ(sender[1],
              "kalmirod: source: sending failed: No data available (the file got shorter while it was sent)");
    // How much the receiver had written when the reset came varies from run to run, so the count
    // is left open. The total is fixed: 64 times 1048576 is 67108864.
    const std::regex kept(
        "kalmirod: 127\\.0\\.0\\.1 port [0-9]+: receiving failed: Connection reset by peer "
        "\\(the file keeps the first [0-9]+ of 67108864 bytes\\)");
    EXPECT_TRUE(std::regex_match(receiver[1], kept)) << receiver[1];
}

// Only the address is said: a caller's source port tells a person nothing.
// A server on port 0 names the port the system gave it.
TEST(OnATerminal, AServerSaysWhomItWaitsForAndWhomItTurnsAway) {
    test::ScratchDir dir;
    std::uint16_t port = test::free_port();
    test::Running tool = test::start(test::linux_tool(), {"sr", "127.0.0.1", std::to_string(port), "copy"}, dir.path,
                                     test::Output::CAPTURED, test::Errors::TERMINAL);
    // Connecting before the tool listens would be refused, so the test waits for the listener
    // first.
    ASSERT_TRUE(test::wait_for_listener(tool.pid, port));
    test::Socket stranger = test::connect_tcp("127.0.0.1", port, "127.0.0.2");
    ASSERT_TRUE(stranger.valid());
    // Seeing the stranger's connection end before the real peer calls fixes the order of events,
    // and with it the order of the lines compared below.
    EXPECT_TRUE(test::sees_end_of_stream(stranger));
    test::Socket peer = test::connect_tcp("127.0.0.1", port, "127.0.0.1");
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(test::send_all(peer, test::header(3) + "abc"));
    test::Outcome outcome = test::finish(tool);
    // The turning away falls in the middle of the "Connecting socket..." line: the server goes on
    // waiting after it, and "done!" comes when the right peer has called.
    EXPECT_EQ(outcome.output, CONNECTING + NON_PEER + DONE + expecting_line(3) + completed_line(3));
    EXPECT_EQ(outcome.status, 0);
    // The accepted peer adds no note; the waiting line and the one refusal are all that may
    // appear.
    EXPECT_EQ(test::notes_in(outcome.errors),
              (std::vector<std::string>{"kalmirod: waiting on port " + std::to_string(port) + " for 127.0.0.1",
                                        "kalmirod: turned away 127.0.0.2 (not the peer 127.0.0.1)"}));

    test::Running any_port = test::start(test::linux_tool(), {"sr", "127.0.0.3", "0", "copy"}, dir.path,
                                         test::Output::CAPTURED, test::Errors::TERMINAL);
    // The text waited for includes the CR LF, so the port number ahead of it has arrived in full
    // before it is parsed.
    EXPECT_TRUE(test::wait_for_errors(any_port, " for 127.0.0.3\r\n"));
    std::smatch said;
    // The match results keep iterators into the string that was searched, and `said` is still read
    // after finish(). Searching a copy keeps them valid while the tool's own buffer goes on being
    // filled.
    const std::string picked_note = any_port.errors;
    ASSERT_TRUE(
        std::regex_search(picked_note, said, std::regex("kalmirod: waiting on port ([0-9]+) for 127\\.0\\.0\\.3")))
        << testing::PrintToString(picked_note);
    // The port in the note must be the one the process really listens on, not just a number that
    // looks like one.
    EXPECT_TRUE(test::wait_for_listener(any_port.pid, static_cast<std::uint16_t>(std::stoi(said[1]))));
    // Nobody calls this server, so it would wait on; the signal ends it. Its status is not
    // compared, and the check below makes sure that the signal adds no note.
    kill(any_port.pid, SIGTERM);
    test::Outcome waited = test::finish(any_port);
    EXPECT_EQ(test::notes_in(waited.errors),
              std::vector<std::string>{"kalmirod: waiting on port " + said[1].str() + " for 127.0.0.3"});
}

// The same failures off a terminal, on a pipe and in a file: standard error
// gets the line in words alone, none of the notes a terminal gets, and
// standard output stays what it is, on both builds.
struct OffTerminalRow {
    const char* what;
    // The AC argument, handed to the tool as it stands.
    std::string mode;
    bool taken_port;  // a port somebody listens on, or one nobody does
    std::string file;
    std::string said;  // how the one line on standard error starts
};

void PrintTo(const OffTerminalRow& row, std::ostream* out) { *out << row.what; }

// Each `said` stops where the system's own reason would begin, or, for the pipe source, where the
// builds go on in different words. That lets one row serve both builds. The reason itself is
// covered by the pattern for the whole line in the test.
const OffTerminalRow off_terminal_rows[] = {
    {"a missing source", "cs", false, "missing", "kalmirod: missing: cannot open the file to send: "},
    {"a pipe source", "cs", false, "-", "kalmirod: -: "},
    {"a peer that is not listening", "cr", false, "copy", "kalmirod: 127.0.0.1 port {port}: cannot connect: "},
    {"a port somebody listens on", "sr", true, "copy", "kalmirod: port {port}: cannot listen on it: "},
};

class OffATerminal : public testing::TestWithParam<std::tuple<test::Tool, OffTerminalRow>> {};

TEST_P(OffATerminal, AFailureWritesItsLineInWordsToStandardErrorAlone) {
    const auto& [tool, row] = GetParam();
    KALMIROD_REQUIRE_TOOL(tool);
    // Every row runs twice, each time in a fresh directory and with a fresh port, so nothing left
    // by the pipe run can affect the file run.
    for (bool to_file : {false, true}) {
        SCOPED_TRACE(to_file ? "standard error is a file" : "standard error is a pipe");
        test::ScratchDir dir;
        // No row gets as far as writing its destination, so this content must still be there at
        // the end. It also means that a receiver that went too far would show up as a changed
        // file.
        test::write_bytes(dir.file("copy"), "keep");
        // Either way the socket holds the port until the end of this pass: a listening one makes
        // the tool's bind() fail, the other makes its connect() fail. Rows that stop at their
        // source do not depend on it.
        test::Socket occupant = row.taken_port ? test::listen_tcp("127.0.0.1", 0) : test::refusing_port();
        ASSERT_TRUE(occupant.valid());
        const std::uint16_t port = test::local_port(occupant);
        // The last "sh" becomes the script's $0, so "$@" is exactly the command appended below.
        // The redirection names errors.txt relative to the working directory, which is the scratch
        // directory, and exec leaves the tool in the shell's place, so its exit status is the one
        // seen.
        std::vector<std::string> argv = {"sh", "-c", to_file ? "exec \"$@\" 2>errors.txt" : "exec \"$@\"", "sh"};
        argv.insert(argv.end(), tool.launcher.begin(), tool.launcher.end());
        argv.insert(argv.end(), {tool.path, row.mode, "127.0.0.1", std::to_string(port), row.file});
        test::Running running = test::start_command(argv, dir.path, test::Output::CAPTURED, test::Errors::CAPTURED);
        test::Outcome outcome = test::finish(running, 60s);
        const std::string errors = to_file ? test::read_bytes(dir.file("errors.txt")) : outcome.errors;
        // The builds end with different codes for the same failure, so it is only required that
        // the status is a failure and that the console message is still there.
        EXPECT_NE(outcome.status, 0);
        EXPECT_NE(outcome.output, "");
        EXPECT_EQ(outcome.output.find("kalmirod: "), std::string::npos) << testing::PrintToString(outcome.output);
        const std::string start = with_port(row.said, port);
        EXPECT_EQ(errors.compare(0, start.size(), start), 0) << testing::PrintToString(errors);
        // The pattern must match the whole stream: one line, one CR LF at its end and no CR
        // inside. A connecting or waiting note, or a redrawn progress line, would break it.
        // notes_in is not used here, as it would hide such additional text.
        EXPECT_TRUE(std::regex_match(errors, std::regex("kalmirod: [^\r\n]+\r\n"))) << testing::PrintToString(errors);
        if (to_file) {
            // With the redirection in place the pipe must stay empty, or some of the words went
            // round descriptor 2.
            EXPECT_EQ(outcome.errors, "");
        }
        EXPECT_EQ(test::read_bytes(dir.file("copy")), "keep");
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, OffATerminal,
                         testing::Combine(testing::ValuesIn(test::builds()), testing::ValuesIn(off_terminal_rows)),
                         test::build_and_row_name<OffTerminalRow>);

// A receiver started with standard error closed: the socket it opens first
// takes descriptor 2, and the words of its failure must not go to the peer
// through it.
TEST(ClosedStandardError, NoWordsReachTheSocketThatTookItsPlace) {
    test::ScratchDir dir;
    test::write_bytes(dir.file("copy"), "keep");
    test::Socket listener = test::listen_tcp("127.0.0.1", 0);
    const std::string port = std::to_string(test::local_port(listener));
    // The script closes descriptor 2 before exec, and a new descriptor gets the lowest free
    // number, which is how the socket comes to be 2. The path of the tool arrives as $0 and the
    // port as $1.
    test::Running tool = test::start_command(
        {"sh", "-c", "exec 2>&-; exec \"$0\" cr 127.0.0.1 \"$1\" copy", test::linux_tool().path, port}, dir.path);
    test::Socket peer = test::accept_tcp(listener);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(test::send_all(peer, test::header(3) + "abc"));
    // The tool has to end before the peer's side is read: by then whatever it wrote to the
    // connection has been sent, and its exit has closed the socket.
    test::Outcome outcome = test::finish(tool);
    EXPECT_EQ(outcome.output, CONNECTED + expecting_line(3) + "CreateFile() failed ecode 0x11\r\n");
    EXPECT_EQ(outcome.status, 17);
    bool closed = false;
    // A receiver sends no data of its own to the peer here, so a single byte read would be words
    // that leaked into the connection.
    EXPECT_EQ(test::receive_until_close(peer, &closed, 10s), "");
    EXPECT_EQ(test::read_bytes(dir.file("copy")), "keep");
}

// The command line's errors on a pseudo-terminal: after each message, the
// argument it is about, what is wrong with it and the fix where it is plain.
struct WordsRow {
    const char* what;
    // Passed after the tool's path as they are; an empty list is the run without arguments.
    std::vector<std::string> arguments;
    std::vector<std::string> notes;
    // Empty means that the Windows build says the same as `notes`, so a row cannot use it to ask
    // for no notes at all.
    std::vector<std::string> windows_notes = {};  // where the Windows build says other words
    // The status wanted from the Windows build alone; the Linux build must give 87 in every row.
    int windows_status = 87;
};

void PrintTo(const WordsRow& row, std::ostream* out) { *out << row.what; }

const std::string GIVE_ALL = "give AC, IPV4_PEER_ADDRESS, PORT and FILE (kalmirod --help shows them)";
const std::string AC_RULE = "s(erver) or c(lient), then s(end) or r(eceive), in lower case, such as cs or sr";
// Ends in a blank because the two builds go on with different advice: the Linux build names a
// command to send from, the Windows build does not.
const std::string A_SENDER_SENDS_ONE = "kalmirod: too many arguments: a run sends one FILE, and \"a\" follows it ";

// The port rows follow the tool's number rules. "05001" is octal, 5 * 512 + 1 = 2561, and is
// accepted with a remark, so the error about the extra argument comes second. "08080" has an 8 and
// is refused. "-1" wraps to 4294967295 as a 32-bit unsigned number and is then too large. The last
// row is the one where the builds differ in status as well as in words.
const std::vector<WordsRow> words_rows = {
    {"no arguments", {}, {"kalmirod: no arguments: " + GIVE_ALL}},
    {"one argument", {"cs"}, {"kalmirod: IPV4_PEER_ADDRESS, PORT and FILE are missing: " + GIVE_ALL}},
    {"three arguments", {"cs", "127.0.0.1", "80"}, {"kalmirod: FILE is missing: " + GIVE_ALL}},
    {"an unknown option",
     {"--verbose"},
     {"kalmirod: --verbose: no such option (-h or --help, -V or --version, "
      "each alone)"}},
    {"a three-letter mode",
     {"ssr", "127.0.0.1", "80", "f"},
     {"kalmirod: AC \"ssr\": it must be two letters: " + AC_RULE}},
    {"an upper-case role",
     {"Ss", "127.0.0.1", "80", "f"},
     {"kalmirod: AC \"Ss\": its first letter must be s or c: " + AC_RULE}},
    {"an unknown direction",
     {"sx", "127.0.0.1", "80", "f"},
     {"kalmirod: AC \"sx\": its second letter must be s or r: " + AC_RULE}},
    {"a host name",
     {"cs", "localhost", "80", "f"},
     {"kalmirod: IPV4_PEER_ADDRESS \"localhost\": a host name, not an address (give its IPv4 address, which "
      "`getent ahostsv4 localhost` prints)"}},
    {"a part with a leading zero",
     {"cs", "010.0.0.1", "80", "f"},
     {"kalmirod: IPV4_PEER_ADDRESS \"010.0.0.1\": a part has a leading zero (give each part in decimal without "
      "one)"}},
    {"a two-part address",
     {"cs", "10.1", "80", "f"},
     {"kalmirod: IPV4_PEER_ADDRESS \"10.1\": not an IPv4 address (give four numbers from 0 to 255 joined by dots, "
      "such as 192.0.2.10)"}},
    {"an octal port with an 8",
     {"cs", "10.0.0.1", "08080", "f"},
     {"kalmirod: PORT \"08080\": not a number in any base the port accepts: a leading 0 makes it octal, which has "
      "no 8 or 9 (give 8080)"}},
    {"port 65536", {"cs", "10.0.0.1", "65536", "f"}, {"kalmirod: PORT \"65536\": past the last port, 65535"}},
    {"port -1",
     {"cs", "10.0.0.1", "-1", "f"},
     {"kalmirod: PORT \"-1\": reads as 4294967295, past the last port, 65535 (no port is negative)"}},
    {"port 80a",
     {"cs", "10.0.0.1", "80a", "f"},
     {"kalmirod: PORT \"80a\": not a number (give one from 0 to 65535: decimal, octal after a 0, or hexadecimal "
      "after 0x)"}},
    {"an octal port, then too many arguments",
     {"cr", "10.0.0.1", "05001", "f", "extra"},
     {"kalmirod: PORT \"05001\" reads as octal: port 2561 (give 5001 for port 5001)",
      "kalmirod: too many arguments: a receiver takes nothing after FILE, and \"extra\" follows it (to receive "
      "into a command, give - and the command: - tar -xf -)"},
     {"kalmirod: PORT \"05001\" reads as octal: port 2561 (give 5001 for port 5001)",
      "kalmirod: too many arguments: a receiver takes nothing after FILE, and \"extra\" follows it"}},
    {"a sender with more than FILE",
     {"cs", "10.0.0.1", "80", "f", "a", "b"},
     {A_SENDER_SENDS_ONE + "(to send several files or a directory, send their archive: - tar -cf - FILE...)"},
     {A_SENDER_SENDS_ONE + "(send one file a run, or an archive of them)"}},
    {"a pipe source without its command",
     {"cs", "10.0.0.1", "80", "-"},
     {"kalmirod: -: no command after it (give the command whose output to send, such as - tar -cf - DIR)"},
     {"kalmirod: -: sending from a pipe is not implemented (give the name of a file)"},
     120},
};

class CommandLineOnATerminal : public testing::TestWithParam<std::tuple<test::Tool, WordsRow>> {};

TEST_P(CommandLineOnATerminal, EachErrorIsSaidInWords) {
    const auto& [tool, row] = GetParam();
    KALMIROD_REQUIRE_TOOL(tool);
    const bool windows = tool.name == "windows";
    test::ScratchDir dir;
    test::Running running = test::start(tool, row.arguments, dir.path, test::Output::CAPTURED, test::Errors::TERMINAL);
    test::Outcome outcome = test::finish(running, 60s);
    EXPECT_EQ(outcome.status, windows ? row.windows_status : 87);
    // The words belong on standard error alone; standard output keeps its console message and must
    // not carry the prefix.
    EXPECT_EQ(outcome.output.find("kalmirod: "), std::string::npos) << testing::PrintToString(outcome.output);
    // The Windows texts are used only where a row has them, so rows with common wording are held
    // to the same lines on both builds.
    EXPECT_EQ(test::notes_in(outcome.errors), windows && !row.windows_notes.empty() ? row.windows_notes : row.notes)
        << testing::PrintToString(outcome.errors);
}

INSTANTIATE_TEST_SUITE_P(Rows, CommandLineOnATerminal,
                         testing::Combine(testing::ValuesIn(test::builds()), testing::ValuesIn(words_rows)),
                         test::build_and_row_name<WordsRow>);

// Each build in its system's words: under Wine they come from its message
// table, whose wording is Wine's own, so only the rest of each line is
// compared.
struct SystemCodes {
    // The codes as each build prints them. The same refused connection is 0x274d, 10061, on
    // Windows and 0x6f, 111, on Linux; the same existing file is 0x50, 80, and 0x11, 17.
    std::string refused, exists;
};

class InTheSystemsWords : public testing::TestWithParam<test::Tool> {};

TEST_P(InTheSystemsWords, EachBuildSaysWhatFailedAndWhy) {
    const test::Tool& tool = GetParam();
    KALMIROD_REQUIRE_TOOL(tool);
    const SystemCodes codes = tool.name == "windows" ? SystemCodes{"0x274d", "0x50"} : SystemCodes{"0x6f", "0x11"};
    test::ScratchDir dir;
    test::write_bytes(dir.file("copy"), "keep");
    std::uint16_t port = test::free_port();
    test::Running refused = test::start(tool, {"cr", "127.0.0.1", std::to_string(port), "copy"}, dir.path,
                                        test::Output::CAPTURED, test::Errors::TERMINAL);
    test::Outcome outcome = test::finish(refused, 60s);
    EXPECT_EQ(outcome.output, CONNECTING + "connect() " + codes.refused + "\r\n");
    std::vector<std::string> notes = test::notes_in(outcome.errors);
    ASSERT_EQ(notes.size(), 2u) << testing::PrintToString(outcome.errors);
    EXPECT_EQ(notes[0], with_port(CONNECTING_NOTE, port));
    // The port is filled in before the pattern is compiled, because braces are repetition syntax
    // in a regular expression. `[^:]+` stands for the system's reason, whatever its wording, as
    // long as it has no colon; the text on both sides of it must match exactly.
    EXPECT_TRUE(
        std::regex_match(notes[1], std::regex(with_port("kalmirod: 127\\.0\\.0\\.1 port {port}: cannot connect: "
                                                        "[^:]+ \\(the other end is not listening yet\\)",
                                                        port))))
        << notes[1];

    // This one listener serves both remaining runs: each tool is a client that calls it once, and
    // accept_tcp is called once for each.
    test::Socket listener = test::listen_tcp("127.0.0.1", 0);
    test::Running taken = test::start(tool, {"cr", "127.0.0.1", std::to_string(test::local_port(listener)), "copy"},
                                      dir.path, test::Output::CAPTURED, test::Errors::TERMINAL);
    test::Socket peer = test::accept_tcp(listener, 60s);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(test::send_all(peer, test::header(3) + "abc"));
    outcome = test::finish(taken, 60s);
    EXPECT_EQ(outcome.output, CONNECTED + expecting_line(3) + "CreateFile() failed ecode " + codes.exists + "\r\n");
    notes = test::notes_in(outcome.errors);
    ASSERT_EQ(notes.size(), 2u) << testing::PrintToString(outcome.errors);
    EXPECT_TRUE(std::regex_match(notes[1], std::regex("kalmirod: copy: cannot create: [^:]+ "
                                                      "\\(remove it or give another name\\)")))
        << notes[1];
    // Checked after both the refused connection and the refused creation, so neither may have
    // touched the file.
    EXPECT_EQ(test::read_bytes(dir.file("copy")), "keep");

    // A directory is said to be one, whatever code the system gives for it.
    test::Running into_directory =
        test::start(tool, {"cr", "127.0.0.1", std::to_string(test::local_port(listener)), "."}, dir.path,
                    test::Output::CAPTURED, test::Errors::TERMINAL);
    // The previous tool has already finished, so replacing its connection here disturbs nothing.
    peer = test::accept_tcp(listener, 60s);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(test::send_all(peer, test::header(3) + "abc"));
    outcome = test::finish(into_directory, 60s);
    // The expected text is turned into a pattern by escaping its full stops, so that "..." matches
    // just three of them. Only the code is left open, as the builds give different ones for a
    // directory.
    EXPECT_TRUE(std::regex_match(
        outcome.output, std::regex(std::regex_replace(CONNECTED + expecting_line(3), std::regex("[.]"), "\\.") +
                                   "CreateFile\\(\\) failed ecode 0x[0-9a-f]+\r\n")))
        << testing::PrintToString(outcome.output);
    notes = test::notes_in(outcome.errors);
    ASSERT_EQ(notes.size(), 2u) << testing::PrintToString(outcome.errors);
    // Compared exactly, unlike the notes before it: "is a directory" has to read the same on both
    // builds and leaves no room for a system's own wording.
    EXPECT_EQ(notes[1], "kalmirod: .: cannot create: is a directory (give the name of a new file in it)");
}

KALMIROD_ON_BOTH_BUILDS(InTheSystemsWords);

// What a person sees where standard output and standard error are one
// terminal: the bytes of both as the terminal lays them out, a carriage
// return going back to the start of the line and what follows writing over
// it, line by line, without the trailing blanks.
std::vector<std::string> screen_of(const std::string& bytes) {
    // Escape sequences are removed, not obeyed, so an erasure made by one would not show here;
    // overwriting with blanks does. Long lines are not wrapped either, so a row can be longer than
    // the terminal is wide.
    static const std::regex escape("\x1b\\[[0-9;?]*[A-Za-z]");
    const std::string text = std::regex_replace(bytes, escape, "");
    // There is one row from the start and one more for each line feed, so text that ends in a line
    // feed gives an empty last row. The tests below count on that.
    std::vector<std::string> rows(1);
    std::size_t column = 0;
    for (char c : text) {
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            // A line feed moves down without going back to the first column; that takes the CR
            // that comes with it.
            rows.emplace_back();
        } else {
            std::string& row = rows.back();
            // Writing past the end of a row first pads it with blanks. Writing inside it replaces
            // one character and keeps the rest: "abc", CR, "X" gives "Xbc", which is how a longer
            // line shows through a shorter one drawn over it.
            if (row.size() <= column) row.resize(column + 1, ' ');
            row[column++] = c;
        }
    }
    // For a row of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
    // row is erased.
    for (std::string& row : rows) row.erase(row.find_last_not_of(' ') + 1);
    return rows;
}

// Both streams of the Linux build on the pseudo-terminal.
test::Running start_on_one_terminal(const std::vector<std::string>& arguments, const std::string& cwd) {
    // Sending standard output to descriptor 2 puts both streams on the pseudo-terminal in the
    // order they were written. The caller finds both in `errors`, which is what screen_of is
    // given. The "sh" after the script fills $0, so "$@" starts with the tool's path.
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" >&2", "sh", test::linux_tool().path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return test::start_command(argv, cwd, test::Output::CAPTURED, test::Errors::TERMINAL);
}

// A server on port 0 learns its port only once it listens, after
// "Connecting socket..." has gone out: the note takes that line's place and
// the line is whole again after it.
TEST(OneTerminal, TheNoteOfThePickedPortLeavesTheConsoleLineWhole) {
    test::ScratchDir dir;
    test::Running tool = start_on_one_terminal({"sr", "127.0.0.1", "0", "copy"}, dir.path);
    ASSERT_TRUE(test::wait_for_errors(tool, " for 127.0.0.1\r\n"));
    std::smatch said;
    // Copied for the match results, which point into the searched string: `said` is read again
    // after finish() has added to the tool's own buffer.
    const std::string so_far = tool.errors;
    ASSERT_TRUE(std::regex_search(so_far, said, std::regex("waiting on port ([0-9]+) for"))) << so_far;
    const auto port = static_cast<std::uint16_t>(std::stoi(said[1]));
    ASSERT_TRUE(test::wait_for_listener(tool.pid, port));
    test::Socket peer = test::connect_tcp("127.0.0.1", port);
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(test::send_all(peer, test::header(3) + "abc"));
    // The three announced bytes have been handed over by now, so this closing comes after a
    // complete body and the tool still ends with status 0.
    peer = test::Socket();
    test::Outcome outcome = test::finish(tool);
    EXPECT_EQ(outcome.status, 0);
    std::vector<std::string> rows = screen_of(outcome.errors);
    // Rows 0 to 3 and the last two are indexed below, so fewer rows must stop the test here.
    ASSERT_GE(rows.size(), 4u) << testing::PrintToString(outcome.errors);
    // The first row began as "Connecting socket..." and the note was written over it. No remnant
    // may show behind the note, and the console line must appear once more below it, ready for its
    // "done!".
    EXPECT_EQ(rows[0], "kalmirod: waiting on port " + said[1].str() + " for 127.0.0.1");
    EXPECT_EQ(rows[1], "Connecting socket... done!");
    EXPECT_EQ(rows[2], "");
    EXPECT_EQ(rows[3], "Expecting 3 bytes...");
    EXPECT_EQ(rows.back(), "");
    // The last row is the empty one after the final line feed, so the closing message is the row
    // before it. Rows between this and the "Expecting" line are not compared.
    EXPECT_EQ(rows[rows.size() - 2], "Completed recieving the file, got all 3 bytes");
}

// "you have given too many arguments!" has no line end: the words after it
// start on a line of their own.
TEST(OneTerminal, TheWordsAfterAMessageWithoutALineEndStartOnTheirOwnLine) {
    test::ScratchDir dir;
    // The extra argument ends the run before a connection is tried, so nothing needs to exist at
    // 10.0.0.1.
    test::Running tool = start_on_one_terminal({"cr", "10.0.0.1", "80", "copy", "extra"}, dir.path);
    test::Outcome outcome = test::finish(tool);
    EXPECT_EQ(outcome.status, 87);
    // The whole screen is compared: the message and the note each have a row, with no blank row
    // between them, and the empty string at the end is the row opened by the note's own line end.
    EXPECT_EQ(screen_of(outcome.errors),
              (std::vector<std::string>{
                  "you have given too many arguments!",
                  "kalmirod: too many arguments: a receiver takes nothing after FILE, and \"extra\" follows it (to "
                  "receive into a command, give - and the command: - tar -xf -)",
                  ""}));
}

}  // namespace
