// Policy evaluation. ruleMatches and numberRule read a rule object directly;
// PolicyBuilder does the same reading once per rule when a policy is stored
// and files the rule in an index, because judge runs for every captured
// packet while the driver holds it, and a policy may hold millions of rules.
#include "guard/policy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>

#include "guard/dns_name.hpp"
#include "guard/json_writer.hpp"
#include "guard/name_lists.hpp"
#include "guard/unicode_text.hpp"

namespace quelvane {
namespace {

constexpr int64_t kNoMatch = std::numeric_limits<int64_t>::min();

// A number from a rule truncated toward zero; outside the int64 range (or
// NaN) it becomes INT64_MIN, which no event field is meant to carry.
int64_t truncateToInt64(double d) {
  // 2^63 is exact as a double; every double in [-2^63, 2^63) converts safely.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(d >= -kLimit && d < kLimit)) return kNoMatch;
  return static_cast<int64_t>(d);
}

const boost::json::value* ruleValue(const RuleObject& rule, std::string_view key) {
  return rule ? rule->if_contains(key) : nullptr;
}

// The value's text when it is a JSON string, else nullptr.
const boost::json::string* stringValue(const boost::json::value* v) {
  return v ? v->if_string() : nullptr;
}

// A text constraint's value: the trimmed text when it constrains the field.
bool textConstraint(const boost::json::value* v, std::string_view& trimmed) {
  const boost::json::string* s = stringValue(v);
  if (!s) return false;
  const std::string_view text = *s;
  trimmed = trimSpace(text);
  return !trimmed.empty() && text != "*";
}

// A rule whose "enabled" is the boolean false.
bool isDisabled(const boost::json::value* enabled) {
  return enabled && enabled->is_bool() && !enabled->get_bool();
}

// The keys read as text and as numbers, with the event fields they constrain.
struct TextKey {
  std::string_view key;
  std::string Event::*field;
};
constexpr std::array<TextKey, 4> kTextKeys{{{"src", &Event::Src},
                                            {"dst", &Event::Dst},
                                            {"direction", &Event::Direction},
                                            {"protocol", &Event::Protocol}}};

struct NumberKey {
  std::string_view key;
  int64_t Event::*field;
};
constexpr std::array<NumberKey, 4> kNumberKeys{{{"icmp_type", &Event::Type},
                                                {"icmp_code", &Event::Code},
                                                {"src_port", &Event::SrcPort},
                                                {"dst_port", &Event::DstPort}}};

// What an action text becomes in the verdict.
enum class ActionKind : uint8_t { kAllow, kLog, kBlock, kOther };

ActionKind actionKind(std::string_view lowered) {
  if (lowered == "allow") return ActionKind::kAllow;
  if (lowered == "log") return ActionKind::kLog;
  if (lowered == "block") return ActionKind::kBlock;
  return ActionKind::kOther;
}

// The lower-cased default action, "allow" when that is empty.
ActionKind defaultActionKind(std::string_view defaultAction) {
  const std::string lowered = toLowerSimple(defaultAction);
  return lowered.empty() ? ActionKind::kAllow : actionKind(lowered);
}

// The rule's own action when its "action" is a string with something besides
// white space in it.
bool ruleAction(const boost::json::value* action, std::string& lowered) {
  const boost::json::string* s = stringValue(action);
  if (!s) return false;
  const std::string_view trimmed = trimSpace(*s);
  if (trimmed.empty()) return false;
  lowered = toLowerSimple(trimmed);
  return true;
}

// An event's name with its ASCII letters lower-cased, as rule names are
// held; the name as it is when it has none to lower (every name the packet
// parser writes), else lowered into `spill`.
std::string_view loweredName(const std::string& name, std::string& spill) {
  if (std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return name;
  spill = name;
  for (char& c : spill) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return spill;
}

// The values of the keys the index reads, found in one pass over a rule's
// members: a rule holds each key at most once.
struct RuleValues {
  enum Key {
    kEnabled = kTextKeys.size() + kNumberKeys.size(),
    kDnsType,
    kDnsName,
    kAction,
    kDnsAnswer,
    kName,
    kDnsList,
    kKeys
  };
  // The text keys, the number keys, then the rest in the order of Key.
  static constexpr std::array<std::string_view, kKeys> kNames{
      kTextKeys[0].key,   kTextKeys[1].key,   kTextKeys[2].key,   kTextKeys[3].key, kNumberKeys[0].key,
      kNumberKeys[1].key, kNumberKeys[2].key, kNumberKeys[3].key, "enabled",        "dns_type",
      "dns_name",         "action",           "dns_answer",       "name",           "dns_list"};
  static_assert(kTextKeys.size() == 4 && kNumberKeys.size() == 4);

  explicit RuleValues(const boost::json::object& rule) {
    for (const auto& member : rule) {
      const std::string_view key = member.key();
      for (size_t k = 0; k < kKeys; ++k) {
        if (key == kNames[k]) {
          values[k] = &member.value();
          break;
        }
      }
    }
  }
  const boost::json::value* operator[](size_t k) const { return values[k]; }

  std::array<const boost::json::value*, kKeys> values{};
};

// How a rule that blocks a DNS query wants it answered: its "dns_answer"
// when that is a known word, else by what the rule constrains.
DnsAnswer ruleDnsAnswer(const boost::json::value* dnsAnswer, bool constrainsDns) {
  if (const boost::json::string* s = stringValue(dnsAnswer)) {
    const std::string lowered = toLowerSimple(trimSpace(*s));
    if (lowered == "nxdomain") return DnsAnswer::kNxdomain;
    if (lowered == "null") return DnsAnswer::kNull;
    if (lowered == "refused") return DnsAnswer::kRefused;
    if (lowered == "drop") return DnsAnswer::kDrop;
  }
  return constrainsDns ? DnsAnswer::kNxdomain : DnsAnswer::kDrop;
}

}  // namespace

NumberConstraint numberRule(const boost::json::value* value) {
  if (!value) return {};
  switch (value->kind()) {
    case boost::json::kind::double_:
      return {truncateToInt64(value->get_double()), true};
    case boost::json::kind::int64:
      return {value->get_int64(), true};
    case boost::json::kind::uint64: {
      const uint64_t u = value->get_uint64();
      const bool fits = u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      return {fits ? static_cast<int64_t>(u) : kNoMatch, true};
    }
    case boost::json::kind::string: {
      const std::string_view text = value->get_string();
      if (trimSpace(text).empty() || text == "*") return {};
      int64_t n;
      if (!fmtSscanf(text, n)) return {};
      return {n, true};
    }
    default:
      return {};
  }
}

bool fmtSscanf(std::string_view text, int64_t& out) {
  // Leading white space: any White_Space code point except a line feed, which
  // ends the search for a number (a carriage return before it goes with it).
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '\n') return false;
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') return false;
    size_t len;
    if (!isUnicodeSpace(decodeRune(text.substr(i), len))) break;
    i += len;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
  // Accumulate toward the negative side, whose range is one larger.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    if (value < kMin / 10 || (value == kMin / 10 && digit > -(kMin % 10))) return false;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return false;
    value = -value;
  }
  out = value;
  return true;
}

