/*
 * Puts strace in front of a tool's command line and reads the log it leaves. Joining split calls
 * comes first, because the patterns here look for a call's name and its result on the same line:
 * bytes_read_and_written does that joining itself, while call_name and call_result take a single
 * line as it is.
 */
#include "trace.h"

#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace test {

Tool traced(const Tool& tool, const std::string& trace, const std::vector<std::string>& options) {
    Tool traced = tool;
    traced.launcher = {"strace", "-qq", "-o", trace};
    traced.launcher.insert(traced.launcher.end(), options.begin(), options.end());
    // LeakSanitizer, in the sanitizer build, cannot check a process that is
    // already traced, and would report that as a failure of its own.
    traced.launcher.insert(traced.launcher.end(), {"-E", "LSAN_OPTIONS=detect_leaks=0"});
    // The tool's own launcher goes last, so that strace starts it and it starts the tool.
    traced.launcher.insert(traced.launcher.end(), tool.launcher.begin(), tool.launcher.end());
    return traced;
}

bool can_trace() { return run_command({"strace", "-V"}).status == 0; }

std::vector<std::string> traced_calls(const std::string& log) {
    static const std::string UNFINISHED = " <unfinished ...>";
    static const std::regex resumed("^([0-9]+) +<\\.\\.\\. [a-z0-9_]+ resumed>(.*)$");
    std::vector<std::string> lines;
    std::map<std::string, std::string> pending;  // by process id
    std::istringstream in(log);
    std::string line;
    std::smatch m;
    // A log of more lines than this is not one the tests made.
    for (int i = 0; i < 10000000 && std::getline(in, line); ++i) {
        if (line.ends_with(UNFINISHED)) {
            // The start of the call waits under its process id until that process's resumed line
            // brings the rest.
            pending[line.substr(0, line.find(' '))] = line.substr(0, line.size() - UNFINISHED.size());
        } else if (std::regex_match(line, m, resumed) && pending.count(m[1].str()) != 0) {
            lines.push_back(pending[m[1].str()] + m[2].str());
            pending.erase(m[1].str());
        } else {
            // A resumed line whose start was never seen also lands here, unchanged.
            lines.push_back(line);
        }
    }
    return lines;
}

std::string call_name(const std::string& line) {
    static const std::regex call("^([0-9]+ +)?([a-z0-9_]+)\\(");
    std::smatch m;
    return std::regex_search(line, m, call) ? m[2].str() : "";
}

long long call_result(const std::string& line) {
    static const std::regex result("\\) += (-?[0-9]+)( .*)?$");
    std::smatch m;
    // A blank or the end must follow the digits, so a hexadecimal result such as 0x7f00 gives -1
    // too.
    return std::regex_search(line, m, result) ? std::stoll(m[1]) : -1;
}

std::uint64_t bytes_read_and_written(const std::string& log) {
    static const std::regex call(R"re(^(\w+)\((\d+|AT_FDCWD)?(, "([^"]*)")?.*\) += (-?\d+))re");
    std::set<std::string> opened_by_name;
    std::uint64_t bytes = 0;
    for (const std::string& line : traced_calls(log)) {
        std::smatch m;
        // The name must open the line: lines that start with a process id, as `-f` writes them,
        // are skipped.
        if (!std::regex_search(line, m, call)) continue;
        const std::string name = m[1], fd = m[2], result = m[5];
        if (name == "open" || name == "openat") {
            opened_by_name.insert(result);
        } else if (name == "close") {
            // The system reuses descriptor numbers, so a socket that gets this one later has to
            // count again.
            opened_by_name.erase(fd);
        } else if (!opened_by_name.contains(fd) && !result.starts_with('-')) {
            // Whatever other call the log holds is added by its result, so the trace should select
            // just reads, writes, opens and closes.
            bytes += std::stoull(result);
        }
    }
    return bytes;
}

}  // namespace test
