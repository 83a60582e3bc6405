#include "guard/address_text.hpp"

#include <algorithm>
#include <charconv>

namespace quelvane {

std::string ipv4Text(std::span<const uint8_t, 4> addr) {
  char buf[16];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    p = std::to_chars(p, buf + sizeof buf, addr[i]).ptr;
  }
  return std::string(buf, p);
}

std::string ipv6Text(std::span<const uint8_t, 16> addr) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(addr.begin(), addr.begin() + 12, kMappedPrefix)) {
    return ipv4Text(addr.subspan<12, 4>());
  }

  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(addr[2 * i] << 8 | addr[2 * i + 1]);

  // The longest run of two or more zero groups becomes "::"; the first one
  // wins a tie.
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }

  char buf[40];
  char* p = buf;
  char* const end = buf + sizeof buf;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      *p++ = ':';
      *p++ = ':';
      i += bestLen - 1;
      continue;
    }
    if (i > 0 && i != bestStart + bestLen) *p++ = ':';
    p = std::to_chars(p, end, groups[i], 16).ptr;
  }
  return std::string(buf, p);
}

}  // namespace quelvane
