// The one textual form of addresses used in events and in the local address
// set, so that every comparison between them compares like with like.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quelvane {

// Dotted decimal without leading zeros ("127.0.0.1").
std::string ipv4Text(std::span<const uint8_t, 4> addr);

// RFC 5952 text ("2001:db8::1"); an IPv4-mapped address (::ffff:a.b.c.d) is
// written as its dotted IPv4 address. Never a zone, port or prefix length.
std::string ipv6Text(std::span<const uint8_t, 16> addr);

// The same texts written over `out`, reusing its storage: the packet parser
// writes them straight into an event's fields.
void assignIpv4Text(std::string& out, std::span<const uint8_t, 4> addr);
void assignIpv6Text(std::string& out, std::span<const uint8_t, 16> addr);

}  // namespace quelvane
