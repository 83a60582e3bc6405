// Policy evaluation. ruleMatches and numberRule read a rule object directly;
// PolicySnapshot does the same reading once per rule when a policy is stored,
// because judge runs for every captured packet while the driver holds it.
#include "guard/policy.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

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

bool isDisabled(const RuleObject& rule) {
  const boost::json::value* v = ruleValue(rule, "enabled");
  return v && v->is_bool() && !v->get_bool();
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
enum class ActionKind { kAllow, kLog, kBlock, kOther };

ActionKind actionKind(std::string_view lowered) {
  if (lowered == "allow") return ActionKind::kAllow;
  if (lowered == "log") return ActionKind::kLog;
  if (lowered == "block") return ActionKind::kBlock;
  return ActionKind::kOther;
}

// The lower-cased default action, "allow" when that is empty.
ActionKind defaultActionKind(const Policy& policy) {
  const std::string lowered = toLowerSimple(policy.DefaultAction);
  return lowered.empty() ? ActionKind::kAllow : actionKind(lowered);
}

// The rule's own action when its "action" is a string with something besides
// white space in it.
bool ruleAction(const RuleObject& rule, std::string& lowered) {
  const boost::json::string* s = stringValue(ruleValue(rule, "action"));
  if (!s) return false;
  const std::string_view trimmed = trimSpace(*s);
  if (trimmed.empty()) return false;
  lowered = toLowerSimple(trimmed);
  return true;
}

std::string ruleLabel(const RuleObject& rule, size_t index) {
  const boost::json::string* name = stringValue(ruleValue(rule, "name"));
  if (name && !name->empty()) return std::string(*name);
  return "rule-" + std::to_string(index + 1);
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

bool ruleMatches(const RuleObject& rule, const Event& event) {
  if (isDisabled(rule)) return false;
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
  return true;
}

void completePolicy(Policy& policy) {
  if (policy.Mode.empty()) policy.Mode = "monitor";
  if (policy.DefaultAction.empty()) policy.DefaultAction = "allow";
}

// The policy read once: per rule only the constraints that constrain, with
// texts already trimmed and folded, numbers read, and action and label fixed.
struct PolicySnapshot::Compiled {
  struct TextTest {
    std::string Event::*field;
    std::string folded;
    bool ascii = false;  // `folded` is ASCII only, as addresses and keywords are

    bool matches(const std::string& s) const {
      if (ascii && s.size() <= folded.size()) {
        // Only a non-ASCII character (two bytes or more) folds to an ASCII
        // one, so a text that equals an ASCII folding is at least as long,
        // and exactly as long only when it is ASCII itself.
        if (s.size() < folded.size()) return false;
        for (size_t i = 0; i < s.size(); ++i) {
          const char c = s[i];
          if (folded[i] != (c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c)) return false;
        }
        return true;
      }
      return foldedEquals(folded, s);
    }
  };
  struct NumberTest {
    int64_t Event::*field;
    int64_t number;
  };
  struct Rule {
    std::array<TextTest, kTextKeys.size()> texts;
    std::array<NumberTest, kNumberKeys.size()> numbers;
    size_t textCount = 0;
    size_t numberCount = 0;
    ActionKind action = ActionKind::kAllow;
    std::string label;

    // All constraints must hold, so the cheap number tests go first.
    bool matches(const Event& event) const {
      for (size_t i = 0; i < numberCount; ++i) {
        if (numbers[i].number != event.*numbers[i].field) return false;
      }
      for (size_t i = 0; i < textCount; ++i) {
        if (!texts[i].matches(event.*texts[i].field)) return false;
      }
      return true;
    }
  };

  std::vector<Rule> rules;  // enabled rules only, in list order
  ActionKind defaultAction = ActionKind::kAllow;
  bool modeEmpty = false;  // the run mode stands in for the policy mode
  bool modeBlock = false;
};

PolicySnapshot::PolicySnapshot(Policy policy) : policy_(std::move(policy)) {
  auto compiled = std::make_unique<Compiled>();
  compiled->defaultAction = defaultActionKind(policy_);
  const std::string mode = toLowerSimple(policy_.Mode);
  compiled->modeEmpty = mode.empty();
  compiled->modeBlock = mode == "block";
  compiled->rules.reserve(policy_.Rules.size());
  for (size_t index = 0; index < policy_.Rules.size(); ++index) {
    const RuleObject& rule = policy_.Rules[index];
    // A disabled rule never matches, so leaving it out changes no verdict;
    // the labels of the others keep their positions in the full list.
    if (isDisabled(rule)) continue;
    Compiled::Rule& c = compiled->rules.emplace_back();
    for (const TextKey& k : kTextKeys) {
      std::string_view trimmed;
      if (textConstraint(ruleValue(rule, k.key), trimmed)) {
        std::string folded = foldCase(trimmed);
        const bool ascii = std::all_of(folded.begin(), folded.end(),
                                       [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
        c.texts[c.textCount++] = {k.field, std::move(folded), ascii};
      }
    }
    for (const NumberKey& k : kNumberKeys) {
      const NumberConstraint n = numberRule(ruleValue(rule, k.key));
      if (n.present) c.numbers[c.numberCount++] = {k.field, n.number};
    }
    std::string lowered;
    c.action = ruleAction(rule, lowered) ? actionKind(lowered) : compiled->defaultAction;
    c.label = ruleLabel(rule, index);
  }
  compiled_ = std::move(compiled);
}

PolicySnapshot::~PolicySnapshot() = default;

void PolicySnapshot::judge(Event& event, std::string_view runModeLower) const {
  const Compiled& c = *compiled_;
  ActionKind action = c.defaultAction;
  for (const Compiled::Rule& rule : c.rules) {
    if (rule.matches(event)) {
      action = rule.action;
      event.Rule = rule.label;
      break;
    }
  }
  using namespace std::string_view_literals;  // assigning a view skips strlen
  switch (action) {
    case ActionKind::kBlock: {
      // An empty policy mode falls back to the run mode, which must be "block" here anyway.
      const bool enforced = runModeLower == "block" && (c.modeEmpty || c.modeBlock);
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
}

}  // namespace quelvane
