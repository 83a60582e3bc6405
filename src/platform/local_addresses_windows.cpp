#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <span>
#include <vector>

#include "guard/address_text.hpp"
#include "platform/local_addresses.hpp"

namespace quelvane {
namespace {

void addAddress(AddressSet& set, const SOCKET_ADDRESS& address) {
  const sockaddr* sa = address.lpSockaddr;
  if (!sa) return;
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    set.insert(ipv4Text(std::span<const uint8_t, 4>(
        reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4)));
  } else if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    set.insert(ipv6Text(std::span<const uint8_t, 16>(
        reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16)));
  }
}

}  // namespace

AddressSet discoverLocalIPs() {
  AddressSet set{"127.0.0.1", "::1"};
  const ULONG flags = GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_ALL_INTERFACES;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the two calls; retry a few times.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return set;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
       adapter = adapter->Next) {
    for (auto* u = adapter->FirstUnicastAddress; u; u = u->Next) addAddress(set, u->Address);
    for (auto* a = adapter->FirstAnycastAddress; a; a = a->Next) addAddress(set, a->Address);
  }
  return set;
}

}  // namespace quelvane
