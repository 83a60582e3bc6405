/*
 * Reads the adapter list from GetAdaptersAddresses into a buffer and copies each unicast and
 * anycast address out of it. addAddress keeps only IPv4 and IPv6 and ignores any other family.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include "platform/local_addresses.hpp"

namespace quelvane {
namespace {

void addAddress(std::vector<std::vector<uint8_t>>& out, const SOCKET_ADDRESS& address) {
  const sockaddr* sa = address.lpSockaddr;
  if (!sa) return;
  if (sa->sa_family == AF_INET) {
    const auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
    out.emplace_back(p, p + 4);
  } else if (sa->sa_family == AF_INET6) {
    const auto* p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    out.emplace_back(p, p + 16);
  }
}

}  // namespace

std::vector<std::vector<uint8_t>> interfaceAddresses() {
  std::vector<std::vector<uint8_t>> out;
  // Multicast and DNS server lists are not asked for, since neither is read below.
  const ULONG flags = GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_ALL_INTERFACES;
  // A first guess; on ERROR_BUFFER_OVERFLOW the call sets size to what it needs, and the next
  // attempt resizes to that.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the two calls; retry a few times.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // After four overflows, or any other error such as no adapters at all, the result is empty.
  if (rc != NO_ERROR) return out;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
       adapter = adapter->Next) {
    for (auto* u = adapter->FirstUnicastAddress; u; u = u->Next) addAddress(out, u->Address);
    for (auto* a = adapter->FirstAnycastAddress; a; a = a->Next) addAddress(out, a->Address);
  }
  return out;
}

}  // namespace quelvane
