// Block lists held in a compact form.
//
// A list keeps its names sorted by their labels from the right and
// front-coded: each name as the bytes it shares with the one before and the
// bytes that follow, so a list of names under a few domains costs little
// more than the bytes that tell them apart. Nothing else is kept per name in
// the list.
//
// A ListSet adds one open-addressing table over the names of all its lists:
// each slot holds 40 bits of a name's 64-bit seeded hash and which lists
// hold the name, and in which form. A query name is looked up once per
// label-boundary suffix (the name itself, then each parent), all of them
// fetched from memory at once, so a query costs the same whatever the
// lists' sizes and number. A match is not checked against the name's text:
// a name that no list holds is taken for one that a list holds only when 64
// bits of their hashes agree (position and tag), about once in 2^40 probes
// of a full slot.
#include "guard/name_lists.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>

#include "guard/dns_name.hpp"
#include "guard/list_text.hpp"

namespace quelvane {
namespace {

// Between the labels of a sort key: below every byte a valid label holds,
// so that a name sorts right before all the names below it.
constexpr char kKeySeparator = '\x01';

uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t foldedProduct(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// A seeded hash of one label (at most 63 bytes).
uint64_t labelHash(std::string_view label, uint64_t seed) {
  const uint64_t multiplier = (seed ^ 0xa0761d6478bd642fULL) | 1;
  uint64_t h = seed ^ (label.size() * 0x9e3779b97f4a7c15ULL);
  const char* p = label.data();
  size_t n = label.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = foldedProduct(h ^ w, multiplier);
  }
  if (n > 0) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = foldedProduct(h ^ w ^ 0xe7037ed1a0b428dbULL, multiplier);
  }
  return h;
}

// The hash of a name from the hash of its parent and the hash of its first
// label; the top-level label's parent hash is the seed.
uint64_t chainStep(uint64_t parent, uint64_t label) { return mix64(parent * 0x9e3779b97f4a7c15ULL ^ label); }

// Calls `visit(label)` for each label of a presentation-form name without
// escapes, from the right.
template <typename Visit>
void forEachLabelFromRight(std::string_view name, Visit&& visit) {
  size_t end = name.size();
  while (true) {
    const size_t dot = end == 0 ? std::string_view::npos : name.rfind('.', end - 1);
    const size_t start = dot == std::string_view::npos ? 0 : dot + 1;
    visit(name.substr(start, end - start));
    if (start == 0) return;
    end = dot;
  }
}

void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

uint64_t readVarint(const char*& p) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    v |= uint64_t{b & 0x7fu} << shift;
    if (b < 0x80) return v;
  }
}

// The index's share of each name, for memoryBytes: a table slot of 8
// bytes at a load of two thirds.
constexpr size_t kIndexBytesPerName = 12;

class CompactNameList final : public NameList {
 public:
  CompactNameList(std::string stream, size_t count) : stream_(std::move(stream)), count_(count) {
    stream_.shrink_to_fit();
  }

  size_t size() const override { return count_; }
  size_t memoryBytes() const override {
    return sizeof(*this) + stream_.capacity() + count_ * kIndexBytesPerName;
  }

  // Calls `visit(key, below)` for each name as its sort key, in order.
  template <typename Visit>
  void forEachKey(Visit&& visit) const {
    std::string key;
    const char* p = stream_.data();
    for (size_t i = 0; i < count_; ++i) {
      const uint64_t shared = readVarint(p);
      const uint64_t rest = readVarint(p);
      key.resize(shared);
      key.append(p, rest >> 1);
      p += rest >> 1;
      visit(std::string_view(key), (rest & 1) != 0);
    }
  }

  void forEachName(const std::function<void(std::string_view)>& visit) const override {
    std::string name;
    forEachKey([&](std::string_view key, bool below) {
      name.assign(below ? "*." : "");
      size_t end = key.size();
      while (true) {
        const size_t sep = key.rfind(kKeySeparator, end - 1);
        const size_t start = sep == std::string_view::npos ? 0 : sep + 1;
        name.append(key.data() + start, end - start);
        if (start == 0) break;
        name.push_back('.');
        end = sep;
      }
      visit(name);
    });
  }

 private:
  std::string stream_;
  size_t count_;
};

// Collects the names of a list text as sort keys: the labels from the right,
// separated by kKeySeparator.
class KeyCollector final : public ListNameSink {
 public:
  // A name's key in `keys`: offset << 9 | length << 1 | below.
  std::vector<uint64_t> entries;
  std::string keys;

  void name(std::string_view n) override {
    const bool below = n.starts_with("*.");
    if (below) n.remove_prefix(2);
    const uint64_t offset = keys.size();
    bool first = true;
    forEachLabelFromRight(n, [&](std::string_view label) {
      if (!first) keys.push_back(kKeySeparator);
      first = false;
      keys += label;
    });
    entries.push_back(offset << 9 | uint64_t{n.size()} << 1 | (below ? 1 : 0));
  }

