#include "guard/list_text.hpp"

#include <algorithm>
#include <array>

#include "guard/dns_name.hpp"

namespace quelvane {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isIpv4(std::string_view s) {
  int parts = 0;
  while (true) {
    size_t n = 0;
    int value = 0;
    while (n < s.size() && isDigit(s[n]) && n < 4) value = value * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || value > 255) return false;
    ++parts;
    s.remove_prefix(n);
    if (s.empty()) return parts == 4;
    if (s.front() != '.' || parts == 4) return false;
    s.remove_prefix(1);
  }
}

// An IPv6 address as hosts files write it (::1, fe80::1%lo0), recognised by
// its alphabet: the lists need to tell an address from a name, not to use it.
bool isIpv6(std::string_view s) {
  s = s.substr(0, s.find('%'));
  if (std::count(s.begin(), s.end(), ':') < 2) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isHexDigit(c) || c == ':' || c == '.'; });
}

bool isAddress(std::string_view s) { return isIpv4(s) || isIpv6(s); }

// Bytes of adblock filter syntax (anchors, separators, options, cosmetic
// rules, exceptions, regular expressions) that no host name holds.
bool hasAdblockSyntax(std::string_view s) {
  return s.find_first_of("|^$#@/[]*=,~?&") != std::string_view::npos;
}

// The comment of a line starts at a "#" at its start or after a blank; a "#"
// inside a token is adblock syntax (example.org##.banner), not a comment.
std::string_view withoutComment(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' && (i == 0 || isBlank(line[i - 1]))) return line.substr(0, i);
  }
  return line;
}

// The next blank-separated token of `rest`, taken off it; empty at the end.
std::string_view nextToken(std::string_view& rest) {
  rest = trimBlanks(rest);
  const size_t end = std::find_if(rest.begin(), rest.end(), isBlank) - rest.begin();
  const std::string_view token = rest.substr(0, end);
  rest.remove_prefix(end);
  return token;
}

bool equalsAsciiFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

bool hasNonAscii(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Hands one name of a line to the sink, or counts why it is none.
struct Taker {
  ListForms forms;
  ListLineCounts& counts;
  ListNameSink& sink;

  void operator()(std::string_view token) const {
    if (isAddress(token)) {
      ++counts.local;
      return;
    }
    std::optional<std::string> n;
    if (forms == ListForms::kAll && hasNonAscii(token)) {
      // A name in another script: in its ASCII form, as a "dns_name" is.
      const bool wildcard = token.starts_with("*.");
      const DnsNameRule rule = readDnsNameRule(token.substr(wildcard ? 2 : 0));
      if (rule.valid && !rule.below) n = normaliseListName((wildcard ? "*." : "") + rule.name);
    } else {
      n = normaliseListName(token);
    }
    if (!n) {
      ++counts.invalid;
    } else if (isLocalListName(*n)) {
      ++counts.local;
    } else {
      sink.name(*n);
    }
  }
};

// dnsmasq: address=/name/.../answer, server=/name/.../server, local=/name/.
// Every name between the first and the last "/". Returns false for a line of
// another form.
bool readDnsmasq(std::string_view line, const Taker& take) {
  size_t keyword = 0;
  for (const std::string_view k : {"address=/", "server=/", "local=/"}) {
    if (line.starts_with(k)) keyword = k.size();
  }
  if (keyword == 0) return false;
  const size_t last = line.rfind('/');
  if (last < keyword) {  // no closing "/"
    ++take.counts.invalid;
    return true;
  }
  std::string_view names = line.substr(keyword, last - keyword);
  if (names.empty()) {
    ++take.counts.invalid;
    return true;
  }
  while (true) {
    const size_t slash = names.find('/');
    const std::string_view name = trimBlanks(names.substr(0, slash));
    // "#" stands for every name: not a list entry.
    if (name == "#") {
      ++take.counts.other;
    } else {
      take(name);
    }
    if (slash == std::string_view::npos) break;
    names.remove_prefix(slash + 1);
  }
  return true;
}

// unbound: local-zone: "name" type. A zone of a type that answers from the
// names' own data (transparent, typetransparent, nodefault ...) blocks nothing.
bool readUnbound(std::string_view line, const Taker& take) {
  constexpr std::string_view kKeyword = "local-zone:";
  if (!line.starts_with(kKeyword)) {
    // The other settings of an unbound file (server:, local-data: ...).
    const size_t end = std::find_if(line.begin(), line.end(), isBlank) - line.begin();
    const std::string_view first = line.substr(0, end);
    if (first.size() < 2 || !first.ends_with(':') || first.find(':') != first.size() - 1 ||
        !std::all_of(first.begin(), first.end() - 1,
                     [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; })) {
      return false;
    }
    ++take.counts.other;
    return true;
  }
  std::string_view rest = line.substr(kKeyword.size());
  std::string_view name = nextToken(rest);
  const std::string_view type = nextToken(rest);
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  if (name.empty() || type.empty()) {
    ++take.counts.invalid;
  } else if (type.find("transparent") != std::string_view::npos || type == "nodefault" || type == "inform" ||
             type == "noview") {
    ++take.counts.other;
  } else {
    take(name);
  }
  return true;
}

// An RPZ zone's record: owner [ttl] [class] type data. "CNAME ." is the
// zone's NXDOMAIN action; other records (SOA, NS, passthru ...) block
// nothing. Returns false for a line that is no record.
bool readRpz(std::string_view raw, std::string_view line, ListLineContext& context, const Taker& take) {
  std::string_view rest = line;
  // A record without an owner of its own (the line starts blank) belongs to
  // the previous owner: the zone's apex records in practice.
  const bool ownerless = isBlank(raw.front());
  const std::string_view owner = ownerless ? std::string_view() : nextToken(rest);
  if (equalsAsciiFold(owner, "$ORIGIN")) {
    const std::string_view origin = nextToken(rest);
    if (origin == ".") {
      context.origin.clear();
    } else if (std::optional<std::string> n = normaliseListName(origin); n && !n->starts_with("*.")) {
      context.origin = *n;
    } else {
      ++take.counts.invalid;
      return true;
    }
    ++take.counts.other;
    return true;
  }
  if (owner.starts_with('$')) {  // $TTL, $INCLUDE
    ++take.counts.other;
    return true;
  }
  std::string_view type = nextToken(rest);
  for (int skipped = 0; skipped < 2; ++skipped) {  // a TTL and a class, either order
    const bool ttl = !type.empty() && std::all_of(type.begin(), type.end(), isDigit);
    const bool klass =
        equalsAsciiFold(type, "IN") || equalsAsciiFold(type, "CH") || equalsAsciiFold(type, "HS");
    if (!ttl && !klass) break;
    type = nextToken(rest);
  }
  static constexpr std::array<std::string_view, 9> kTypes = {"CNAME", "SOA", "NS",    "A",  "AAAA",
                                                             "TXT",   "MX",  "DNAME", "PTR"};
  if (std::none_of(kTypes.begin(), kTypes.end(),
                   [&](std::string_view t) { return equalsAsciiFold(type, t); })) {
    return false;
  }
  const size_t open = rest.find('(');
  context.inParentheses = open != std::string_view::npos && rest.find(')', open) == std::string_view::npos;
  std::string_view data = nextToken(rest);
  const std::string_view after = nextToken(rest);
  if (!equalsAsciiFold(type, "CNAME") || data != "." || (!after.empty() && !after.starts_with(';')) ||
      ownerless) {
    ++take.counts.other;
    return true;
  }
  if (owner == "@" || owner == "*.@") {
    ++take.counts.invalid;  // the zone itself
    return true;
  }
  if (owner.ends_with('.') || context.origin.empty()) {
    take(owner);
    return true;
  }
  std::string name(owner);
  name += '.';
  name += context.origin;
  take(name);
  return true;
}

}  // namespace

