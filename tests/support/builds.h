// The two builds as test parameters: suites that run once on each build, and
// rows that run on each, named so that one can be run alone.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

namespace test {

// The Linux build and the Windows build, in that order.
inline std::vector<Tool> builds() { return {linux_tool(), windows_tool()}; }

// A parameter's name in a test's name: the build's own, "linux" or "windows".
inline std::string build_name(const testing::TestParamInfo<Tool>& info) { return info.param.name; }

// A row run on one build, named "<build>_<row>". Rows name themselves with
// `name`, in letters, digits and '_', as gtest allows.
template <typename Row>
std::string build_and_row_name(const testing::TestParamInfo<std::tuple<Tool, Row>>& info) {
    return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
}

}  // namespace test

// Runs each test of `suite`, a TestWithParam<test::Tool>, on both builds.
#define KALMIROD_ON_BOTH_BUILDS(suite) \
    INSTANTIATE_TEST_SUITE_P(Builds, suite, testing::ValuesIn(test::builds()), test::build_name)
