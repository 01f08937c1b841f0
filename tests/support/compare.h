// Comparisons of byte strings and files too large to print: a failure says
// both sizes and the first offset at which they differ, instead of dumping
// megabytes or saying only "false".
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace test {

// Success when `actual` holds exactly the bytes of `expected`.
testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);

// The failure for two byte sequences, `first` of `first_size` bytes and
// `second` of `second_size`, that first differ at `offset`: the size of the
// shorter one when it is a prefix of the other.
testing::AssertionResult bytes_differ(const std::string& first, std::uint64_t first_size, const std::string& second,
                                      std::uint64_t second_size, std::uint64_t offset);

}  // namespace test
