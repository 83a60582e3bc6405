#include "guard/dns_name.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "guard/unicode_text.hpp"
#include "platform/idna.hpp"

namespace quelvane {
namespace {

struct TypeName {
  uint16_t type;
  std::string_view name;
};

// The resource record types of the IANA registry that have a mnemonic, in
// order of their numbers.
constexpr TypeName kTypes[] = {
    {1, "A"},          {2, "NS"},          {3, "MD"},        {4, "MF"},         {5, "CNAME"},      {6, "SOA"},
    {7, "MB"},         {8, "MG"},          {9, "MR"},        {10, "NULL"},      {11, "WKS"},       {12, "PTR"},
    {13, "HINFO"},     {14, "MINFO"},      {15, "MX"},       {16, "TXT"},       {17, "RP"},        {18, "AFSDB"},
    {19, "X25"},       {20, "ISDN"},       {21, "RT"},       {22, "NSAP"},      {23, "NSAP-PTR"},  {24, "SIG"},
    {25, "KEY"},       {26, "PX"},         {27, "GPOS"},     {28, "AAAA"},      {29, "LOC"},       {30, "NXT"},
    {31, "EID"},       {32, "NIMLOC"},     {33, "SRV"},      {34, "ATMA"},      {35, "NAPTR"},     {36, "KX"},
    {37, "CERT"},      {38, "A6"},         {39, "DNAME"},    {40, "SINK"},      {41, "OPT"},       {42, "APL"},
    {43, "DS"},        {44, "SSHFP"},      {45, "IPSECKEY"}, {46, "RRSIG"},     {47, "NSEC"},      {48, "DNSKEY"},
    {49, "DHCID"},     {50, "NSEC3"},      {51, "NSEC3PARAM"}, {52, "TLSA"},    {53, "SMIMEA"},    {55, "HIP"},
    {56, "NINFO"},     {57, "RKEY"},       {58, "TALINK"},   {59, "CDS"},       {60, "CDNSKEY"},   {61, "OPENPGPKEY"},
    {62, "CSYNC"},     {63, "ZONEMD"},     {64, "SVCB"},     {65, "HTTPS"},     {99, "SPF"},       {100, "UINFO"},
    {101, "UID"},      {102, "GID"},       {103, "UNSPEC"},  {104, "NID"},      {105, "L32"},      {106, "L64"},
    {107, "LP"},       {108, "EUI48"},     {109, "EUI64"},   {249, "TKEY"},     {250, "TSIG"},     {251, "IXFR"},
    {252, "AXFR"},     {253, "MAILB"},     {254, "MAILA"},   {255, "ANY"},      {256, "URI"},      {257, "CAA"},
    {258, "AVC"},      {259, "DOA"},       {260, "AMTRELAY"}, {261, "RESINFO"}, {32768, "TA"},     {32769, "DLV"},
};

constexpr size_t kLongestMnemonic = 10;

// The same table in order of the names, for reading a rule's or an event's
// type text.
const std::array<TypeName, std::size(kTypes)>& typesByName() {
  static const auto sorted = [] {
    std::array<TypeName, std::size(kTypes)> a;
    std::copy(std::begin(kTypes), std::end(kTypes), a.begin());
    std::sort(a.begin(), a.end(), [](const TypeName& x, const TypeName& y) { return x.name < y.name; });
    return a;
  }();
  return sorted;
}

char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bytes that stand for themselves in a name's presentation form.
bool isPlainNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || isDigit(static_cast<char>(c)) || c == '-' || c == '_';
}

void appendNameByte(std::string& out, unsigned char c) {
  c = static_cast<unsigned char>(lowerAscii(static_cast<char>(c)));
  if (isPlainNameByte(c)) {
    out.push_back(static_cast<char>(c));
  } else if (c == '.') {
    out += "\\.";
  } else {
    const char escaped[4] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                             static_cast<char>('0' + c % 10)};
    out.append(escaped, 4);
  }
}

// True when the dot at `at` is escaped: an odd number of backslashes
// stands before it.
bool escapedAt(std::string_view s, size_t at) {
  size_t backslashes = 0;
  while (at > backslashes && s[at - backslashes - 1] == '\\') ++backslashes;
  return backslashes % 2 == 1;
}

bool hasNonAscii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Most names in block lists are plain: labels of lower-case letters,
// digits, "-" and "_", each of which stands for itself, so the name is its
// own presentation form. Writes it to `out` when `v` is such a valid name;
// false otherwise (anything else is read byte by byte).
bool readPlainName(std::string_view v, std::string& out) {
  size_t label = 0;
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (!isPlainNameByte(c) || ++label > 63) {
      return false;
    }
  }
  // On the wire: a length byte per label, the labels' bytes, and the root's.
  if (!v.empty() && (label == 0 || v.size() + 2 > 255)) return false;
  out.assign(v);
  return true;
}

}  // namespace