bool ruleMatches(const RuleObject& rule, const Event& event) { return ruleMatches(rule, event, nullptr); }

bool ruleMatches(const RuleObject& rule, const Event& event, const ListSet* lists) {
  if (isDisabled(ruleValue(rule, "enabled"))) return false;
  for (const TextKey& k : kTextKeys) {
    std::string_view trimmed;
    if (textConstraint(ruleValue(rule, k.key), trimmed) && !equalFold(trimmed, event.*k.field)) {
      return false;
    }
  }
  for (const NumberKey& k : kNumberKeys) {
    const NumberConstraint c = numberRule(ruleValue(rule, k.key));
    if (c.present && c.number != event.*k.field) return false;
  }
  // The DNS keys match only events that carry a query's name.
  std::string_view trimmed;
  if (textConstraint(ruleValue(rule, "dns_type"), trimmed)) {
    if (event.DnsName.empty()) return false;
    const std::optional<uint16_t> want = dnsTypeNumber(trimmed);
    if (!want || want != dnsTypeNumber(event.DnsType)) return false;
  }
  if (const boost::json::value* value = ruleValue(rule, "dns_name"); textConstraint(value, trimmed)) {
    if (event.DnsName.empty()) return false;
    // Read as written: a name may end with an escaped space.
    const DnsNameRule name = readDnsNameRule(*stringValue(value));
    std::string spill;
    if (!name.valid || !dnsNameMatches(name, loweredName(event.DnsName, spill))) return false;
  }
  if (textConstraint(ruleValue(rule, "dns_list"), trimmed)) {
    if (event.DnsName.empty() || !lists) return false;
    bool blocks = false;
    std::string spill;
    lists->listsBlocking(loweredName(event.DnsName, spill), [&](size_t i) {
      blocks = lists->entries()[i].name == trimmed;
      return !blocks;
    });
    if (!blocks) return false;
  }
  return true;
}

void completePolicy(Policy& policy) {
  if (policy.Mode.empty()) policy.Mode = "monitor";
  if (policy.DefaultAction.empty()) policy.DefaultAction = "allow";
}

// ---------------------------------------------------------------------------
// The index: tuple space search. Every rule that can decide a verdict is
// filed under the set of constraints it uses (its mask) and the values of
// those constraints (texts trimmed and case-folded, numbers as numberRule
// reads them, a DNS type as its number, a DNS name in the events' form).
// Each mask is a group with a hash table from values to the first rule with
// those values. An event is folded once; the groups are visited in order of
// their first rule, and the search stops as soon as no group left can hold a
// rule before the best one found. So an event costs one hash probe per kind
// of rule, whatever the number of rules.
//
// A DNS name constrains by suffix: a rule's name matches the event's name or
// any name below it. A group with a name constraint is probed once per
// label-boundary suffix of the event's name (the whole name only for rules
// without "*."; the root only when the group holds a rule for the root), so
// a name of k labels costs at most k probes per group.

