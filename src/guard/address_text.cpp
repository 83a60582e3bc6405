#include "guard/address_text.hpp"

#include <algorithm>
#include <charconv>

namespace quelvane {

std::string ipv4Text(std::span<const uint8_t, 4> addr) {
  // Each byte is converted into a buffer of its own: GCC's -O3 overflow
  // analysis cannot follow a shared buffer's pointer through to_chars.
  std::string text;
  text.reserve(15);
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text += '.';
    char digits[3];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, addr[i]).ptr);
  }
  return text;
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