std::string_view dnsTypeMnemonic(uint16_t type) {
  const auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), type,
                                   [](const TypeName& t, uint16_t v) { return t.type < v; });
  return it != std::end(kTypes) && it->type == type ? it->name : std::string_view();
}

std::optional<uint16_t> dnsTypeNumber(std::string_view text) {
  if (text.size() > 4 && upperAscii(text[0]) == 'T' && upperAscii(text[1]) == 'Y' && upperAscii(text[2]) == 'P' &&
      upperAscii(text[3]) == 'E' && isDigit(text[4])) {
    uint32_t n = 0;
    for (size_t i = 4; i < text.size(); ++i) {
      if (!isDigit(text[i])) return std::nullopt;
      n = n * 10 + static_cast<uint32_t>(text[i] - '0');
      if (n > 0xffff) return std::nullopt;
    }
    return static_cast<uint16_t>(n);
  }
  if (text.empty() || text.size() > kLongestMnemonic) return std::nullopt;
  char upper[kLongestMnemonic];
  std::transform(text.begin(), text.end(), upper, upperAscii);
  const std::string_view key(upper, text.size());
  const auto& byName = typesByName();
  const auto it = std::lower_bound(byName.begin(), byName.end(), key,
                                   [](const TypeName& t, std::string_view v) { return t.name < v; });
  if (it == byName.end() || it->name != key) return std::nullopt;
  return it->type;
}

DnsNameRule readDnsNameRule(std::string_view value) {
  DnsNameRule rule;
  readDnsNameRule(value, rule);
  return rule;
}

std::string_view trimDnsName(std::string_view value) {
  std::string_view v = trimSpace(value);
  const size_t end = static_cast<size_t>(v.data() - value.data()) + v.size();
  if (!v.empty() && end < value.size() && escapedAt(value, end)) {
    size_t length = 1;
    decodeRune(value.substr(end), length);
    v = std::string_view(v.data(), v.size() + length);
  }
  return v;
}

void readDnsNameRule(std::string_view value, DnsNameRule& rule) {
  rule.valid = false;
  rule.below = false;
  rule.name.clear();
  std::string_view v = trimDnsName(value);
  if (v.size() >= 2 && v[0] == '*' && v[1] == '.') {
    rule.below = true;
    v.remove_prefix(2);
  }
  // One final dot is the root's; a second one makes an empty label.
  const auto dropFinalDot = [](std::string_view& name) {
    if (name.empty() || name.back() != '.' || escapedAt(name, name.size() - 1)) return false;
    name.remove_suffix(1);
    return true;
  };
  const bool dropped = dropFinalDot(v);
  if (readPlainName(v, rule.name)) {
    rule.valid = true;
    return;
  }
  std::string ascii;
  if (hasNonAscii(v)) {
    // IDNA maps the whole value, its label separators too: a full stop of
    // another script (U+3002, U+FF0E, U+FF61) becomes a dot, which may be
    // the "*." before the name or the final dot.
    if (!idnaToAscii(v, ascii) || hasNonAscii(ascii)) return;
    v = ascii;
    if (!rule.below && v.size() >= 2 && v[0] == '*' && v[1] == '.') {
      rule.below = true;
      v.remove_prefix(2);
    }
    if (!dropped) dropFinalDot(v);
  }

  // The labels, read as a zone file writes them and written back in the
  // events' form; the wire length counts each label's length byte and the
  // root's.
  std::string& out = rule.name;
  out.reserve(v.size());
  size_t wire = 1, label = 0;
  for (size_t i = 0; i < v.size();) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == '.') {
      if (label == 0) return;  // an empty label
      out.push_back('.');
      label = 0;
      ++i;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= v.size()) return;
      if (isDigit(v[i + 1])) {
        if (i + 3 >= v.size() || !isDigit(v[i + 2]) || !isDigit(v[i + 3])) return;
        const int n = (v[i + 1] - '0') * 100 + (v[i + 2] - '0') * 10 + (v[i + 3] - '0');
        if (n > 255) return;
        c = static_cast<unsigned char>(n);
        i += 4;
      } else {
        c = static_cast<unsigned char>(v[i + 1]);
        i += 2;
      }
    } else {
      ++i;
    }
    if (label == 0) ++wire;  // the label's length byte
    if (++label > 63 || ++wire > 255) return;
    appendNameByte(out, c);
  }
  if (!v.empty() && label == 0) return;  // a final empty label: two final dots
  rule.valid = true;
}

bool dnsNameMatches(const DnsNameRule& rule, std::string_view eventName) {
  bool matched = false;
  forEachDnsSuffix(eventName, [&](std::string_view suffix, bool whole) {
    if (whole && rule.below) return true;
    matched = suffix == rule.name;
    return !matched;
  });
  return matched;
}

}  // namespace quelvane
