#include "session.h"

#include <signal.h>

#include <vector>

#include "files.h"
#include "messages.h"
#include "proc.h"

namespace test {

Side other(Side side) { return side == Side::RECEIVER ? Side::SENDER : Side::RECEIVER; }

std::string mode(Side side, Side listener) {
    // The first letter is the role on the connection, the second what is done with the file: for
    // the sender, when the receiver listens, this gives "c" and "s", so "cs".
    return std::string(side == listener ? "s" : "c") + (side == Side::SENDER ? "s" : "r");
}

std::string who_listens(Side listener) { return listener == Side::RECEIVER ? "receiver listens" : "sender listens"; }

Session open_session(const std::string& mode, const std::string& file, const std::string& cwd, const Tool& tool,
                     Errors errors) {
    Session session;
    if (mode.starts_with('s')) {
        // A listening tool takes its port as an argument, so a number has to be found before it
        // starts.
        std::uint16_t port = free_port();
        session.tool = start(tool, {mode, "127.0.0.1", std::to_string(port), file}, cwd, Output::CAPTURED, errors);
        if (wait_for_listener(session.tool.pid, port)) session.peer = connect_tcp("127.0.0.1", port);
    } else {
        // Here the test listens before the tool starts, so the tool cannot call too early. Port 0
        // lets the system choose a free one, which local_port then reads back for the tool's
        // arguments.
        Socket listener = listen_tcp("127.0.0.1", 0);
        session.tool =
            start(tool, {mode, "127.0.0.1", std::to_string(local_port(listener)), file}, cwd, Output::CAPTURED, errors);
        session.peer = accept_tcp(listener);
    }
    return session;
}

Pair start_pair(Side listener, const End& sender, const End& receiver, std::uint16_t port) {
    auto arguments = [&](const End& end, Side side) {
        std::vector<std::string> all = {mode(side, listener), "127.0.0.1", std::to_string(port), end.file};
        all.insert(all.end(), end.command.begin(), end.command.end());
        return all;
    };
    const Side client = other(listener);
    const End& server_end = listener == Side::RECEIVER ? receiver : sender;
    const End& client_end = listener == Side::RECEIVER ? sender : receiver;
    Pair pair;
    // Has to be set before server() and client() are used, as they pick the process by it.
    pair.listener = listener;
    pair.server() =
        start(server_end.tool, arguments(server_end, listener), server_end.cwd, server_end.output, server_end.errors);
    pair.listening = wait_for_listener(pair.server().pid, port);
    if (pair.listening)
        pair.client() =
            start(client_end.tool, arguments(client_end, client), client_end.cwd, client_end.output, client_end.errors);
    return pair;
}

Ends finish_both(Pair& pair, std::chrono::milliseconds limit) {
    Ends ends;
    // Each call counts its own limit, so with 30 s the two can take about 60 s together. Both ends
    // must have been started, which `listening` tells, because finish needs a real pid.
    ends.sender = finish(pair.sender, limit);
    ends.receiver = finish(pair.receiver, limit);
    return ends;
}

testing::AssertionResult completed_whole(const Ends& ends, std::uint64_t size, const std::string& source,
                                         const std::string& copy, const std::string& received) {
    const std::string expected = received.empty() ? printed::received_in_full(size) : received;
    // Each output is compared as a whole, so one extra line is a failure too. The files are
    // compared only after both ends have reported success.
    if (ends.sender.output != printed::sent_in_full(size) || ends.sender.status != 0 ||
        ends.receiver.output != expected || ends.receiver.status != 0)
        return testing::AssertionFailure()
               << "the sender printed " << testing::PrintToString(ends.sender.output) << " and ended with status "
               << ends.sender.status << " (signal " << ends.sender.signal << "), the receiver printed "
               << testing::PrintToString(ends.receiver.output) << " and ended with status " << ends.receiver.status
               << " (signal " << ends.receiver.signal << "); a whole transfer of " << size << " bytes prints "
               << testing::PrintToString(printed::sent_in_full(size)) << " and " << testing::PrintToString(expected);
    return same_contents(source, copy);
}

StoppedReceiver start_with_receiver_stopped(const Tool& sender, const std::string& dir, std::uint16_t port,
                                            Errors errors) {
    StoppedReceiver ends;
    ends.receiver =
        start(linux_tool(), {"sr", "127.0.0.1", std::to_string(port), "copy"}, dir, Output::CAPTURED, errors);
    // Each step is tried only if the one before it worked. A stop signal takes effect some time
    // after kill returns, hence the wait for 'T': a sender started sooner might still be served.
    // The kernel completes the connection even while the receiver is stopped.
    if (!wait_for_listener(ends.receiver.pid, port)) ends.failed_step = "the receiver never listened";
    else if (kill(ends.receiver.pid, SIGSTOP) != 0 || !wait_for_state(ends.receiver.pid, 'T'))
        ends.failed_step = "the receiver never stopped";
    else
        ends.sender = start(sender, {"cs", "127.0.0.1", std::to_string(port), "source"}, dir, Output::CAPTURED, errors);
    return ends;
}

ShrunkTransfer send_while_shrinking(const Tool& sender, const std::string& dir, std::uint64_t cut, Errors errors) {
    ShrunkTransfer transfer;
    const std::uint16_t port = free_port();
    StoppedReceiver ends = start_with_receiver_stopped(sender, dir, port, errors);
    transfer.failed_step = ends.failed_step;
    if (transfer.failed_step.empty()) {
        // 1 << 20 is 1048576 bytes. The stopped receiver reads nothing, so once its side is full
        // the rest piles up in the sender's queue. The source has to be long enough to fill both.
        if (!wait_for_send_queue(ends.sender.pid, port, 1 << 20, 60s))
            transfer.failed_step = "the body never queued up";
        else if (!resize_file(dir + "/source", cut)) transfer.failed_step = "the source could not be cut";
    }
    // After a failed step each end has a moment to print what it can, then
    // is killed.
    const std::chrono::milliseconds limit = transfer.failed_step.empty() ? 120s : 1s;
    // Comes before either finish, and after a failed step too: a stopped receiver would take
    // nothing more, and the sender would wait on it until the limit.
    kill(ends.receiver.pid, SIGCONT);
    // The sender has pid -1 if an earlier step failed. Calling finish on it would wait for any
    // child and could reap the receiver, so its Outcome keeps the defaults.
    if (ends.sender.pid > 0) transfer.sender = finish(ends.sender, limit);
    transfer.receiver = finish(ends.receiver, limit);
    return transfer;
}

}  // namespace test
