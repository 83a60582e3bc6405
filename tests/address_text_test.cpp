/*
 * Checks the text forms of IPv4 and IPv6 addresses and the host's local address set against fixed
 * expected strings. The v6 helper builds the 16 bytes that ipv6Text and localAddressSet take from
 * eight 16-bit groups. Each test then compares one call's result with a literal text or set, so
 * any change in formatting shows up as a mismatch.
 */
#include "guard/address_text.hpp"

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "guard/address_set.hpp"

namespace quelvane {
namespace {

// Callers give exactly eight groups, each filling two bytes of the 16, high byte first in network
// order: 0x2001 becomes 0x20 then 0x01.
std::array<uint8_t, 16> v6(std::initializer_list<uint16_t> groups) {
  std::array<uint8_t, 16> a{};
  size_t i = 0;
  for (uint16_t g : groups) {
    a[i++] = static_cast<uint8_t>(g >> 8);
    a[i++] = static_cast<uint8_t>(g);
  }
  return a;
}

TEST(AddressText, Ipv4IsDottedDecimalWithoutLeadingZeros) {
  EXPECT_EQ(ipv4Text(std::array<uint8_t, 4>{127, 0, 0, 1}), "127.0.0.1");
  EXPECT_EQ(ipv4Text(std::array<uint8_t, 4>{255, 10, 0, 9}), "255.10.0.9");
  // All-zero and all-ones octets show that each octet is written in decimal with no padding.
  EXPECT_EQ(ipv4Text(std::array<uint8_t, 4>{0, 0, 0, 0}), "0.0.0.0");
  EXPECT_EQ(ipv4Text(std::array<uint8_t, 4>{255, 255, 255, 255}), "255.255.255.255");  // longest text
}

// Each case pairs an address with its expected text: lowercase hex, leading zeros dropped, and
// only the longest run of two or more zero groups shortened to "::", the first one on a tie.
TEST(AddressText, Ipv6FollowsRfc5952) {
  struct Case {
    std::array<uint8_t, 16> addr;
    const char* text;
  } cases[] = {
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {v6({0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}), "2001:db8:0:1::1"},     // single zero group stays "0"
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},   // first of two equal runs
      {v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},           // longest run wins
      {v6({0xfe80, 0, 0, 0, 0xABCD, 0x12, 0, 0}), "fe80::abcd:12:0:0"},
      {v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {v6({1, 2, 3, 4, 5, 6, 7, 8}), "1:2:3:4:5:6:7:8"},
      {v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},  // longest text
      {v6({0x2001, 0x10, 0x100, 0x1000, 0, 0, 0, 0}), "2001:10:100:1000::"},
      // IPv4-mapped becomes dotted IPv4; IPv4-compatible (deprecated) does not.
      {v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}), "192.0.2.1"},
      {v6({0, 0, 0, 0, 0, 0, 0xc000, 0x0201}), "::c000:201"},
      {v6({0, 0, 0, 0, 0xffff, 0, 0xc000, 0x0201}), "::ffff:0:c000:201"},
  };
  for (const auto& c : cases) EXPECT_EQ(ipv6Text(c.addr), c.text);
}

// The host's set has the loopback texts always, and each interface address
// in the texts events carry: an IPv4-mapped one as dotted IPv4.
TEST(AddressText, LocalAddressSetUsesTheEventTexts) {
  const std::array<uint8_t, 16> mapped = v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201});
  const std::array<uint8_t, 16> global = v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
  // The three-byte entry is neither an IPv4 nor an IPv6 length, and the expected set holds no text
  // for it.
  const std::vector<std::vector<uint8_t>> interfaces = {
      {192, 0, 2, 10}, {mapped.begin(), mapped.end()}, {global.begin(), global.end()}, {1, 2, 3}};
  EXPECT_EQ(localAddressSet(interfaces),
            (AddressSet{"127.0.0.1", "::1", "192.0.2.10", "192.0.2.1", "2001:db8::1"}));
  // With no interfaces, only the two loopback texts remain.
  EXPECT_EQ(localAddressSet({}), (AddressSet{"127.0.0.1", "::1"}));
}

}  // namespace
}  // namespace quelvane
