#include "blocklist/block_list.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace quelvane::blocklist {
namespace {

// Between the labels of a sort key: below every byte a valid label holds.
constexpr char kKeySeparator = '\x01';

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

// Reads one line, calling `name` with each normalised name it gives.
template <typename F>
void readLineInto(std::string_view line, ListCounts& counts, F&& name) {
  line = trimBlanks(line);
  if (line.empty() || line.front() == '!') return;  // "!": adblock's comment
  line = trimBlanks(withoutComment(line));
  if (line.empty()) return;

  // Each name of the line: an address literal is the host's own, never a rule.
  const auto take = [&](std::string_view token) {
    if (isAddress(token)) {
      ++counts.local;
      return;
    }
    std::optional<std::string> n = normaliseName(token);
    if (!n) {
      ++counts.invalid;
    } else if (isLocalName(*n)) {
      ++counts.local;
    } else {
      name(*n);
    }
  };

  const size_t blank = std::find_if(line.begin(), line.end(), isBlank) - line.begin();
  const std::string_view first = line.substr(0, blank);
  if (blank == line.size()) {  // one token: a name, ||name^, or other adblock syntax
    if (first.starts_with("||") && first.ends_with('^') && first.size() > 3 &&
        !hasAdblockSyntax(first.substr(2, first.size() - 3))) {
      take(first.substr(2, first.size() - 3));
    } else if (first.starts_with("*.") && !hasAdblockSyntax(first.substr(2))) {
      take(first);
    } else if (hasAdblockSyntax(first)) {
      ++counts.adblock;
    } else {
      take(first);
    }
    return;
  }
  if (!isAddress(first)) {  // several tokens that are no hosts line
    ++(hasAdblockSyntax(line) ? counts.adblock : counts.invalid);
    return;
  }
  // A hosts line: an address, then one or more names.
  std::string_view rest = line.substr(blank);
  while (true) {
    rest = trimBlanks(rest);
    if (rest.empty()) break;
    const size_t end = std::find_if(rest.begin(), rest.end(), isBlank) - rest.begin();
    const std::string_view token = rest.substr(0, end);
    if (hasAdblockSyntax(token)) {
      ++counts.invalid;
    } else {
      take(token);
    }
    rest.remove_prefix(end);
  }
}

}  // namespace

std::optional<std::string> normaliseName(std::string_view token) {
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

bool isLocalName(std::string_view name) {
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

LineReading readLine(std::string_view line) {
  LineReading r;
  readLineInto(line, r.counts, [&](const std::string& n) { r.names.push_back(n); });
  return r;
}

void BlockListMerger::add(std::string_view name, uint16_t list) {
  Entry e{};
  e.wildcard = name.starts_with("*.");
  if (e.wildcard) name.remove_prefix(2);
  e.offset = keys_.size();
  e.length = static_cast<uint16_t>(name.size());
  e.list = list;
  e.seq = entries_.size();
  // The labels from the right: "ads.example.org" is "org", "example", "ads".
  size_t end = name.size();
  while (true) {
    const size_t dot = name.rfind('.', end - 1);
    const size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    keys_.append(name.data() + start, end - start);
    if (start == 0) break;
    keys_.push_back(kKeySeparator);
    end = dot;
  }
  entries_.push_back(e);
}

void BlockListMerger::nameOf(const Entry& e, std::string& out) const {
  out.assign(e.wildcard ? "*." : "");
  const std::string_view key = keyOf(e);
  size_t end = key.size();
  while (true) {
    const size_t sep = key.rfind(kKeySeparator, end - 1);
    const size_t start = sep == std::string_view::npos ? 0 : sep + 1;
    out.append(key.data() + start, end - start);
    if (start == 0) break;
    out.push_back('.');
    end = sep;
  }
}

std::optional<ListError> BlockListMerger::addList(std::string label, std::string_view contents) {
  if (labels_.size() > UINT16_MAX) return ListError{0, "too many lists (at most 65536)"};
  const auto list = static_cast<uint16_t>(labels_.size());
  const size_t entriesBefore = entries_.size();
  const size_t keysBefore = keys_.size();
  ListCounts counts;
  const auto fail = [&](size_t line, std::string message) {
    entries_.resize(entriesBefore);
    keys_.resize(keysBefore);
    return ListError{line, std::move(message)};
  };

  if (contents.starts_with("\xEF\xBB\xBF")) contents.remove_prefix(3);  // a UTF-8 byte order mark
  size_t lineNumber = 0;
  while (!contents.empty()) {
    ++lineNumber;
    const size_t newline = contents.find('\n');
    std::string_view line = contents.substr(0, newline);
    contents.remove_prefix(newline == std::string_view::npos ? contents.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (std::memchr(line.data(), '\0', line.size()) != nullptr) {
      return fail(lineNumber, "binary data (a NUL byte), not a text list");
    }
    if (line.size() > kMaxLineBytes) {
      return fail(lineNumber, "line longer than " + std::to_string(kMaxLineBytes) + " bytes");
    }
    readLineInto(line, counts, [&](const std::string& n) { add(n, list); });
  }
  labels_.push_back(std::move(label));
  counts_.push_back(counts);
  return std::nullopt;
}

void BlockListMerger::merge() {
  std::sort(entries_.begin(), entries_.end(), [this](const Entry& a, const Entry& b) {
    if (const int c = keyOf(a).compare(keyOf(b)); c != 0) return c < 0;
    if (a.wildcard != b.wildcard) return !a.wildcard;  // a name before "*." of it
    return a.seq < b.seq;
  });
  // The names below a kept name follow it without a gap, so the last kept
  // name is the only one that can cover the next. A name given again is a
  // repeat, whether its first place was kept or covered.
  size_t kept = 0;
  std::optional<Entry> previous;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry e = entries_[i];
    const std::string_view n = keyOf(e);
    const bool repeat = previous && previous->wildcard == e.wildcard && keyOf(*previous) == n;
    previous = e;
    if (repeat) {
      ++counts_[e.list].repeats;
      continue;
    }
    if (kept > 0) {
      const std::string_view k = keyOf(entries_[kept - 1]);
      // The same name as the kept one here is its "*." form, below it.
      if (n == k || (n.size() > k.size() && n.starts_with(k) && n[k.size()] == kKeySeparator)) {
        ++counts_[e.list].covered;
        continue;
      }
    }
    entries_[kept++] = e;
  }
  entries_.resize(kept);
  entries_.shrink_to_fit();
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
  for (const Entry& e : entries_) ++counts_[e.list].rules;
}

}  // namespace quelvane::blocklist