namespace {

// The constraint kinds, in the order their values are laid out in a key:
// the text keys, the number keys, the DNS type (a number), the block list
// (its name, as written), and the DNS name, as a name and what lies below
// it or as what lies strictly below it ("*."). The name fields come last,
// so that the hash of a key's other fields can be taken once and each
// suffix of a name mixed into it.
constexpr size_t kTextFields = kTextKeys.size();
constexpr size_t kNumberFields = kNumberKeys.size() + 1;
constexpr size_t kTypeField = kTextFields + kNumberKeys.size();
constexpr size_t kListField = kTextFields + kNumberFields;
constexpr size_t kNameField = kListField + 1;
constexpr size_t kBelowField = kNameField + 1;
constexpr size_t kFields = kBelowField + 1;
using Mask = uint16_t;
static_assert(kFields <= 8 * sizeof(Mask));
constexpr Mask kTypeBit = 1u << kTypeField;
constexpr Mask kListBit = 1u << kListField;
constexpr Mask kNameBits = 1u << kNameField | 1u << kBelowField;
constexpr Mask kDnsBits = kTypeBit | kListBit | kNameBits;

// Fields whose key values are texts (the others are 8-byte numbers).
constexpr bool isTextField(size_t f) { return f < kTextFields || f >= kListField; }

// What an event's DNS type is in a key when the event has no name or a
// type no rule can name: no rule's type number is negative.
constexpr int64_t kNoDnsType = -1;

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// An action as a rule fixes it: an ActionKind of the same value, or kDefault
// for the policy's default, which the body may give after the rules.
enum class RuleAction : uint8_t { kAllow, kLog, kBlock, kOther, kDefault };
static_assert(static_cast<int>(RuleAction::kOther) == static_cast<int>(ActionKind::kOther));

uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t load64(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

uint64_t load32(const char* p) {
  uint32_t x;
  std::memcpy(&x, p, 4);
  return x;
}

// The bytes of a text of 1 to 16 bytes in two words, read with whole loads
// that stay within the text: overlapping ones when it is not a multiple of
// their size, and three single bytes when it is shorter than four. For texts
// of one length, different texts give different words.
struct Words {
  uint64_t a, b;
};
Words shortTextWords(const char* p, size_t n) {
  if (n >= 8) return {load64(p), load64(p + n - 8)};
  if (n >= 4) return {load32(p), load32(p + n - 4)};
  const auto byte = [p](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])}; };
  return {byte(0) << 16 | byte(n >> 1) << 8 | byte(n - 1), 0};
}

// The 128-bit product of two words, its halves folded together.
uint64_t foldedProduct(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// A seeded hash, so that a client cannot pick rule values that all land in
// one slot chain without knowing the seed of the snapshot. It multiplies
// sixteen bytes at a time into the state, as wyhash does, and so costs two
// multiplications for an address or a keyword; every word is mixed with a
// secret before it is multiplied, so no chosen text zeroes a product.
uint64_t hashText(std::string_view s, uint64_t seed) {
  const uint64_t key = std::rotl(seed, 32) ^ 0x9e3779b97f4a7c15ULL;
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = seed;
  uint64_t a = 0, b = 0;
  if (n > 16) {
    for (; n > 16; p += 16, n -= 16) h = foldedProduct(load64(p) ^ key, load64(p + 8) ^ h);
    // The last 16 bytes, some of them hashed already.
    a = load64(p + n - 16);
    b = load64(p + n - 8);
  } else if (n > 0) {
    const Words w = shortTextWords(p, n);
    a = w.a;
    b = w.b;
  }
  const unsigned __int128 r = static_cast<unsigned __int128>(a ^ key) * (b ^ h);
  return foldedProduct(static_cast<uint64_t>(r) ^ s.size() ^ 0xa0761d6478bd642fULL,
                       static_cast<uint64_t>(r >> 64) ^ 0xe7037ed1a0b428dbULL);
}

uint64_t hashNumber(int64_t n, uint64_t seed) { return mix64(static_cast<uint64_t>(n) ^ seed); }

// One step of combine: a field's hash mixed into the hash so far.
uint64_t combineStep(uint64_t h, uint64_t fieldHash) {
  h = (h ^ fieldHash) * 0x9e3779b97f4a7c15ULL;
  return h ^ (h >> 32);
}

// One hash of the values of the fields in `mask`, from each field's own
// hash, starting from the hash of `mask` itself: combine(mask, ...) over all
// of a key's fields, or over all but the last, to which combineStep adds
// that one. The field hashes are mixed already: a multiply and a shift per
// field spread them over the whole word.
uint64_t combine(Mask mask, Mask fields, const std::array<uint64_t, kFields>& fieldHash) {
  uint64_t h = mask;
  for (Mask m = fields; m != 0; m &= static_cast<Mask>(m - 1)) h = combineStep(h, fieldHash[std::countr_zero(m)]);
  return h;
}
uint64_t combine(Mask mask, const std::array<uint64_t, kFields>& fieldHash) { return combine(mask, mask, fieldHash); }

}  // namespace

