// Text conversions, POSIX: the address parser and the Windows runtime's
// strtoul rules redone for Linux, where glibc's is 64 bits wide.
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>

#include "platform/platform.h"

// inet_pton gives Windows' strict verdicts for a whole argument: exactly four
// decimal parts of 0 to 255, no leading zeros, nothing before or after.
bool parse_ipv4_address_strict(const char* text, Ipv4Address* address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text, &parsed) != 1) return false;
    std::memcpy(address->bytes, &parsed, sizeof address->bytes);
    return true;
}

// Windows' strtoul is 32 bits wide: an overflow saturates at 0xFFFFFFFF and
// only then does a minus sign negate modulo 2^32, so every negative overflow
// is 1 ("-4294967296" is port 1 there). glibc's 64-bit unsigned long must not
// leak in.
std::uint32_t convert_unsigned_32(const char* text, const char** end) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    unsigned base = 10;
    if (*p == '0') {
        base = 8;
        if ((p[1] == 'x' || p[1] == 'X')) {
            base = 16;
            p += 2;
        }
    }
    std::uint64_t value = 0;
    const char* digits = p;
    for (;; ++p) {
        unsigned digit;
        if (*p >= '0' && *p <= '9') digit = static_cast<unsigned>(*p - '0');
        else if (*p >= 'a' && *p <= 'z') digit = static_cast<unsigned>(*p - 'a' + 10);
        else if (*p >= 'A' && *p <= 'Z') digit = static_cast<unsigned>(*p - 'A' + 10);
        else break;
        if (digit >= base) break;
        value = value * base + digit;
        if (value > 0xFFFFFFFFu) value = 0xFFFFFFFFu;
    }
    if (p == digits) {
        // No digits at all (also "0x" alone): nothing is converted.
        *end = text;
        return 0;
    }
    *end = p;
    auto result = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - result) : result;
}
