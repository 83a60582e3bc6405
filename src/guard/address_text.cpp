#include "guard/address_text.hpp"

#include "guard/address_set.hpp"

#include <algorithm>
#include <array>

namespace quelvane {
namespace {

// The longest texts: "255.255.255.255" (15) and eight full groups with seven
// colons (39).
constexpr size_t kIPv4TextMax = 15;
constexpr size_t kIPv6TextMax = 39;

// The decimal text of every octet value, without leading zeros.
struct OctetText {
  char digits[3];
  uint8_t length;
};
constexpr std::array<OctetText, 256> kOctets = [] {
  std::array<OctetText, 256> table{};
  for (int v = 0; v < 256; ++v) {
    OctetText& t = table[static_cast<size_t>(v)];
    if (v >= 100) t.digits[t.length++] = static_cast<char>('0' + v / 100);
    if (v >= 10) t.digits[t.length++] = static_cast<char>('0' + v / 10 % 10);
    t.digits[t.length++] = static_cast<char>('0' + v % 10);
  }
  return table;
}();

// Writes `v` in decimal without leading zeros; at most three characters.
char* putDecimal(char* p, uint8_t v) {
  const OctetText& t = kOctets[v];
  p[0] = t.digits[0];
  p[1] = t.digits[1];
  p[2] = t.digits[2];
  return p + t.length;
}

// Writes `v` in lower-case hexadecimal without leading zeros; at most four
// characters.
char* putHex(char* p, uint16_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  int shift = 12;
  while (shift > 0 && (v >> shift) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) *p++ = kHex[(v >> shift) & 0xF];
  return p;
}

// Formatting writes a bounded number of characters with no failure path, so
// the buffers below are sized by the longest text, not checked per write.
char* putIPv4(char* p, std::span<const uint8_t, 4> addr) {
  p = putDecimal(p, addr[0]);
  for (size_t i = 1; i < 4; ++i) {
    *p++ = '.';
    p = putDecimal(p, addr[i]);
  }
  return p;
}

}  // namespace

void assignIpv4Text(std::string& out, std::span<const uint8_t, 4> addr) {
  // putDecimal always writes three bytes; the last octet starts at index 12
  // at the latest, so even those stay inside the longest text's length.
  char buf[kIPv4TextMax];
  out.assign(buf, putIPv4(buf, addr));
}

void assignIpv6Text(std::string& out, std::span<const uint8_t, 16> addr) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(addr.begin(), addr.begin() + 12, kMappedPrefix)) {
    assignIpv4Text(out, addr.subspan<12, 4>());
    return;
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

  char buf[kIPv6TextMax];
  char* p = buf;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      *p++ = ':';
      *p++ = ':';
      i += bestLen - 1;
      continue;
    }
    if (i > 0 && i != bestStart + bestLen) *p++ = ':';
    p = putHex(p, groups[i]);
  }
  out.assign(buf, p);
}

std::string ipv4Text(std::span<const uint8_t, 4> addr) {
  std::string text;
  assignIpv4Text(text, addr);
  return text;
}

std::string ipv6Text(std::span<const uint8_t, 16> addr) {
  std::string text;
  assignIpv6Text(text, addr);
  return text;
}

AddressSet localAddressSet(std::span<const std::vector<uint8_t>> addresses) {
  AddressSet set{"127.0.0.1", "::1"};
  for (const std::vector<uint8_t>& a : addresses) {
    if (a.size() == 4) set.insert(ipv4Text(std::span<const uint8_t, 4>(a.data(), 4)));
    if (a.size() == 16) set.insert(ipv6Text(std::span<const uint8_t, 16>(a.data(), 16)));
  }
  return set;
}

}  // namespace quelvane
