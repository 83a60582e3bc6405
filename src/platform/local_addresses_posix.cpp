#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <span>

#include "guard/address_text.hpp"
#include "platform/local_addresses.hpp"

namespace quelvane {

AddressSet discoverLocalIPs() {
  AddressSet set{"127.0.0.1", "::1"};
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return set;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      set.insert(ipv4Text(std::span<const uint8_t, 4>(
          reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4)));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      set.insert(ipv6Text(std::span<const uint8_t, 16>(sin6->sin6_addr.s6_addr, 16)));
    }
  }
  freeifaddrs(list);
  return set;
}

}  // namespace quelvane
