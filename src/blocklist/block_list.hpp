// Block lists as published (hosts files, one name per line, the plain adblock
// form ||name^) merged into one set of name rules: every name normalised as
// the agent compares rule values, repeats and names below another name of the
// lists dropped, and what each list gave counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvane::blocklist {

// The longest line a list may hold, line ending excluded. Published lists
// keep one short entry per line; a longer line means the file is not a list.
inline constexpr size_t kMaxLineBytes = 4096;

// What one list gave. Every name the list holds ends in exactly one of the
// first six counts after merge(); adblock counts lines of other adblock syntax.
struct ListCounts {
  uint64_t rules = 0;    // written as a rule of this list
  uint64_t repeats = 0;  // the same name given before (this list or an earlier one)
  uint64_t covered = 0;  // below a name of the lists, whose rule blocks it already
  uint64_t local = 0;    // the host's own names (localhost, ...) and address literals
  uint64_t invalid = 0;  // not a valid host name, or a line of no known form
  uint64_t adblock = 0;  // adblock rules other than ||name^ (lines)

  uint64_t names() const { return rules + repeats + covered + local + invalid; }
};

// The reason a list cannot be read: the 1-based line (0: the list as a whole)
// and what is wrong with it.
struct ListError {
  size_t line = 0;
  std::string message;
};

// One list line read on its own, for checks: the names it gives, already
// normalised ("*." kept in front of a wildcard name), and the counts it adds.
struct LineReading {
  std::vector<std::string> names;
  ListCounts counts;  // local, invalid and adblock only
};
LineReading readLine(std::string_view line);

// True for the names that the lists' hosts-file heritage maps to the host
// itself and that must never become rules: localhost, localhost.localdomain,
// local, broadcasthost, localhost4/6 and their .localdomain4/6 forms, the
// one-label ip6-* names (ip6-localhost, ip6-allnodes, ...), and address
// literals (0.0.0.0, ::1, 127.0.0.1). `name` is normalised.
bool isLocalName(std::string_view name);

// `token` as the agent compares a rule's name: ASCII letters lower-cased and
// one final dot dropped; "*." in front is kept. Nothing when it is not a
// valid host name: an empty label, a label over 63 bytes, a name over 253
// bytes, or a byte other than a letter, a digit, "-" and "_".
std::optional<std::string> normaliseName(std::string_view token);

class BlockListMerger {
 public:
  // Reads one more list; `label` names its rules. On an error (a NUL byte:
  // binary data, or a line over kMaxLineBytes) nothing of the list is kept.
  std::optional<ListError> addList(std::string label, std::string_view contents);

  // Sorts the names of all lists by their labels from the right, keeps the
  // first of each name and drops the names below a kept one, then puts the
  // kept names back in list order. Call once, after the last addList.
  void merge();

  size_t ruleCount() const { return entries_.size(); }
  const std::vector<ListCounts>& counts() const { return counts_; }
  const std::vector<std::string>& labels() const { return labels_; }

  // Calls `rule(name, label)` for each kept name in list order.
  // REQUIRES: merge() was called.
  template <typename F>
  void forEachRule(F&& rule) const {
    std::string name;
    for (const Entry& e : entries_) {
      nameOf(e, name);
      rule(std::string_view(name), std::string_view(labels_[e.list]));
    }
  }

 private:
  // A name as its labels from the right, separated by a byte below every
  // byte a label may hold, so that a name sorts right before all the names
  // below it and they follow it without a gap.
  struct Entry {
    uint64_t offset;  // of the key in keys_
    uint64_t seq;     // position across all lists: the order of the input
    uint16_t length;  // of the key
    uint16_t list;    // index in labels_
    bool wildcard;    // "*.name": the names strictly below `name`
  };
  void add(std::string_view name, uint16_t list);
  std::string_view keyOf(const Entry& e) const { return std::string_view(keys_).substr(e.offset, e.length); }
  void nameOf(const Entry& e, std::string& out) const;

  std::string keys_;
  std::vector<Entry> entries_;
  std::vector<std::string> labels_;
  std::vector<ListCounts> counts_;
};

}  // namespace quelvane::blocklist
