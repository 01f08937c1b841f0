// The tool joined over 127.0.0.1 to a hand-made peer, or to a second
// instance of the tool, whichever end listens.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "peer.h"
#include "process.h"

namespace test {

// The two ends of a transfer, by what they do with the file. Which of them
// listens is the other half of the tool's mode.
enum class Side { RECEIVER, SENDER };
inline constexpr Side SIDES[] = {Side::RECEIVER, Side::SENDER};
// gtest prints a test parameter with this.
inline void PrintTo(Side side, std::ostream* out) { *out << (side == Side::RECEIVER ? "receiver" : "sender"); }

Side other(Side side);
// The tool's first argument for the `side` of a transfer in which `listener`
// is the server: "sr", "cr", "ss" or "cs".
std::string mode(Side side, Side listener);
// "receiver listens" or "sender listens", for a trace.
std::string who_listens(Side listener);

// A build of the tool in `mode` ("sr", "cs", ...; its first letter says which
// end listens) with a test peer connected to it. A tool server is connected to
// only once it listens: a probe would be taken for its peer. `peer` stays
// invalid when no connection was made. `errors` is where its stderr goes.
struct Session {
    Running tool;
    Socket peer;
};

Session open_session(const std::string& mode, const std::string& file, const std::string& cwd = "",
                     const Tool& tool = linux_tool(), Errors errors = Errors::INHERITED);

// One end of a transfer between two instances: the build, FILE as given to
// it, and the directory it runs in (empty: the test's own); with FILE "-",
// `command` is the command that follows it.
struct End {
    Tool tool;
    std::string file;
    std::string cwd = "";
    Output output = Output::CAPTURED;
    Errors errors = Errors::INHERITED;
    std::vector<std::string> command = {};
};

// A sender and a receiver on one port. The client is started only once the
// server listens, and stays unstarted (pid -1) if it never does.
struct Pair {
    Side listener = Side::RECEIVER;
    Running sender, receiver;
    bool listening = false;

    Running& server() { return listener == Side::RECEIVER ? receiver : sender; }
    Running& client() { return listener == Side::RECEIVER ? sender : receiver; }
};

Pair start_pair(Side listener, const End& sender, const End& receiver, std::uint16_t port = free_port());

// What both ends of a transfer printed, and how each ended.
struct Ends {
    Outcome sender, receiver;
};

// Waits for both ends of `pair`, the sender first, each for at most `limit`.
Ends finish_both(Pair& pair, std::chrono::milliseconds limit = 30s);

// Success when both ends finished a whole transfer of `size` bytes: the
// sender said it sent them all and the receiver printed `received` (empty:
// what a receiver prints that got all of an announced length), both with
// status 0, and the file `copy` holds the bytes of the file `source`. A
// failure says what each end printed, or where the files differ.
testing::AssertionResult completed_whole(const Ends& ends, std::uint64_t size, const std::string& source,
                                         const std::string& copy, const std::string& received = "");

// A Linux receiver of `dir`/copy listening on `port` and stopped, as by
// Ctrl+Z, before a `sender` of `dir`/source connects: the connection waits
// in the receiver's backlog and the body in the socket buffers. The sender
// starts only once the receiver has stopped; otherwise `failed_step` says
// which step failed. `errors` is where both ends' stderr goes.
struct StoppedReceiver {
    Running receiver, sender;
    std::string failed_step;
};

StoppedReceiver start_with_receiver_stopped(const Tool& sender, const std::string& dir, std::uint16_t port,
                                            Errors errors = Errors::INHERITED);

// Both ends of a transfer whose source got shorter while it was sent, and
// the step that failed, if any, before the two were left to end by
// themselves.
struct ShrunkTransfer {
    Outcome sender, receiver;
    std::string failed_step;
};

// `sender` sends `dir`/source to the Linux build, which listens and writes
// `dir`/copy, stopped before the sender connects, as above. Once 1 MiB of
// the body waits in the socket buffers, the source is cut to `cut` bytes and the
// receiver continued. The buffers of a connection that was never read from
// hold a few MiB: with `cut` well past that, none of the bytes after the cut
// has left the sender before the cut. `errors` is where both ends' stderr goes.
ShrunkTransfer send_while_shrinking(const Tool& sender, const std::string& dir, std::uint64_t cut,
                                    Errors errors = Errors::INHERITED);

}  // namespace test
