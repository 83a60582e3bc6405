// DNS names and types as events carry them and rules name them.
//
// An event's name is in the presentation form the question reader writes:
// lower-case ASCII labels joined by ".", no final dot, "." for the root; a
// byte that is not a letter, digit, "-" or "_" as \DDD, a "." inside a label
// as "\.". A rule's "dns_name" is brought to that same form once, when the
// policy is stored, so that matching is a comparison of texts at label
// boundaries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelvane {

// The mnemonic of a DNS type (RFC 1035 and the IANA registry: "A", "NS",
// "AAAA", "HTTPS", ...), or an empty view for a type without one.
std::string_view dnsTypeMnemonic(uint16_t type);

// The type a text names: a mnemonic or the RFC 3597 form TYPE<n>, either in
// any ASCII case. nullopt for anything else (white space included).
std::optional<uint16_t> dnsTypeNumber(std::string_view text);

// What a rule's "dns_name" asks for.
struct DnsNameRule {
  // False when the value is not a name: it then matches no event.
  bool valid = false;
  // The value started with "*.": only names strictly below `name` match.
  bool below = false;
  // The name in the events' presentation form; empty for the root.
  std::string name;
};

// A "dns_name" value without the white space at either end, save an
// escaped one at its end ("a\\ " keeps its space: the name's last byte).
std::string_view trimDnsName(std::string_view value);

// Reads a "dns_name" value as written, neither blank nor "*" once trimmed
// (by trimDnsName): one final dot is ignored, letters are compared
// lower-cased, escapes (\DDD, \X) are read as in a zone file, and a value
// with bytes outside ASCII is first turned as a whole into its ASCII form
// by IDNA (which maps other scripts' full stops to dots). Labels must be 1
// to 63 bytes and the whole name at most 255 bytes on the wire.
DnsNameRule readDnsNameRule(std::string_view value);

// The same into `rule`, reusing the capacity of its name: for reading many
// rules one after another.
void readDnsNameRule(std::string_view value, DnsNameRule& rule);

// Calls `visit(suffix, whole)` for each label-boundary suffix of an event's
// name: the whole name first, then each shorter one down to the last label,
// then the root (an empty suffix). The root name "." is the root, once, as a
// whole name; an empty name has no suffixes. `visit` returns false to stop.
template <typename Visit>
void forEachDnsSuffix(std::string_view name, Visit&& visit) {
  if (name.empty()) return;
  if (name == ".") {
    visit(std::string_view(), true);
    return;
  }
  if (!visit(name, true)) return;
  for (size_t i = 0; i < name.size();) {
    const char c = name[i];
    if (c == '\\') {
      // "\DDD" or "\X": neither holds a boundary.
      const bool digits = i + 1 < name.size() && name[i + 1] >= '0' && name[i + 1] <= '9';
      i += digits ? 4 : 2;
    } else if (c == '.') {
      ++i;
      if (i < name.size() && !visit(name.substr(i), false)) return;
    } else {
      ++i;
    }
  }
  visit(std::string_view(), false);
}

// True when an event named `eventName` (presentation form, lower-case)
// matches the rule `rule`. REQUIRES: rule.valid.
bool dnsNameMatches(const DnsNameRule& rule, std::string_view eventName);

}  // namespace quelvane
