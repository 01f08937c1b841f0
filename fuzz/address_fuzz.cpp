// The strict IPv4 parser against the rule it must give on every build: four
// dotted decimal parts of 0 to 255, no leading zeros, nothing before, between
// or after them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool reference_parse(const char* text, unsigned char address[4]) {
    unsigned char parts[4];
    const char* p = text;
    for (int part = 0; part < 4; ++part) {
        if (part > 0 && *p++ != '.') return false;
        if (!is_digit(*p)) return false;
        if (*p == '0' && is_digit(p[1])) return false;
        unsigned value = 0;
        int length = 0;
        while (is_digit(*p)) {
            // A fourth digit could only make a value above 255.
            if (++length > 3) return false;
            value = value * 10 + static_cast<unsigned>(*p++ - '0');
        }
        if (value > 255) return false;
        parts[part] = static_cast<unsigned char>(value);
    }
    if (*p != '\0') return false;
    std::memcpy(address, parts, 4);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The parser sees what a command-line argument would be: the bytes up to
    // the first NUL.
    std::vector<char> text(data, data + size);
    text.push_back('\0');

    // A rejected text leaves the output as it was, so both start from the
    // same fill.
    unsigned char expected[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    Ipv4Address address{{0xAA, 0xAA, 0xAA, 0xAA}};
    bool expected_verdict = reference_parse(text.data(), expected);
    bool verdict = parse_ipv4_address_strict(text.data(), &address);
    if (verdict != expected_verdict || std::memcmp(address.bytes, expected, 4) != 0) std::abort();
    return 0;
}
