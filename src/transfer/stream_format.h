#pragma once

#include <bit>
#include <cstdint>

// The stream is an 8-byte big-endian body length (0 = not announced), then
// the body, then the sender's close.
using TransferHeader = std::uint64_t;

// Converts between host order and the header's big-endian order, both ways.
constexpr TransferHeader swap_header_order(TransferHeader value) {
    if constexpr (std::endian::native == std::endian::big) return value;
    TransferHeader swapped = 0;
    for (int i = 0; i < 8; ++i) swapped = (swapped << 8) | ((value >> (8 * i)) & 0xFF);
    return swapped;
}
