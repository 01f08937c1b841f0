// Test parameters: the two builds, and names for rows of a table run as
// parameterised tests, so that `--gtest_filter` can run one row alone.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <tuple>
#include <vector>

#include "process.h"

namespace test {

// The Linux build and the Windows build, in that order.
inline std::vector<Tool> builds() { return {linux_tool(), windows_tool()}; }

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

}  // namespace test

// Runs each test of `suite`, a TestWithParam<test::Tool>, on both builds.
#define KALMIROD_ON_BOTH_BUILDS(suite) \
    INSTANTIATE_TEST_SUITE_P(Builds, suite, testing::ValuesIn(test::builds()), test::build_name)
