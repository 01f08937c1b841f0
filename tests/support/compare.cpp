/*
 * Words each mismatch in one place: same_bytes finds the first differing offset of two strings in
 * memory, and bytes_differ turns sizes and an offset into a failed assertion, also for the file
 * comparisons.
 */
#include "compare.h"

#include <algorithm>
#include <cstdio>

namespace test {

testing::AssertionResult bytes_differ(const std::string& first, std::uint64_t first_size, const std::string& second,
                                      std::uint64_t second_size, std::uint64_t offset) {
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << first << " has " << first_size << " bytes, " << second << " " << second_size << "; ";
    if (offset < std::min(first_size, second_size)) failure << "they first differ at offset " << offset;
    else failure << "they are the same up to offset " << offset << ", where the shorter ends";
    return failure;
}

testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
    // The four-iterator form stops where the shorter string ends, so "abc" against "abcd" gives
    // offset 3 with only `a` at its end, and a mere prefix still fails.
    auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    if (a == actual.end() && e == expected.end()) return testing::AssertionSuccess();
    auto offset = static_cast<std::uint64_t>(a - actual.begin());
    testing::AssertionResult failure =
        bytes_differ("the actual", actual.size(), "the expected", expected.size(), offset);
    // When one side is a prefix of the other, one iterator is at its end and must not be
    // dereferenced.
    if (a != actual.end() && e != expected.end()) {
        char bytes[64];
        std::snprintf(bytes, sizeof bytes, " (0x%02x where 0x%02x was expected)", static_cast<unsigned char>(*a),
                      static_cast<unsigned char>(*e));
        failure << bytes;
    }
    return failure;
}

}  // namespace test
