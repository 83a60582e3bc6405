// A plain implementation of name_lists.hpp: a hash set per list and one
// hash map over all lists' names. It reads one name per line and hosts
// lines only; it stands until the compact structure takes its place.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "guard/name_lists.hpp"

namespace quelvane {
namespace {

// Keeps each name once: `names` catches repeats, `order` keeps first-seen order for forEachName,
// and `bytes` is the estimate readNameList adds up.
class PlainNameList final : public NameList {
 public:
  std::vector<std::string> order;
  std::unordered_set<std::string> names;
  size_t bytes = 0;

  size_t size() const override { return order.size(); }
  size_t memoryBytes() const override { return bytes; }
  void forEachName(const std::function<void(std::string_view)>& visit) const override {
    for (const std::string& n : order) visit(n);
  }
};

// Takes a name that is already lower-cased: an upper-case letter, a '*', an empty label ("a..b")
// or a leading or trailing dot rejects it.
bool validName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return name.find("..") == std::string_view::npos;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

class PlainListSet final : public ListSet {
 public:
  // Sorting first makes the indexes in index_ those of entries(), each name's vector ascending;
  // lists of another NameList type are not indexed.
  explicit PlainListSet(std::vector<ListEntry> entries) : entries_(std::move(entries)) {
    std::sort(entries_.begin(), entries_.end(),
              [](const ListEntry& a, const ListEntry& b) { return a.name < b.name; });
    for (size_t i = 0; i < entries_.size(); ++i) {
      const auto* list = dynamic_cast<const PlainNameList*>(entries_[i].names.get());
      if (!list) continue;
      for (const std::string& n : list->order) index_[n].push_back(i);
    }
  }
  const std::vector<ListEntry>& entries() const override { return entries_; }
  // Probes the whole name, then each parent: "a.b.c" probes "a.b.c", "b.c", "c". A hit on any of
  // them counts; merged, sorted and deduplicated, each list reaches `found` once, ascending.
  void listsBlocking(std::string_view queryName, const std::function<bool(size_t)>& found) const override {
    std::vector<size_t> hits;
    std::string_view rest = queryName;
    while (!rest.empty()) {
      if (auto it = index_.find(std::string(rest)); it != index_.end()) {
        hits.insert(hits.end(), it->second.begin(), it->second.end());
      }
      const size_t dot = rest.find('.');
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    for (const size_t i : hits) {
      if (!found(i)) return;
    }
  }

 private:
  std::vector<ListEntry> entries_;
  std::unordered_map<std::string, std::vector<size_t>> index_;
};

}  // namespace

std::shared_ptr<const NameList> readNameList(std::string_view text, ListReadCounts& counts) {
  auto list = std::make_shared<PlainNameList>();
  counts = {};
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto w = words(line);
    std::string_view name;
    if (w.size() == 1) {
      name = w[0];
    } else if (w.size() == 2 && (w[0] == "0.0.0.0" || w[0] == "127.0.0.1" || w[0] == "::")) {
      name = w[1];
    } else {
      ++counts.other;
      continue;
    }
    // ASCII letters lowered and one final dot dropped before validName, so "Ads.Example." becomes
    // "ads.example".
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (!lower.empty() && lower.back() == '.') lower.pop_back();
    if (!validName(lower)) {
      ++counts.invalid;
      continue;
    }
    // A later copy counts as a repeat; the first keeps its place in order.
    if (!list->names.insert(lower).second) {
      ++counts.repeats;
      continue;
    }
    // A rough cost per name: "ads.example" adds 11 + 64 = 75 bytes.
    list->bytes += lower.size() + 64;
    list->order.push_back(std::move(lower));
  }
  // `covered` stays 0: no name here covers another.
  counts.names = list->order.size();
  counts.bytes = list->bytes;
  return list;
}

std::shared_ptr<const ListSet> makeListSet(std::vector<ListEntry> entries) {
  return std::make_shared<PlainListSet>(std::move(entries));
}

}  // namespace quelvane
