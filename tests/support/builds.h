// Test parameters: the two builds, the two ends that may listen, and names
// for rows of a table run as parameterised tests, so that `--gtest_filter`
// can run one row alone.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "process.h"
#include "session.h"

namespace test {

// The Linux build and the Windows build, in that order.
inline std::vector<Tool> builds() { return {linux_tool(), windows_tool()}; }

// A sender's build and a receiver's, and the end that listens, as a row named
// by `name`: "<sender>_to_<receiver>_<who listens>".
struct Pairing {
    const char* name;
    Tool sender;
    Tool receiver;
    Side listener;
};

inline void PrintTo(const Pairing& pairing, std::ostream* out) { *out << pairing.name; }

// Every pairing with the Windows build at one end or both, in both roles.
inline std::vector<Pairing> windows_pairings() {
    return {
        {"windows_to_windows_receiver_serves", windows_tool(), windows_tool(), Side::RECEIVER},
        {"windows_to_windows_sender_serves", windows_tool(), windows_tool(), Side::SENDER},
        {"windows_to_linux_receiver_serves", windows_tool(), linux_tool(), Side::RECEIVER},
        {"windows_to_linux_sender_serves", windows_tool(), linux_tool(), Side::SENDER},
        {"linux_to_windows_receiver_serves", linux_tool(), windows_tool(), Side::RECEIVER},
        {"linux_to_windows_sender_serves", linux_tool(), windows_tool(), Side::SENDER},
    };
}

// A parameter's name in a test's name: the build's own, "linux" or "windows".
inline std::string build_name(const testing::TestParamInfo<Tool>& info) { return info.param.name; }

// A row's words as a test name, which gtest allows only letters, digits and
// '_' in: each run of other characters becomes one '_'.
inline std::string words_as_name(const std::string& words) {
    std::string name;
    for (char c : words) {
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
        else if (!name.empty() && name.back() != '_') name += '_';
    }
    while (!name.empty() && name.back() == '_') name.pop_back();
    return name;
}

// A row named by its `what`.
template <typename Row>
std::string row_name(const testing::TestParamInfo<Row>& info) {
    return words_as_name(info.param.what);
}

// A row run on one build: "<build>_<what>".
template <typename Row>
std::string build_and_row_name(const testing::TestParamInfo<std::tuple<Tool, Row>>& info) {
    return std::get<0>(info.param).name + "_" + words_as_name(std::get<1>(info.param).what);
}

// The end that listens in a test's name: "receiver_listens" or
// "sender_listens".
inline std::string listener_name(const testing::TestParamInfo<Side>& info) {
    return words_as_name(who_listens(info.param));
}

// A row run with each end as the server: "<who listens>_<row>".
template <typename Row>
std::string listener_and_row_name(const testing::TestParamInfo<std::tuple<Side, Row>>& info) {
    return words_as_name(who_listens(std::get<0>(info.param)) + " " + std::get<1>(info.param).what);
}

// Each of `rows` once with each end as the server.
template <typename Row>
auto with_either_listener(const std::vector<Row>& rows) {
    return testing::Combine(testing::ValuesIn(SIDES), testing::ValuesIn(rows));
}

// Each of `rows`, named by its `name`, once with each end as the server.
template <typename Rows>
auto named_rows_with_either_listener(const Rows& rows) {
    return testing::Combine(testing::ValuesIn(rows), testing::ValuesIn(SIDES));
}

// A row named by its `name`, run with each end as the server:
// "<name>_<who listens>".
template <typename Row>
std::string name_and_listener_name(const testing::TestParamInfo<std::tuple<Row, Side>>& info) {
    return words_as_name(std::string(std::get<0>(info.param).name) + " " + who_listens(std::get<1>(info.param)));
}

// A build and the end that listens: "<build>_<who listens>".
inline std::string build_and_listener_name(const testing::TestParamInfo<std::tuple<Tool, Side>>& info) {
    return std::get<0>(info.param).name + "_" + words_as_name(who_listens(std::get<1>(info.param)));
}

}  // namespace test

// Runs each test of `suite`, a TestWithParam<test::Side>, once with each end
// as the server, so that one of them runs alone.
#define KALMIROD_WITH_EITHER_LISTENER(suite) \
    INSTANTIATE_TEST_SUITE_P(Listeners, suite, testing::ValuesIn(test::SIDES), test::listener_name)

// Runs each test of `suite`, a TestWithParam<test::Tool>, on both builds.
#define KALMIROD_ON_BOTH_BUILDS(suite) \
    INSTANTIATE_TEST_SUITE_P(Builds, suite, testing::ValuesIn(test::builds()), test::build_name)
