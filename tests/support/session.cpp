#include "session.h"

#include <vector>

namespace test {

Session open_session(const std::string& mode, const std::string& file, const std::string& cwd) {
    Session session;
    if (mode.starts_with('s')) {
        std::uint16_t port = free_port();
        session.tool = start(linux_tool(), {mode, "127.0.0.1", std::to_string(port), file}, cwd);
        if (wait_for_listener(session.tool.pid, port)) session.peer = connect_tcp("127.0.0.1", port);
    } else {
        Socket listener = listen_tcp("127.0.0.1", 0);
        session.tool = start(linux_tool(), {mode, "127.0.0.1", std::to_string(local_port(listener)), file}, cwd);
        session.peer = accept_tcp(listener);
    }
    return session;
}

Pair start_pair(bool receiver_serves, const End& sender, const End& receiver, std::uint16_t port) {
    auto arguments = [&](const End& end, bool sends) {
        bool serves = sends != receiver_serves;
        std::string mode = std::string(serves ? "s" : "c") + (sends ? "s" : "r");
        return std::vector<std::string>{mode, "127.0.0.1", std::to_string(port), end.file};
    };
    const End& server = receiver_serves ? receiver : sender;
    const End& client = receiver_serves ? sender : receiver;
    Pair pair;
    pair.receiver_serves = receiver_serves;
    pair.server() = start(server.tool, arguments(server, !receiver_serves), server.cwd, server.output);
    pair.listening = wait_for_listener(pair.server().pid, port);
    if (pair.listening) pair.client() = start(client.tool, arguments(client, receiver_serves), client.cwd, client.output);
    return pair;
}

}  // namespace test
