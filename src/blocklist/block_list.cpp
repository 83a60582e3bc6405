#include "blocklist/block_list.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "guard/list_text.hpp"

namespace quelvane::blocklist {
namespace {

// Between the labels of a sort key: below every byte a valid label holds.
constexpr char kKeySeparator = '\x01';

// Reads one line in the published forms, calling `name` with each
// normalised name it gives.
template <typename F>
void readLineInto(std::string_view line, ListCounts& counts, F&& name) {
  struct Sink final : ListNameSink {
    F& f;
    explicit Sink(F& f) : f(f) {}
    void name(std::string_view n) override { f(std::string(n)); }
  } sink(name);
  ListLineContext context;
  ListLineCounts c;
  readListLine(line, ListForms::kPublished, context, c, sink);
  counts.local += c.local;
  counts.invalid += c.invalid;
  counts.adblock += c.other;  // in the published forms only adblock lines are of no form
}

}  // namespace

std::optional<std::string> normaliseName(std::string_view token) { return normaliseListName(token); }

bool isLocalName(std::string_view name) { return isLocalListName(name); }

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