// A rule that can decide a verdict. Its key (the constraint values) is in
// Compiled::keys: for each field of the mask in field order, a text as its
// length (4 bytes) and bytes, a number as 8 bytes.
struct IndexEntry {
  uint32_t position;  // in the rule list, from 0
  uint32_t key;       // offset in the key arena
  uint32_t name;      // offset of the rule's "name" in the name arena
  uint32_t nameLength;  // kNone: no name, the label is "rule-N"
  Mask mask;
  RuleAction action;
  DnsAnswer dnsAnswer;
};

struct PolicyBuilder::Compiled {
  std::vector<IndexEntry> entries;  // in list order
  std::string keys;
  std::string names;
  uint32_t catchAll = kNone;  // entry of the first enabled rule without constraints
  DnsNameRule dnsName;        // the rule being added's, its text's room reused
};

struct PolicyBuilder::Parts {
  std::shared_ptr<const std::string> body;
  size_t ruleCount = 0;
  std::unique_ptr<const PolicySnapshot::Index> index;
};

struct PolicySnapshot::Index {
  struct Slot {
    uint32_t tag = 0;    // high half of the hash
    uint32_t entry = 0;  // entry + 1; 0: empty
  };
  struct Group {
    Mask mask;
    bool root;       // a name group holding a rule for the root
    uint32_t first;  // position of its first rule
    uint32_t slots;  // offset in `slots`
    uint32_t slotMask;
  };
  std::vector<IndexEntry> entries;
  std::string keys;
  std::string names;
  std::vector<Slot> slots;
  std::vector<Group> groups;  // by their first rule
  uint32_t catchAll = kNone;
  Mask usedFields = 0;  // the fields some group reads
  uint64_t seed = 0;
  ActionKind defaultAction = ActionKind::kAllow;
  bool modeEmpty = false;  // the run mode stands in for the policy mode
  bool modeBlock = false;
  uint8_t blockFields = 0;  // PacketFields

  // The key of entry `e` equals the folded values in `texts` / `numbers`.
  bool keyEquals(const IndexEntry& e, const std::string_view* texts, const int64_t* numbers) const {
    const char* p = keys.data() + e.key;
    for (Mask m = e.mask; m != 0; m &= static_cast<Mask>(m - 1)) {
      const int f = std::countr_zero(m);
      if (isTextField(f)) {
        uint32_t length;
        std::memcpy(&length, p, 4);
        p += 4;
        if (length != texts[f].size() || std::memcmp(p, texts[f].data(), length) != 0) return false;
        p += length;
      } else {
        int64_t n;
        std::memcpy(&n, p, 8);
        p += 8;
        if (n != numbers[f - kTextFields]) return false;
      }
    }
    return true;
  }

  // The entry of group `g` whose key is the given values, or nullptr.
  const IndexEntry* find(const Group& g, uint64_t hash, const std::string_view* texts,
                         const int64_t* numbers) const {
    const uint32_t tag = static_cast<uint32_t>(hash >> 32);
    for (uint32_t i = static_cast<uint32_t>(hash) & g.slotMask;; i = (i + 1) & g.slotMask) {
      const Slot& slot = slots[g.slots + i];
      if (slot.entry == 0) return nullptr;
      if (slot.tag == tag && keyEquals(entries[slot.entry - 1], texts, numbers)) return &entries[slot.entry - 1];
    }
  }

  // Probes the name group `g` once per suffix of the event's name that its
  // rules can match, and takes an entry that comes before `best`. Kept out
  // of judge's own loop, which events without a name run through.
  template <typename Suffixes, typename Texts>
  [[gnu::noinline]] void findByName(const Group& g, const Suffixes& suffixes, Texts& texts, const int64_t* numbers,
                                    const std::array<uint64_t, kFields>& fieldHash, const IndexEntry*& best,
                                    uint32_t& bestPosition) const {
    const bool below = g.mask >> kBelowField & 1;
    const size_t field = below ? kBelowField : kNameField;
    // The other fields hashed once, each suffix's hash mixed in last.
    const uint64_t others = combine(g.mask, g.mask & static_cast<Mask>(~kNameBits), fieldHash);
    suffixes.forEach([&](const auto& s) {
      if (g.first >= bestPosition) return false;
      if ((below && s.whole) || (s.text.empty() && !g.root)) return true;
      texts[field] = s.text;
      const IndexEntry* e = find(g, combineStep(others, s.hash), texts.data(), numbers);
      if (e && e->position < bestPosition) {
        best = e;
        bestPosition = e->position;
      }
      return true;
    });
  }
};

PolicyBuilder::PolicyBuilder() : compiled_(std::make_unique<Compiled>()) {}
PolicyBuilder::~PolicyBuilder() = default;
PolicyBuilder::PolicyBuilder(PolicyBuilder&&) noexcept = default;
PolicyBuilder& PolicyBuilder::operator=(PolicyBuilder&&) noexcept = default;

std::string_view PolicyBuilder::ruleText(size_t i) const {
  const size_t start = i == 0 ? 0 : ends_[i - 1] + 1;  // after the comma
  return std::string_view(text_).substr(start, ends_[i] - start);
}