  std::string_view keyOf(uint64_t e) const { return std::string_view(keys).substr(e >> 9, (e >> 1) & 0xff); }
};

}  // namespace

std::shared_ptr<const NameList> readNameList(std::string_view text, ListReadCounts& counts) {
  counts = {};
  KeyCollector collector;
  ListLineContext context;
  ListLineCounts lines;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte order mark
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Binary data or a line no list writes: of no form.
    if (line.size() > kMaxListLineBytes || std::memchr(line.data(), '\0', line.size()) != nullptr) {
      ++lines.other;
      continue;
    }
    readListLine(line, ListForms::kAll, context, lines, collector);
  }
  counts.invalid = lines.invalid;
  counts.other = lines.other + lines.local;

  // Sorted by key, a name before its "*." form: the names below a kept name
  // follow it without a gap, so the last kept name is the only one that can
  // cover the next.
  std::vector<uint64_t>& entries = collector.entries;
  std::sort(entries.begin(), entries.end(), [&collector](uint64_t a, uint64_t b) {
    if (const int c = collector.keyOf(a).compare(collector.keyOf(b)); c != 0) return c < 0;
    return (a & 1) < (b & 1);
  });
  std::string stream;
  std::string_view kept;  // key of the last kept name
  std::string_view previous;
  bool previousBelow = false;
  bool any = false;
  size_t count = 0;
  for (const uint64_t e : entries) {
    const std::string_view key = collector.keyOf(e);
    const bool below = e & 1;
    const bool repeat = any && previous == key && previousBelow == below;
    any = true;
    previous = key;
    previousBelow = below;
    if (repeat) {
      ++counts.repeats;
      continue;
    }
    // The same key as the kept one here is its "*." form, below it.
    if (count > 0 && (key == kept || (key.size() > kept.size() && key.starts_with(kept) &&
                                      key[kept.size()] == kKeySeparator))) {
      ++counts.covered;
      continue;
    }
    const size_t shared =
        std::mismatch(kept.begin(), kept.end(), key.begin(), key.end()).first - kept.begin();
    appendVarint(stream, shared);
    appendVarint(stream, (key.size() - shared) << 1 | (below ? 1 : 0));
    stream.append(key.substr(shared));
    kept = key;
    ++count;
  }
  counts.names = count;
  std::vector<uint64_t>().swap(entries);
  auto list = std::make_shared<const CompactNameList>(std::move(stream), count);
  counts.bytes = list->memoryBytes();
  return list;
}

