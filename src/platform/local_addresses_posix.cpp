/*
 * Walks the getifaddrs list and copies each IPv4 and IPv6 address into the result before the list
 * is freed.
 */
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/local_addresses.hpp"

namespace quelvane {

std::vector<std::vector<uint8_t>> interfaceAddresses() {
  std::vector<std::vector<uint8_t>> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // Interfaces without an address add nothing, nor do families other than IPv4 and IPv6.
    if (!ifa->ifa_addr) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* p =
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr);
      out.emplace_back(p, p + 4);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* p = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr.s6_addr;
      out.emplace_back(p, p + 16);
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace quelvane
