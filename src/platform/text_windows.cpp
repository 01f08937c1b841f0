// Text conversions, Windows: the system's strict address parser and the
// runtime's strtoul.
#include "platform/windows_internal.h"

#include <ws2tcpip.h>
// The Windows SDK declares the address parser here; mingw-w64 has no such
// header and declares it through ws2tcpip.h.
#if __has_include(<ip2string.h>)
#include <ip2string.h>
#endif

#include <cstdlib>
#include <cstring>

namespace {

// The terminator is PCSTR* in the Windows SDK and LPSTR* in mingw-w64; its
// type is taken from the declaration at hand.
template <typename Text>
bool parse_whole_ipv4(LONG(NTAPI* parse)(PCSTR, BOOLEAN, Text*, IN_ADDR*), const char* text, IN_ADDR* parsed) {
    Text terminator = nullptr;
    return parse(text, TRUE, &terminator, parsed) == 0 && *terminator == '\0';
}

}  // namespace

// A strict parse still succeeds on a valid prefix and points the terminator
// at what follows it.
bool parse_ipv4_address_strict(const char* text, Ipv4Address* address) {
    IN_ADDR parsed{};
    if (!parse_whole_ipv4(RtlIpv4StringToAddressA, text, &parsed)) return false;
    std::memcpy(address->bytes, &parsed, sizeof address->bytes);
    return true;
}

std::uint32_t convert_unsigned_32(const char* text, const char** end) {
    char* stop = nullptr;
    unsigned long value = std::strtoul(text, &stop, 0);
    *end = stop;
    return value;
}
