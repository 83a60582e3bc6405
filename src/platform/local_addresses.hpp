// The addresses of the host's network interfaces.
#pragma once

#include <cstdint>
#include <vector>

namespace quelvane {

// The unicast and anycast addresses of every network interface, up or down,
// each 4 (IPv4) or 16 (IPv6) bytes in network order. Empty when the
// interface list cannot be read.
std::vector<std::vector<uint8_t>> interfaceAddresses();

}  // namespace quelvane