std::optional<std::string> normaliseListName(std::string_view token) {
  const bool wildcard = token.starts_with("*.");
  if (wildcard) token.remove_prefix(2);
  if (token.ends_with('.')) token.remove_suffix(1);
  if (token.empty() || token.size() > 253) return std::nullopt;
  std::string out = wildcard ? "*." : "";
  out.reserve(out.size() + token.size());
  size_t label = 0;  // length of the label so far
  for (const char c : token) {
    if (c == '.') {
      if (label == 0) return std::nullopt;
      label = 0;
    } else if (++label > 63) {
      return std::nullopt;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      continue;
    } else if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '_')) {
      return std::nullopt;
    }
    out.push_back(c);
  }
  if (label == 0) return std::nullopt;
  return out;
}

bool isLocalListName(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kLocal = {"localhost",
                                                             "localhost.localdomain",
                                                             "local",
                                                             "broadcasthost",
                                                             "localhost4",
                                                             "localhost6",
                                                             "localhost4.localdomain4",
                                                             "localhost6.localdomain6",
                                                             "localdomain"};
  if (std::find(kLocal.begin(), kLocal.end(), name) != kLocal.end()) return true;
  if (name.starts_with("ip6-") && name.find('.') == std::string_view::npos) return true;
  return isAddress(name);
}

void readListLine(std::string_view line, ListForms forms, ListLineContext& context, ListLineCounts& counts,
                  ListNameSink& sink) {
  const std::string_view raw = line;
  line = trimBlanks(line);
  if (line.empty() || line.front() == '!') return;  // "!": adblock's comment
  if (forms == ListForms::kAll) {
    if (line.front() == ';') return;  // a zone file's comment
    if (context.inParentheses) {      // the rest of a record written over several lines
      context.inParentheses = line.find(')') == std::string_view::npos;
      ++counts.other;
      return;
    }
  }
  line = trimBlanks(withoutComment(line));
  if (line.empty()) return;
  const Taker take{forms, counts, sink};
  if (forms == ListForms::kAll && (readDnsmasq(line, take) || readUnbound(line, take))) return;

  const size_t blank = std::find_if(line.begin(), line.end(), isBlank) - line.begin();
  const std::string_view first = line.substr(0, blank);
  if (blank == line.size()) {  // one token: a name, ||name^, or other adblock syntax
    if (first.starts_with("||") && first.ends_with('^') && first.size() > 3 &&
        !hasAdblockSyntax(first.substr(2, first.size() - 3))) {
      take(first.substr(2, first.size() - 3));
    } else if (first.starts_with("*.") && !hasAdblockSyntax(first.substr(2))) {
      take(first);
    } else if (hasAdblockSyntax(first)) {
      ++counts.other;
    } else {
      take(first);
    }
    return;
  }
  if (!isAddress(first)) {  // several tokens that are no hosts line
    if (forms == ListForms::kAll && readRpz(raw, line, context, take)) return;
    ++(hasAdblockSyntax(line) ? counts.other : counts.invalid);
    return;
  }
  // A hosts line: an address, then one or more names.
  std::string_view rest = line.substr(blank);
  while (true) {
    const std::string_view token = nextToken(rest);
    if (token.empty()) break;
    if (hasAdblockSyntax(token)) {
      ++counts.invalid;
    } else {
      take(token);
    }
  }
}

}  // namespace quelvane
