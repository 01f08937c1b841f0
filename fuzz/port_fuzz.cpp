// The 32-bit conversion of a port against msvcrt's strtoul in base 0, the
// Windows build's own, written the way that runtime does it: the number is
// gathered in 32 bits with an overflow flag, saturated, and only then negated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/platform.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

std::uint32_t reference_strtoul(const char* text, const char** end) {
    const char* p = text;
    while (is_space(*p)) ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    std::uint32_t base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    std::uint32_t number = 0;
    bool read_digit = false;
    bool overflow = false;
    for (; digit_value(*p) < static_cast<int>(base); ++p) {
        auto digit = static_cast<std::uint32_t>(digit_value(*p));
        read_digit = true;
        if (number < (0xFFFFFFFFu - digit) / base || number == (0xFFFFFFFFu - digit) / base)
            number = number * base + digit;
        else overflow = true;
    }
    // Without a digit, "0x" included, nothing counts as converted.
    if (!read_digit) {
        *end = text;
        return 0;
    }
    *end = p;
    if (overflow) number = 0xFFFFFFFFu;
    return negative ? 0u - number : number;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The conversion sees what a command-line argument would be: the bytes up
    // to the first NUL.
    std::vector<char> text(data, data + size);
    text.push_back('\0');

    const char* expected_end = nullptr;
    std::uint32_t expected = reference_strtoul(text.data(), &expected_end);
    const char* end = nullptr;
    std::uint32_t value = convert_unsigned_32(text.data(), &end);
    if (value != expected || end != expected_end) std::abort();
    return 0;
}