void PolicyBuilder::clear() {
  text_.clear();
  ends_.clear();
  *compiled_ = Compiled{};
}

namespace {

// Offsets into the arenas are 32 bits: far beyond what a request body can
// fill; a policy built in code that goes beyond counts as too large.
uint32_t offset32(size_t n) {
  if (n >= kNone) throw std::bad_alloc();
  return static_cast<uint32_t>(n);
}

}  // namespace

void PolicyBuilder::addRule(const boost::json::object* rule) {
  const uint32_t position = offset32(ends_.size());
  if (position > 0) text_.push_back(',');
  if (rule) {
    appendJson(text_, *rule);
  } else {
    text_ += "null";
  }
  ends_.push_back(offset32(text_.size()));

  Compiled& c = *compiled_;
  // Nothing after a rule that matches everything can decide a verdict, and a
  // disabled rule never matches; their labels keep their positions anyway.
  if (c.catchAll != kNone) return;
  const std::optional<RuleValues> values = rule ? std::optional<RuleValues>(*rule) : std::nullopt;
  if (values && isDisabled((*values)[RuleValues::kEnabled])) return;
  IndexEntry e{position, offset32(c.keys.size()), 0, kNone, 0, RuleAction::kDefault, DnsAnswer::kDrop};
  if (values) {
    const RuleValues& v = *values;
    // The DNS keys first: a type no mnemonic names, or a name that is no
    // name, matches no event, and such a rule is left out like a disabled one.
    std::string_view trimmed;
    std::optional<uint16_t> dnsType;
    if (textConstraint(v[RuleValues::kDnsType], trimmed)) {
      dnsType = dnsTypeNumber(trimmed);
      if (!dnsType) return;
    }
    const DnsNameRule* dnsName = nullptr;
    if (textConstraint(v[RuleValues::kDnsName], trimmed)) {
      // Read as written: a name may end with an escaped space.
      readDnsNameRule(*stringValue(v[RuleValues::kDnsName]), c.dnsName);
      if (!c.dnsName.valid) return;
      dnsName = &c.dnsName;
    }
    // A list's name is compared as written, trimmed: no list that is put
    // can be named by another spelling.
    std::string_view dnsList;
    const bool listed = textConstraint(v[RuleValues::kDnsList], dnsList);

    const auto appendText = [&c](std::string_view text) {
      const uint32_t length = offset32(text.size());
      c.keys.append(reinterpret_cast<const char*>(&length), 4);
      c.keys += text;
    };
    for (size_t f = 0; f < kTextFields; ++f) {
      if (!textConstraint(v[f], trimmed)) continue;
      appendText(foldCase(trimmed));
      e.mask |= static_cast<Mask>(1u << f);
    }
    for (size_t k = 0; k < kNumberKeys.size(); ++k) {
      const NumberConstraint n = numberRule(v[kTextFields + k]);
      if (!n.present) continue;
      c.keys.append(reinterpret_cast<const char*>(&n.number), 8);
      e.mask |= static_cast<Mask>(1u << (kTextFields + k));
    }
    if (dnsType) {
      const int64_t n = *dnsType;
      c.keys.append(reinterpret_cast<const char*>(&n), 8);
      e.mask |= kTypeBit;
    }
    if (listed) {
      appendText(dnsList);
      e.mask |= kListBit;
    }
    if (dnsName) {
      appendText(dnsName->name);
      e.mask |= static_cast<Mask>(1u << (dnsName->below ? kBelowField : kNameField));
    }
    std::string lowered;
    if (ruleAction(v[RuleValues::kAction], lowered)) e.action = static_cast<RuleAction>(actionKind(lowered));
    e.dnsAnswer = ruleDnsAnswer(v[RuleValues::kDnsAnswer], dnsType || dnsName || listed);
    const boost::json::string* name = stringValue(v[RuleValues::kName]);
    if (name && !name->empty()) {
      e.name = offset32(c.names.size());
      e.nameLength = offset32(name->size());
      c.names.append(name->data(), name->size());
    }
  }
  offset32(c.keys.size());
  if (e.mask == 0) c.catchAll = offset32(c.entries.size());
  c.entries.push_back(e);
}

