// The text conversions of the platform layer, called directly: the command
// line depends on their verdicts matching the Windows ones byte for byte.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace {

struct AddressRow {
    const char* text;
    bool accepted;
    std::array<unsigned char, 4> bytes;  // network order; only read when accepted
};

const AddressRow address_rows[] = {
    {"10.0.0.1", true, {10, 0, 0, 1}},
    {"0.0.0.0", true, {0, 0, 0, 0}},
    {"255.255.255.255", true, {255, 255, 255, 255}},
    {"127.0.0.1", true, {127, 0, 0, 1}},
    {"192.168.1.254", true, {192, 168, 1, 254}},
    {"10.0.0.1x", false, {}},
    {"10.1", false, {}},
    {"10.0.0.1 ", false, {}},
    {" 10.0.0.1", false, {}},
    {"", false, {}},
    {"010.0.0.1", false, {}},
    {"1.2.3.256", false, {}},
    {"0x7f.0.0.1", false, {}},
    {"1..2.3", false, {}},
    {"1.2.3.4.5", false, {}},
    {"+1.2.3.4", false, {}},
    {"-1.2.3.4", false, {}},
    {"1.2.3.", false, {}},
    {".1.2.3", false, {}},
    {"1.2.3.4\n", false, {}},
};

TEST(ParseIpv4AddressStrict, AcceptsOnlyFourPlainDecimalParts) {
    for (const AddressRow& row : address_rows) {
        // A rejected text must not touch the output either; start from a fill
        // no row expects.
        Ipv4Address address{{0xAA, 0xAA, 0xAA, 0xAA}};
        bool accepted = parse_ipv4_address_strict(row.text, &address);
        EXPECT_EQ(accepted, row.accepted) << '"' << row.text << '"';
        if (accepted && row.accepted) {
            EXPECT_EQ(std::memcmp(address.bytes, row.bytes.data(), 4), 0) << '"' << row.text << '"';
        }
    }
}

struct NumberRow {
    const char* text;
    std::uint32_t value;
    std::size_t consumed;  // characters converted; 0 means *end is the text itself
};

// The verdicts of a 32-bit strtoul in base 0: overflow saturates at
// 0xFFFFFFFF and only then does a minus sign negate modulo 2^32, so every
// negative overflow is 1 in any base and at any length; a text without a
// single digit converts nothing, a lone "0x" included.
const NumberRow number_rows[] = {
    {"0", 0, 1},
    {"80", 80, 2},
    {"0x50", 80, 4},
    {"0X50", 80, 4},
    {"010", 8, 3},
    {"65535", 65535, 5},
    {"65536", 65536, 5},
    {"4294967295", 0xFFFFFFFFu, 10},
    {"4294967296", 0xFFFFFFFFu, 10},
    {"99999999999999999999", 0xFFFFFFFFu, 20},
    {"-1", 0xFFFFFFFFu, 2},
    {"-4294967295", 1, 11},
    {"-4294967296", 1, 11},
    {"-99999999999999999999", 1, 21},
    {"-0x100000000", 1, 12},
    {"-0xFFFFFFFFFFFFFFFFFF", 1, 21},
    {"-040000000000", 1, 13},
    {"-4294901761", 65535, 11},
    {"-4294901760", 65536, 11},
    {"-0", 0, 2},
    {"  +12", 12, 5},
    {"\t7", 7, 2},
    {"\n\v\f\r 9", 9, 6},
    {"08", 0, 1},
    {"0x", 0, 0},
    {"0xg", 0, 0},
    {"", 0, 0},
    {"   ", 0, 0},
    {"+", 0, 0},
    {"- 1", 0, 0},
    {"x1", 0, 0},
    {"0xFFFFFFFF", 0xFFFFFFFFu, 10},
    {"0xffffffff", 0xFFFFFFFFu, 10},
    {"0x100000000", 0xFFFFFFFFu, 11},
    {"037777777777", 0xFFFFFFFFu, 12},
    {"040000000000", 0xFFFFFFFFu, 12},
    {"1 ", 1, 1},
    {"12ab", 12, 2},
    {"0x1g", 1, 3},
    {"0778", 63, 3},
};

TEST(ConvertUnsigned32, GivesTheWindowsValueAndStopsWhereItDoes) {
    for (const NumberRow& row : number_rows) {
        const char* end = nullptr;
        std::uint32_t value = convert_unsigned_32(row.text, &end);
        std::string shown = testing::PrintToString(std::string(row.text));
        EXPECT_EQ(value, row.value) << shown;
        ASSERT_NE(end, nullptr) << shown;
        EXPECT_EQ(static_cast<std::size_t>(end - row.text), row.consumed) << shown;
    }
}

}  // namespace