namespace {

// The lists that hold a name, each as list index << 1 | below.
class IndexedListSet final : public ListSet {
 public:
  explicit IndexedListSet(std::vector<ListEntry> entries) : entries_(std::move(entries)) {
    std::sort(entries_.begin(), entries_.end(),
              [](const ListEntry& a, const ListEntry& b) { return a.name < b.name; });
    seed_ = std::random_device{}();
    seed_ = seed_ << 32 ^ std::random_device{}();
    size_t total = 0;
    for (const ListEntry& e : entries_) total += e.names ? e.names->size() : 0;
    singles_ = 2 * entries_.size();
    slotCount_ = std::max<size_t>(8, total + total / 2 + 1);
    slots_.assign(slotCount_, 0);
    std::map<std::vector<uint32_t>, uint32_t> comboIds;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!entries_[i].names) continue;
      const auto add = [&](uint64_t hash, bool below) {
        insert(hash, static_cast<uint32_t>(i << 1 | (below ? 1 : 0)), comboIds);
      };
      if (const auto* compact = dynamic_cast<const CompactNameList*>(entries_[i].names.get())) {
        compact->forEachKey([&](std::string_view key, bool below) {
          uint64_t h = seed_;
          size_t start = 0;
          while (true) {
            const size_t sep = key.find(kKeySeparator, start);
            h = chainStep(h, labelHash(key.substr(start, sep - start), seed_));
            if (sep == std::string_view::npos) break;
            start = sep + 1;
          }
          add(h, below);
        });
      } else {
        entries_[i].names->forEachName([&](std::string_view name) {
          const bool below = name.starts_with("*.");
          if (below) name.remove_prefix(2);
          uint64_t h = seed_;
          forEachLabelFromRight(name,
                                [&](std::string_view label) { h = chainStep(h, labelHash(label, seed_)); });
          add(h, below);
        });
      }
    }
  }

  const std::vector<ListEntry>& entries() const override { return entries_; }

  void listsBlocking(std::string_view queryName, const std::function<bool(size_t)>& found) const override {
    if (entries_.empty() || queryName.empty() || queryName == ".") return;
    // The starts of the name's suffixes, whole name first.
    std::array<uint32_t, 128> starts;
    size_t n = 0;
    bool tooLong = false;
    forEachDnsSuffix(queryName, [&](std::string_view suffix, bool) {
      if (suffix.empty()) return true;  // the root: no list holds it
      if (n == starts.size()) {
        tooLong = true;
        return false;
      }
      starts[n++] = static_cast<uint32_t>(suffix.data() - queryName.data());
      return true;
    });
    if (tooLong || n == 0) return;
    // Hashes from the last label to the whole name, each slot fetched at once.
    std::array<uint64_t, 128> hashes;
    uint64_t h = seed_;
    for (size_t i = n; i-- > 0;) {
      const size_t end = i + 1 < n ? starts[i + 1] - 1 : queryName.size();
      h = chainStep(h, labelHash(queryName.substr(starts[i], end - starts[i]), seed_));
      hashes[i] = h;
      __builtin_prefetch(&slots_[position(h)]);
    }
    std::array<uint32_t, 16> small;
    std::vector<uint32_t> many;
    size_t foundCount = 0;
    const auto take = [&](uint32_t item, bool whole) {
      if (whole && (item & 1)) return;  // "*.name" blocks only what lies below it
      const uint32_t list = item >> 1;
      if (foundCount < small.size()) {
        small[foundCount++] = list;
      } else {
        if (many.empty()) many.assign(small.begin(), small.end());
        many.push_back(list);
        ++foundCount;
      }
    };
    for (size_t i = 0; i < n; ++i) {
      const uint32_t value = find(hashes[i]);
      if (value == kNoValue) continue;
      if (value < singles_) {
        take(value, i == 0);
      } else {
        const Combo& c = combos_[value - singles_];
        for (uint32_t k = c.first; k < c.first + c.count; ++k) take(comboItems_[k], i == 0);
      }
    }
    if (foundCount == 0) return;
    uint32_t* first = many.empty() ? small.data() : many.data();
    uint32_t* last = first + foundCount;
    std::sort(first, last);
    last = std::unique(first, last);
    for (uint32_t* p = first; p != last; ++p) {
      if (!found(*p)) return;
    }
  }

 private:
  static constexpr uint32_t kNoValue = 0xffffffff;
  static constexpr uint64_t kValueBits = 24;
  static constexpr uint64_t kValueMask = (uint64_t{1} << kValueBits) - 1;

  struct Combo {
    uint32_t first;  // in comboItems_
    uint32_t count;
  };

  size_t position(uint64_t hash) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(hash) * slotCount_) >> 64);
  }
  static uint64_t tagOf(uint64_t hash) {
    const uint64_t tag = (hash & 0xffffffffffULL) << kValueBits;  // the low 40 bits; the high ones place it
    return tag == 0 ? uint64_t{1} << kValueBits : tag;
  }

  uint32_t find(uint64_t hash) const {
    const uint64_t tag = tagOf(hash);
    for (size_t i = position(hash);; i = i + 1 == slotCount_ ? 0 : i + 1) {
      const uint64_t s = slots_[i];
      if (s == 0) return kNoValue;
      if ((s & ~kValueMask) == tag) return static_cast<uint32_t>(s & kValueMask);
    }
  }

  std::vector<uint32_t> itemsOf(uint32_t value) const {
    if (value < singles_) return {value};
    const Combo& c = combos_[value - singles_];
    return std::vector<uint32_t>(comboItems_.begin() + c.first, comboItems_.begin() + c.first + c.count);
  }

  void insert(uint64_t hash, uint32_t item, std::map<std::vector<uint32_t>, uint32_t>& comboIds) {
    const uint64_t tag = tagOf(hash);
    size_t i = position(hash);
    for (;; i = i + 1 == slotCount_ ? 0 : i + 1) {
      const uint64_t s = slots_[i];
      if (s == 0) {
        slots_[i] = tag | item;
        return;
      }
      if ((s & ~kValueMask) == tag) break;
    }
    // A name of another list already: the two lists' combination.
    std::vector<uint32_t> items = itemsOf(static_cast<uint32_t>(slots_[i] & kValueMask));
    if (std::find(items.begin(), items.end(), item) != items.end()) return;
    items.insert(std::upper_bound(items.begin(), items.end(), item), item);
    auto [it, added] = comboIds.try_emplace(std::move(items), 0);
    if (added) {
      const uint64_t id = singles_ + combos_.size();
      if (id >= kValueMask) {  // more combinations than the slot can name: the name stays as it was
        comboIds.erase(it);
        return;
      }
      it->second = static_cast<uint32_t>(id);
      combos_.push_back({static_cast<uint32_t>(comboItems_.size()), static_cast<uint32_t>(it->first.size())});
      comboItems_.insert(comboItems_.end(), it->first.begin(), it->first.end());
    }
    slots_[i] = tag | it->second;
  }

  std::vector<ListEntry> entries_;
  std::vector<uint64_t> slots_;  // tag << 24 | value; 0: empty
  size_t slotCount_ = 0;
  std::vector<Combo> combos_;
  std::vector<uint32_t> comboItems_;
  uint64_t seed_ = 0;
  uint32_t singles_ = 0;  // values below it are a single item
};

}  // namespace

std::shared_ptr<const ListSet> makeListSet(std::vector<ListEntry> entries) {
  return std::make_shared<const IndexedListSet>(std::move(entries));
}

}  // namespace quelvane
