// The host's own addresses, as the address texts events carry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace quelvane {

using AddressSet = std::unordered_set<std::string>;

// "127.0.0.1" and "::1" plus the texts of `addresses`, each 4 (IPv4) or 16
// (IPv6) bytes in network order; other lengths are skipped.
AddressSet localAddressSet(std::span<const std::vector<uint8_t>> addresses);

}  // namespace quelvane