PolicyBuilder::Parts PolicyBuilder::finish(std::string_view mode, std::string_view defaultAction) {
  auto index = std::make_unique<PolicySnapshot::Index>();
  PolicySnapshot::Index& x = *index;
  Compiled& c = *compiled_;
  x.defaultAction = defaultActionKind(defaultAction);
  const std::string modeLower = toLowerSimple(mode);
  x.modeEmpty = modeLower.empty();
  x.modeBlock = modeLower == "block";
  x.seed = std::random_device{}();
  x.seed = x.seed << 32 ^ std::random_device{}();
  x.catchAll = c.catchAll;
  if (x.modeEmpty || x.modeBlock) {
    constexpr uint8_t kAll = kFieldTransport | kFieldQuestion;
    // A default that blocks decides every packet no rule matches, so every
    // field a rule could have matched on counts.
    if (x.defaultAction == ActionKind::kBlock) x.blockFields = kAll;
    for (const IndexEntry& e : c.entries) {
      const bool blocks = e.action == RuleAction::kBlock ||
                          (e.action == RuleAction::kDefault && x.defaultAction == ActionKind::kBlock);
      if (!blocks) continue;
      if (e.mask == 0) x.blockFields = kAll;
      if (e.mask & kDnsBits) x.blockFields |= kFieldQuestion;
      if (e.mask & static_cast<Mask>(~kDnsBits)) x.blockFields |= kFieldTransport;
    }
  }

  // The groups, their tables at a load of at most 2/3, and each entry filed
  // under its key unless an earlier rule holds the same key.
  std::vector<uint32_t> count(size_t{1} << kFields);
  for (const IndexEntry& e : c.entries) {
    if (e.mask != 0) ++count[e.mask];
  }
  std::vector<uint32_t> group(count.size());
  size_t slotCount = 0;
  for (size_t m = 1; m < count.size(); ++m) {
    if (count[m] == 0) continue;
    const uint32_t size = std::bit_ceil(count[m] + count[m] / 2 + 1);
    group[m] = static_cast<uint32_t>(x.groups.size());
    x.groups.push_back({static_cast<Mask>(m), false, kNone, offset32(slotCount), size - 1});
    slotCount += size;
    x.usedFields |= static_cast<Mask>(m);
  }
  x.slots.resize(offset32(slotCount));
  x.entries = std::move(c.entries);
  x.keys = std::move(c.keys);
  x.names = std::move(c.names);
  std::array<std::string_view, kFields> texts;
  std::array<int64_t, kNumberFields> numbers{};
  // Reads entry `e`'s key into texts / numbers; returns its hash, and sets
  // `root` when it names the root.
  const auto readKey = [&x](const IndexEntry& e, std::string_view* texts, int64_t* numbers, bool& root) {
    std::array<uint64_t, kFields> fieldHash{};
    const char* p = x.keys.data() + e.key;
    for (Mask m = e.mask; m != 0; m &= static_cast<Mask>(m - 1)) {
      const int f = std::countr_zero(m);
      if (isTextField(f)) {
        uint32_t length;
        std::memcpy(&length, p, 4);
        texts[f] = std::string_view(p + 4, length);
        fieldHash[f] = hashText(texts[f], x.seed);
        p += 4 + length;
        if (f >= static_cast<int>(kNameField) && length == 0) root = true;
      } else {
        std::memcpy(&numbers[f - kTextFields], p, 8);
        fieldHash[f] = hashNumber(numbers[f - kTextFields], x.seed);
        p += 8;
      }
    }
    return combine(e.mask, fieldHash);
  };
  // The slot an entry some way ahead lands in is fetched while the ones
  // before it are filed: in a table larger than the caches, each would
  // otherwise wait for memory.
  constexpr uint32_t kAhead = 8;
  const auto prefetchSlot = [&](uint32_t k) {
    const IndexEntry& e = x.entries[k];
    if (e.mask == 0) return;
    std::array<std::string_view, kFields> t;
    std::array<int64_t, kNumberFields> n;
    bool r = false;
    const PolicySnapshot::Index::Group& g = x.groups[group[e.mask]];
    __builtin_prefetch(&x.slots[g.slots + (static_cast<uint32_t>(readKey(e, t.data(), n.data(), r)) & g.slotMask)], 1);
  };
  for (uint32_t k = 0; k < kAhead && k < x.entries.size(); ++k) prefetchSlot(k);
  for (uint32_t k = 0; k < x.entries.size(); ++k) {
    if (k + kAhead < x.entries.size()) prefetchSlot(k + kAhead);
    const IndexEntry& e = x.entries[k];
    if (e.mask == 0) continue;
    bool root = false;
    const uint64_t hash = readKey(e, texts.data(), numbers.data(), root);
    PolicySnapshot::Index::Group& g = x.groups[group[e.mask]];
    if (x.find(g, hash, texts.data(), numbers.data())) continue;  // an earlier rule decides
    uint32_t i = static_cast<uint32_t>(hash) & g.slotMask;
    while (x.slots[g.slots + i].entry != 0) i = (i + 1) & g.slotMask;
    x.slots[g.slots + i] = {static_cast<uint32_t>(hash >> 32), k + 1};
    if (g.first == kNone) g.first = e.position;
    g.root = g.root || root;
  }
  std::sort(x.groups.begin(), x.groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  x.entries.shrink_to_fit();
  x.keys.shrink_to_fit();
  x.names.shrink_to_fit();

  // The text GET /policy answers, sized exactly.
  std::string head = "{\"mode\":";
  appendJsonString(head, mode);
  head += ",\"default_action\":";
  appendJsonString(head, defaultAction);
  head += ",\"rules\":[";
  constexpr std::string_view tail = "]}\n";
  auto body = std::make_shared<std::string>();
  if (text_.capacity() >= head.size() + text_.size() + tail.size()) {
    // The room reserved for the rules holds the whole text: made in place.
    text_.insert(0, head);
    text_ += tail;
    *body = std::move(text_);
  } else {
    body->reserve(head.size() + text_.size() + tail.size());
    *body += head;
    *body += text_;
    *body += tail;
  }
  Parts parts{std::move(body), ends_.size(), std::move(index)};
  clear();
  text_.shrink_to_fit();
  ends_.shrink_to_fit();
  return parts;
}

std::shared_ptr<const PolicySnapshot> PolicyBuilder::build(std::string_view mode, std::string_view defaultAction) {
  return std::shared_ptr<const PolicySnapshot>(new PolicySnapshot(finish(mode, defaultAction)));
}

PolicySnapshot::PolicySnapshot(PolicyBuilder::Parts parts)
    : body_(std::move(parts.body)), ruleCount_(parts.ruleCount), index_(std::move(parts.index)) {}

PolicySnapshot::PolicySnapshot(const Policy& policy)
    : PolicySnapshot([&policy] {
        PolicyBuilder builder;
        for (const RuleObject& rule : policy.Rules) builder.addRule(rule);
        return builder.finish(policy.Mode, policy.DefaultAction);
      }()) {}

PolicySnapshot::~PolicySnapshot() = default;

uint8_t PolicySnapshot::blockFields() const { return index_->blockFields; }

namespace {

// True when `s` is its own folded form because it holds neither an upper-case
// ASCII letter nor a byte outside ASCII, as every text the packet parser
// writes (addresses, keywords). Looks at eight bytes at a time.
bool isFoldedAscii(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t flags = 0;  // the high bit of a byte: outside ASCII, or 'A'..'Z'
  const auto scan = [&flags](uint64_t x) {
    // Bytes of at most 0x7f, so no sum below carries into the next byte.
    const uint64_t ascii = x & ~kHigh;
    const uint64_t fromA = ascii + kOnes * (0x80 - 'A');      // high bit: >= 'A'
    const uint64_t pastZ = ascii + kOnes * (0x80 - 'Z' - 1);  // high bit: > 'Z'
    flags |= x | (fromA & ~pastZ);
  };
  const char* p = s.data();
  const size_t n = s.size();
  if (n > 16) {
    for (size_t i = 0; i + 8 < n; i += 8) scan(load64(p + i));
    scan(load64(p + n - 8));
  } else if (n > 0) {
    const Words w = shortTextWords(p, n);  // zero bytes besides the text's are neither
    scan(w.a);
    scan(w.b);
  }
  return (flags & kHigh) == 0;
}

// An event's text as the keys hold theirs: as it is when it is its own
// folded form (every text the packet parser writes), else folded in full
// into `spill`.
std::string_view foldedText(const std::string& s, std::string& spill) {
  if (isFoldedAscii(s)) return s;
  spill = foldCase(s);
  return spill;
}

// The label-boundary suffixes of an event's name with their hashes, taken
// once per event when a group with a name constraint is first probed. A
// rule's name has at most 127 labels, so only the last 127 labels' suffixes
// and the root are kept of a longer name.
class NameSuffixes {
 public:
  struct Suffix {
    std::string_view text;
    uint64_t hash;
    bool whole;  // the whole name, which "*." rules do not match
  };

  // Empty until set; its array stays unwritten until then, since a
  // std::optional of it would have the whole array cleared on every event.
  NameSuffixes() = default;
  bool empty() const { return count_ == 0; }

  // Takes the suffixes of `name`. REQUIRES: empty().
  void set(std::string_view name, uint64_t seed) {
    name_ = name;
    forEachDnsSuffix(name, [&](std::string_view suffix, bool whole) {
      Kept& k = kept_[count_++ % kKept];
      // The root is an empty suffix, at the end of the name.
      k.offset = static_cast<uint32_t>(suffix.empty() ? name.size() : suffix.data() - name.data());
      k.whole = whole;
      k.hash = hashText(suffix, seed);
      return true;
    });
  }

  // Calls `visit(suffix)` for the suffixes from the longest kept to the
  // root; stops when it returns false.
  template <typename Visit>
  void forEach(Visit&& visit) const {
    const size_t first = count_ > kKept ? count_ - kKept : 0;
    for (size_t i = first; i < count_; ++i) {
      const Kept& k = kept_[i % kKept];
      if (!visit(Suffix{name_.substr(k.offset), k.hash, k.whole})) return;
    }
  }

 private:
  // Plain values, left uninitialized until written: the array is set up
  // for every named event that reaches a name group.
  struct Kept {
    uint64_t hash;
    uint32_t offset;
    bool whole;
  };
  static constexpr size_t kKept = 128;  // 127 labels' suffixes and the root
  std::string_view name_;
  std::array<Kept, kKept> kept_;
  size_t count_ = 0;
};

}  // namespace

DnsAnswer PolicySnapshot::judge(Event& event, std::string_view runModeLower, const ListSet* lists) const {
  const Index& x = *index_;
  const IndexEntry* best = x.catchAll != kNone ? &x.entries[x.catchAll] : nullptr;
  uint32_t bestPosition = best ? best->position : kNone;
  constexpr size_t kNoList = static_cast<size_t>(-1);
  size_t bestList = kNoList;  // the list of a list rule that is best
  if (!x.groups.empty() && x.groups.front().first < bestPosition) {
    // Only the fields some rule constrains are folded and hashed.
    std::string spill[kTextFields];
    std::array<std::string_view, kFields> texts;
    std::array<int64_t, kNumberFields> numbers;
    std::array<uint64_t, kFields> fieldHash{};
    for (size_t f = 0; f < kTextFields; ++f) {
      if (!(x.usedFields >> f & 1)) continue;
      texts[f] = foldedText(event.*kTextKeys[f].field, spill[f]);
      fieldHash[f] = hashText(texts[f], x.seed);
    }
    for (size_t k = 0; k < kNumberKeys.size(); ++k) {
      numbers[k] = event.*kNumberKeys[k].field;
      if (x.usedFields >> (kTextFields + k) & 1) fieldHash[kTextFields + k] = hashNumber(numbers[k], x.seed);
    }
    // The DNS constraints match only an event with a name.
    const bool named = !event.DnsName.empty();
    if (x.usedFields & kTypeBit) {
      const std::optional<uint16_t> type = named ? dnsTypeNumber(event.DnsType) : std::nullopt;
      numbers[kTypeField - kTextFields] = type ? *type : kNoDnsType;
      fieldHash[kTypeField] = hashNumber(numbers[kTypeField - kTextFields], x.seed);
    }
    std::string nameSpill;
    NameSuffixes suffixes;
    // The lists that block the name, looked up once for all list groups.
    std::array<uint32_t, 8> blocking;
    std::vector<uint32_t> moreBlocking;
    size_t blockingCount = 0;
    if (named && lists && x.usedFields & kListBit) {
      lists->listsBlocking(loweredName(event.DnsName, nameSpill), [&](size_t i) {
        if (blockingCount < blocking.size()) {
          blocking[blockingCount++] = static_cast<uint32_t>(i);
        } else {
          moreBlocking.push_back(static_cast<uint32_t>(i));
        }
        return true;
      });
    }

    for (const Index::Group& g : x.groups) {
      if (g.first >= bestPosition) break;  // no rule of this group or a later one comes first
      if (g.mask & kDnsBits && !named) continue;
      if (g.mask & kListBit) {
        // Probed once per list that blocks the name, as that list's name.
        const auto probe = [&](uint32_t list) {
          if (g.first >= bestPosition) return;
          texts[kListField] = lists->entries()[list].name;
          fieldHash[kListField] = hashText(texts[kListField], x.seed);
          const IndexEntry* before = best;
          if (!(g.mask & kNameBits)) {
            const IndexEntry* e = x.find(g, combine(g.mask, fieldHash), texts.data(), numbers.data());
            if (e && e->position < bestPosition) {
              best = e;
              bestPosition = e->position;
            }
          } else {
            if (suffixes.empty()) suffixes.set(loweredName(event.DnsName, nameSpill), x.seed);
            x.findByName(g, suffixes, texts, numbers.data(), fieldHash, best, bestPosition);
          }
          if (best != before) bestList = list;
        };
        for (size_t k = 0; k < blockingCount; ++k) probe(blocking[k]);
        for (const uint32_t list : moreBlocking) probe(list);
        continue;
      }
      if (!(g.mask & kNameBits)) {
        const IndexEntry* e = x.find(g, combine(g.mask, fieldHash), texts.data(), numbers.data());
        if (e && e->position < bestPosition) {
          best = e;
          bestPosition = e->position;
          bestList = kNoList;
        }
        continue;
      }
      if (suffixes.empty()) suffixes.set(loweredName(event.DnsName, nameSpill), x.seed);
      const IndexEntry* before = best;
      x.findByName(g, suffixes, texts, numbers.data(), fieldHash, best, bestPosition);
      if (best != before) bestList = kNoList;
    }
  }

  ActionKind action = x.defaultAction;
  if (best) {
    if (best->action != RuleAction::kDefault) action = static_cast<ActionKind>(best->action);
    if (best->nameLength != kNone) {
      event.Rule.assign(x.names, best->name, best->nameLength);
    } else {
      char label[24] = "rule-";
      const auto end = std::to_chars(label + 5, label + sizeof label, uint64_t{best->position} + 1).ptr;
      event.Rule.assign(label, static_cast<size_t>(end - label));
    }
    if (bestList != kNoList) {
      const ListEntry& list = lists->entries()[bestList];
      event.List = list.name;
      list.hits->fetch_add(1, std::memory_order_relaxed);
    }
  }
  using namespace std::string_view_literals;  // assigning a view skips strlen
  switch (action) {
    case ActionKind::kBlock: {
      // An empty policy mode falls back to the run mode, which must be "block" here anyway.
      const bool enforced = runModeLower == "block" && (x.modeEmpty || x.modeBlock);
      event.Action = enforced ? "block"sv : "block-dry-run"sv;
      break;
    }
    case ActionKind::kLog:
      event.Action = "log"sv;
      break;
    case ActionKind::kAllow:
    case ActionKind::kOther:
      event.Action = "allow"sv;
      break;
  }
  return best ? best->dnsAnswer : DnsAnswer::kDrop;
}

}  // namespace quelvane
