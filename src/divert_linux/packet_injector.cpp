/*
 * Opens one raw socket per IP family, to be created by open() before any send() and both closed by
 * the destructor; send() reads the version from the packet's first byte, takes the destination
 * address from its header to choose the socket and address, and retries only when interrupted.
 */
#include "divert_linux/packet_injector.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace quelvane::nfdivert {
namespace {

int rawSocket(int family, int& error) {
  const int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<PacketInjector> PacketInjector::open(int& error) {
  const int v4 = rawSocket(AF_INET, error);
  if (v4 < 0) return nullptr;
  const int v6 = rawSocket(AF_INET6, error);
  // Closes the IPv4 socket so a failed second open leaves no descriptor behind.
  if (v6 < 0) {
    close(v4);
    return nullptr;
  }
  std::unique_ptr<PacketInjector> injector(new (std::nothrow) PacketInjector(v4, v6));
  // Allocation failure: both descriptors are closed and null is returned with ENOMEM.
  if (!injector) {
    close(v4);
    close(v6);
    error = ENOMEM;
  }
  return injector;
}

PacketInjector::~PacketInjector() {
  close(v4_);
  close(v6_);
}

int PacketInjector::send(const uint8_t* packet, uint32_t length, uint32_t interface) const {
  if (packet == nullptr || length == 0) return EINVAL;
  sockaddr_storage to{};
  socklen_t toLength;
  int fd;
  // The high nibble of the first byte, e.g. 0x45 >> 4 = 4.
  switch (packet[0] >> 4) {
    case 4: {
      if (length < 20) return EINVAL;
      auto* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      // The IPv4 destination sits at header bytes 16 to 19.
      std::memcpy(&a->sin_addr, packet + 16, 4);
      toLength = sizeof *a;
      fd = v4_;
      break;
    }
    case 6: {
      if (length < 40) return EINVAL;
      auto* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      // The IPv6 destination sits at header bytes 24 to 39.
      std::memcpy(&a->sin6_addr, packet + 24, 16);
      // A link-local address names no interface by itself, so `interface` supplies one.
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&a->sin6_addr)) {
        a->sin6_scope_id = interface;
      }
      toLength = sizeof *a;
      fd = v6_;
      break;
    }
    default:
      return EINVAL;
  }
  for (;;) {
    const ssize_t sent = sendto(fd, packet, length, 0, reinterpret_cast<const sockaddr*>(&to), toLength);
    if (sent >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace quelvane::nfdivert
