// Included by both backends after their own socket headers: BSD sockets and
// Winsock spell these names alike.
#pragma once

#include <cstdint>
#include <cstring>

// The whole 128-byte storage is passed, zeroed past the IPv4 fields.
inline sockaddr_storage ipv4_socket_address(const Ipv4Address& address, std::uint16_t port) {
    sockaddr_storage storage{};
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&storage);
    ipv4->sin_family = AF_INET;
    ipv4->sin_port = htons(port);
    std::memcpy(&ipv4->sin_addr, address.bytes, sizeof address.bytes);
    return storage;
}
