// Reads the body of POST /policy with Boost.JSON's streaming parser and a
// handler of our own, so that the policy is decoded the way clients rely on:
// keys matched to the three fields exactly or ignoring case, repeated keys read
// one over the other, rule objects kept whole, numbers read exactly, and type
// problems reported only once the whole value is known to be well-formed.
//
// The handler keeps no recursion of its own: containers inside a rule are built
// on Boost.JSON's flat value_stack, and ignored containers are skipped with a
// depth counter, so the parser's depth limit is the only bound on nesting.
#include "guard/policy_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value_stack.hpp>

#include "guard/unicode_text.hpp"

namespace quelvane {
namespace {

namespace json = boost::json;

// Nesting limit for the whole body; the top object and the rule list are two
// of these levels. Reading keeps no recursion, but a stored rule value is
// written back, compared, copied and destroyed by recursive code (Boost.JSON's
// among it) on whichever thread handles it: up to ~150 bytes of stack per
// level in optimised builds and ~600 with the sanitizers. 1000 levels stay
// far inside the smallest thread stack the agent runs on (2 MiB on Windows),
// and far beyond what any rule needs.
constexpr size_t kMaxDepth = 1000;

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

std::string_view view(json::string_view s) { return {s.data(), s.size()}; }

// `s` itself when it is valid UTF-8; otherwise a copy in `scratch` in which
// every byte that belongs to no valid sequence is replaced by U+FFFD.
std::string_view toValidUtf8(std::string_view s, std::string& scratch) {
  size_t i = 0;
  size_t n = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // most texts are ASCII throughout
      ++i;
      continue;
    }
    if ((n = validUtf8Length(s, i)) == 0) break;
    i += n;
  }
  if (i == s.size()) return s;
  scratch.assign(s.data(), i);
  while (i < s.size()) {
    n = validUtf8Length(s, i);
    if (n == 0) {
      scratch += kReplacementChar;
      ++i;
    } else {
      scratch.append(s.data() + i, n);
      i += n;
    }
  }
  return scratch;
}

// Value of the four hex digits at s[i], or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int value = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// A \u escape naming one half of a UTF-16 surrogate pair without the other is
// well-formed JSON and reads as U+FFFD, but Boost.JSON rejects it. Returns a
// copy of `body` with each such escape rewritten to \ufffd, or nullopt when
// there is none. The rewrite keeps every byte offset, so error positions still
// point into the client's text. Backslashes outside strings are syntax errors
// at or before their position, so scanning escapes without tracking strings
// changes nothing the parser would read before failing.
std::optional<std::string> replaceLoneSurrogateEscapes(std::string_view body) {
  std::optional<std::string> out;
  size_t i = 0;
  while ((i = body.find('\\', i)) != std::string_view::npos) {
    if (i + 1 < body.size() && body[i + 1] == 'u') {
      const int unit = hex4(body, i + 2);
      if (unit >= 0xD800 && unit <= 0xDFFF) {
        if (unit <= 0xDBFF && body.substr(i + 6, 2) == "\\u") {
          const int low = hex4(body, i + 8);
          if (low >= 0xDC00 && low <= 0xDFFF) {  // a proper pair
            i += 12;
            continue;
          }
        }
        if (!out) out.emplace(body);
        out->replace(i + 2, 4, "fffd");
        i += 6;
        continue;
      }
    }
    i += 2;  // an escape pair; an escaped backslash is not an escape start
  }
  return out;
}

// True when the JSON number `text` has a magnitude of at least 1. Used only to
// tell overflow from underflow, so exponents are clamped far beyond the range
// of a double.
bool magnitudeAtLeastOne(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  std::string_view mantissa = text;
  int64_t exponent = 0;
  if (const size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = text.substr(0, e);
    size_t k = e + 1;
    bool negative = false;
    if (k < text.size() && (text[k] == '+' || text[k] == '-')) negative = text[k++] == '-';
    for (; k < text.size(); ++k) exponent = std::min<int64_t>(exponent * 10 + (text[k] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  const size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const size_t firstDigit = whole.find_first_not_of('0');
  if (firstDigit != std::string_view::npos) {
    return static_cast<int64_t>(whole.size() - firstDigit - 1) + exponent >= 0;
  }
  if (point == std::string_view::npos) return false;  // zero
  const std::string_view fraction = mantissa.substr(point + 1);
  const size_t firstFraction = fraction.find_first_not_of('0');
  if (firstFraction == std::string_view::npos) return false;  // zero
  return -static_cast<int64_t>(firstFraction) - 1 + exponent >= 0;
}

// Reads the JSON number `text` as the nearest double (std::from_chars rounds
// correctly; Boost.JSON's own conversion is off by one unit for many values).
// A value too small for a double becomes zero of its sign. Returns false when
// the value lies beyond the largest double: an infinity could not be written
// back as JSON.
bool numberToDouble(std::string_view text, double& out) {
  const auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  if (res.ec == std::errc() && res.ptr == text.data() + text.size()) return true;
  if (res.ec != std::errc::result_out_of_range || magnitudeAtLeastOne(text)) return false;
  out = text.front() == '-' ? -0.0 : 0.0;
  return true;
}

// Builds any JSON value on a value_stack, numbers read exactly. Reads back
// what the writer wrote: a stored rule that a later "rules" array is merged
// into, and a stored policy turned back into a record.
class ValueHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack values;

  bool on_document_begin(json::error_code&) {
    values.reset();
    return true;
  }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    values.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    values.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    values.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    values.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    values.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    values.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) { return number(s, ec); }
  bool on_bool(bool b, json::error_code&) {
    values.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    values.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool number(json::string_view last, json::error_code& ec);
  std::string number_;
};

// The value of a JSON text as the writer writes it.
// REQUIRES: `text` is such a text (throws std::invalid_argument otherwise).
json::value readWrittenJson(std::string_view text) {
  json::parse_options options;
  options.max_depth = std::numeric_limits<std::size_t>::max();  // written from a value read within the limit
  json::basic_parser<ValueHandler> parser(options);
  json::error_code ec;
  const size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = json::error::extra_data;
  if (ec) throw std::invalid_argument("not JSON as the writer writes it: " + ec.message());
  return parser.handler().values.release();
}

json::object readRuleText(std::string_view text) { return std::move(readWrittenJson(text).as_object()); }

// The number's text as it goes into a message, shortened when very long.
std::string numberForMessage(std::string_view text) {
  constexpr size_t kMax = 40;
  if (text.size() <= kMax) return std::string(text);
  return std::string(text.substr(0, kMax)) + "...";
}

// One-line message for a body that is not well-formed JSON; `offset` is the
// byte where the parser stopped.
std::string syntaxMessage(const json::error_code& ec, std::string_view text, size_t offset) {
  const std::string where = " at offset " + std::to_string(offset);
  if (ec == json::error::incomplete) return "unexpected end of JSON input" + where;
  if (ec == json::error::too_deep) {
    return "JSON nested more than " + std::to_string(kMaxDepth) + " levels deep" + where;
  }
  if (ec == json::error::exponent_overflow) return "number exponent too large" + where;
  if (offset < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[offset]);
    std::string what;
    if (c >= 0x20 && c < 0x7F) {
      what = std::string("character '") + static_cast<char>(c) + "'";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      what = std::string("byte 0x") + kHex[c >> 4] + kHex[c & 0xF];
    }
    if (ec == json::error::expected_hex_digit) return "invalid " + what + " in \\u escape" + where;
    if (ec == json::error::syntax) return "invalid " + what + where;
  }
  return "invalid JSON (" + ec.message() + ")" + where;
}

enum class Kind { kNull, kBoolean, kNumber, kString, kArray, kObject };

const char* withArticle(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBoolean: return "a boolean";
    case Kind::kNumber: return "a number";
    case Kind::kString: return "a string";
    case Kind::kArray: return "an array";
    case Kind::kObject: return "an object";
  }
  return "";
}

// The rule list while a later "rules" array is read over an earlier one.
//
// Each position holds an absent rule (null), a rule not changed since it was
// read (its index in `base`, whose text is read back only when something is
// merged into it), or a rule object being merged into. A later object element
// is merged in place at the cost of its own size, whatever the size of the
// rule it lands on, so a body that repeats "rules" many times over a large
// rule costs no more than its length.
class MergedRules {
 public:
  // The list of `base`'s rules, as its texts.
  void start(PolicyBuilder base) {
    base_ = std::move(base);
    slots_.clear();
    slots_.reserve(base_.ruleCount());
    for (size_t i = 0; i < base_.ruleCount(); ++i) {
      if (base_.ruleText(i) == "null") {
        slots_.emplace_back(nullptr);
      } else {
        slots_.emplace_back(static_cast<std::int64_t>(i));
      }
    }
  }

  bool empty() const { return slots_.empty(); }

  // Forgets every rule (and the texts they came from).
  void clear() {
    slots_ = {};
    base_ = PolicyBuilder();
  }

  // Element `i` of the later array is an object: merged key by key into the
  // rule at `i`, later values replacing earlier ones whole, or stored as it
  // is where the list holds an absent rule or nothing yet.
  void putObject(size_t i, json::object& later) {
    if (i >= slots_.size()) slots_.resize(i + 1);  // nulls
    json::value& slot = slots_[i];
    if (slot.is_null()) {
      slot = json::object(std::move(later), json::storage_ptr());  // out of the rule's scratch memory
      return;
    }
    if (slot.is_int64()) slot = readRuleText(base_.ruleText(static_cast<size_t>(slot.get_int64())));
    json::object& merged = slot.get_object();
    for (auto& member : later) merged.insert_or_assign(member.key(), std::move(member.value()));
  }

  // Element `i` of the later array is null: the rule there is absent.
  void putNull(size_t i) {
    if (i >= slots_.size()) slots_.resize(i + 1);
    slots_[i] = nullptr;
  }

  // The later array has ended with `n` elements: the list takes its length.
  void cut(size_t n) {
    if (n < slots_.size()) slots_.resize(n);
  }

  // The merged list, compiled; this is left empty.
  PolicyBuilder build() {
    PolicyBuilder out;
    for (json::value& slot : slots_) {
      if (slot.is_null()) {
        out.addRule(nullptr);
      } else if (slot.is_int64()) {
        const json::object rule = readRuleText(base_.ruleText(static_cast<size_t>(slot.get_int64())));
        out.addRule(&rule);
      } else {
        out.addRule(&slot.get_object());
      }
      slot = nullptr;  // its memory goes back as the list is compiled
    }
    clear();
    return out;
  }

 private:
  PolicyBuilder base_;  // the rules the list started from, as texts
  std::vector<json::value> slots_;
};

// The basic_parser handler that fills a Policy.
//
// Repeated keys are each read over the result of the one before. For "rules"
// that means a later array is decoded into the existing list the way a JSON
// array is decoded into an existing slice of maps:
// - element i of the later array is read into element i of the list; the list
//   grows when the later array is longer and is cut to its length when shorter
//   (elements cut off are gone: a still later, longer array starts them anew);
// - an object element is merged into the existing rule object key by key, later
//   values replacing earlier ones whole (no deeper merge); where the list holds
//   an absent rule (null) or nothing yet, the object is stored as it is;
// - a null element makes the rule at that position absent, whatever was there;
// - a null for the whole key empties the list.
// The first array that finds a list goes into `rules` straight away; a later
// one that finds rules there is read over them in a MergedRules.
class PolicyHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  std::string mode;
  std::string defaultAction;
  PolicyBuilder rules;
  std::string typeError;  // the first value of a wrong type, empty when none

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) {
    beginContainer(Kind::kObject);
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code&) {
    endContainer(Kind::kObject, n);
    return true;
  }
  bool on_array_begin(json::error_code&) {
    beginContainer(Kind::kArray);
    return true;
  }
  bool on_array_end(std::size_t n, json::error_code&) {
    endContainer(Kind::kArray, n);
    return true;
  }

  // Keys and strings may arrive in several parts, split anywhere, even inside
  // a UTF-8 sequence; they are joined before invalid bytes are replaced.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skipDepth_ == 0) text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skipDepth_ > 0) return true;
    const std::string_view key = fullText(s);
    if (ruleDepth_ > 0) {
      const std::string_view valid = toValidUtf8(key, scratch_);
      rule_.push_key(json::string_view(valid.data(), valid.size()));
    } else {
      field_ = matchField(key);
    }
    text_.clear();
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (skipDepth_ == 0) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (skipDepth_ > 0) return true;
    const std::string_view str = fullText(s);
    if (ruleDepth_ > 0) {
      const std::string_view valid = toValidUtf8(str, scratch_);
      rule_.push_string(json::string_view(valid.data(), valid.size()));
    } else if (place_ == Place::kTopObject && field_ == Field::kMode) {
      mode = toValidUtf8(str, scratch_);
    } else if (place_ == Place::kTopObject && field_ == Field::kDefaultAction) {
      defaultAction = toValidUtf8(str, scratch_);
    } else {
      unexpected(Kind::kString);
    }
    text_.clear();
    return true;
  }

  // A number's text may also come in parts; only numbers inside rules are
  // kept, so only those are collected.
  bool on_number_part(json::string_view s, json::error_code&) {
    if (skipDepth_ == 0 && ruleDepth_ > 0) number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, json::string_view s, json::error_code&) {
    number(s);
    return true;
  }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) {
    number(s);
    return true;
  }
  bool on_double(double, json::string_view s, json::error_code&) {
    number(s);
    return true;
  }

  bool on_bool(bool b, json::error_code&) {
    if (skipDepth_ > 0) return true;
    if (ruleDepth_ > 0) {
      rule_.push_bool(b);
    } else {
      unexpected(Kind::kBoolean);
    }
    return true;
  }

  bool on_null(json::error_code&) {
    if (skipDepth_ > 0) return true;
    if (ruleDepth_ > 0) {
      rule_.push_null();
    } else if (place_ == Place::kTopObject && field_ == Field::kRules) {
      rules.clear();
      merged_.clear();
      merging_ = false;
    } else if (place_ == Place::kRules) {
      if (merging_) {
        merged_.putNull(ruleIndex_);
      } else {
        rules.addRule(nullptr);
      }
      ++ruleIndex_;
    }
    // A null body, or a null "mode" or "default_action", changes nothing.
    return true;
  }

  // Comments are not enabled; the parser still requires these.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  // Puts the rules of a merged list into `rules`, once the body is read.
  void finishRules() {
    if (!merging_) return;
    rules = merged_.build();
    merging_ = false;
  }

 private:
  // Where the parser is, outside rule objects being built.
  enum class Place {
    kDocument,   // the body's value itself
    kTopObject,  // a member value of the top object
    kRules,      // an element of the "rules" array
  };
  // Which field the current member of the top object fills.
  enum class Field { kIgnored, kMode, kDefaultAction, kRules };

  static Field matchField(std::string_view key) {
    if (key == "mode") return Field::kMode;
    if (key == "default_action") return Field::kDefaultAction;
    if (key == "rules") return Field::kRules;
    // Simple case folding maps each code point to one code point of at most
    // four bytes, so a longer key cannot fold to any of the names.
    if (key.size() > 4 * std::string_view("default_action").size()) return Field::kIgnored;
    if (equalFold(key, "mode")) return Field::kMode;
    if (equalFold(key, "default_action")) return Field::kDefaultAction;
    if (equalFold(key, "rules")) return Field::kRules;
    return Field::kIgnored;
  }

  std::string_view fullText(json::string_view last) {
    if (text_.empty()) return view(last);
    text_.append(last.data(), last.size());
    return text_;
  }

  void recordTypeError(std::string message) {
    if (typeError.empty()) typeError = std::move(message);
  }

  // A value of a kind the current place does not take (outside rule objects
  // and skipped containers). Records the first such problem; the value itself
  // is passed over.
  void unexpected(Kind kind) {
    switch (place_) {
      case Place::kDocument:
        recordTypeError(std::string("policy must be a JSON object or null, not ") + withArticle(kind));
        break;
      case Place::kTopObject:
        if (field_ == Field::kMode) {
          recordTypeError(std::string("\"mode\" must be a string, not ") + withArticle(kind));
        } else if (field_ == Field::kDefaultAction) {
          recordTypeError(std::string("\"default_action\" must be a string, not ") + withArticle(kind));
        } else if (field_ == Field::kRules) {
          recordTypeError(std::string("\"rules\" must be an array, not ") + withArticle(kind));
        }
        break;
      case Place::kRules:
        if (typeError.empty()) {
          recordTypeError("\"rules\"[" + std::to_string(ruleIndex_) + "] must be an object or null, not " +
                          withArticle(kind));
        }
        ++ruleIndex_;  // the policy is refused: the element needs no place
        break;
    }
  }

  void beginContainer(Kind kind) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
    } else if (ruleDepth_ > 0) {
      ++ruleDepth_;  // value_stack needs nothing until the end
    } else if (place_ == Place::kDocument && kind == Kind::kObject) {
      place_ = Place::kTopObject;
    } else if (place_ == Place::kTopObject && field_ == Field::kRules && kind == Kind::kArray) {
      place_ = Place::kRules;
      ruleIndex_ = 0;
      // A later "rules" array is read over the rules collected so far; an
      // array that finds none is read straight into the list.
      if (merging_ && merged_.empty()) {
        merged_.clear();
        merging_ = false;
      } else if (!merging_ && rules.ruleCount() > 0) {
        merged_.start(std::move(rules));
        rules = PolicyBuilder();
        merging_ = true;
      }
    } else if (place_ == Place::kRules && kind == Kind::kObject) {
      rule_.reset(json::storage_ptr(&ruleMemory_));
      ruleDepth_ = 1;
    } else {
      unexpected(kind);
      skipDepth_ = 1;
    }
  }

  void endContainer(Kind kind, std::size_t n) {
    if (skipDepth_ > 0) {
      --skipDepth_;
    } else if (ruleDepth_ > 0) {
      if (kind == Kind::kObject) {
        rule_.push_object(n);  // keeps the last of duplicate keys
      } else {
        rule_.push_array(n);
      }
      if (--ruleDepth_ == 0) finishRule();
    } else if (place_ == Place::kRules) {
      if (merging_) merged_.cut(n);  // the list takes the later array's length
      place_ = Place::kTopObject;
    } else {
      place_ = Place::kDocument;  // the top object is complete
    }
  }

  void finishRule() {
    {
      json::value built = rule_.release();
      const size_t index = ruleIndex_++;
      if (merging_) {
        merged_.putObject(index, built.get_object());
      } else {
        rules.addRule(&built.get_object());
      }
    }
    ruleMemory_.release();  // the rule's values are gone; its memory serves the next rule
  }

  void number(json::string_view last) {
    if (skipDepth_ > 0) return;
    if (ruleDepth_ == 0) {
      unexpected(Kind::kNumber);
      return;
    }
    std::string_view text = view(last);
    if (!number_.empty()) {
      number_.append(last.data(), last.size());
      text = number_;
    }
    double d = 0;
    if (!numberToDouble(text, d)) {
      if (typeError.empty()) {
        recordTypeError("number " + numberForMessage(text) + " in \"rules\"[" + std::to_string(ruleIndex_) +
                        "] is out of the range of a double");
      }
      d = 0;
    }
    rule_.push_double(d);
    number_.clear();
  }

  Place place_ = Place::kDocument;
  Field field_ = Field::kIgnored;
  size_t skipDepth_ = 0;  // > 0 inside a container whose contents are ignored
  size_t ruleDepth_ = 0;  // > 0 inside a rule object being built (1: the rule itself)
  size_t ruleIndex_ = 0;  // position in "rules" of the next element
  // Rule objects are built in ruleMemory_, which keeps its first block for
  // the next rule, so that most rules cost no heap allocation.
  unsigned char ruleBuffer_[4096];
  json::monotonic_resource ruleMemory_{ruleBuffer_, sizeof ruleBuffer_};
  json::value_stack rule_;
  // Set while a later "rules" array is read over earlier rules, which are
  // then in merged_ rather than in `rules`.
  bool merging_ = false;
  MergedRules merged_;
  std::string text_;     // earlier parts of the current key or string
  std::string number_;   // earlier parts of the current number
  std::string scratch_;  // a string with its invalid bytes replaced
};

bool ValueHandler::number(json::string_view last, json::error_code& ec) {
  std::string_view text = view(last);
  if (!number_.empty()) {
    number_.append(last.data(), last.size());
    text = number_;
  }
  double d = 0;
  const bool ok = numberToDouble(text, d);
  number_.clear();
  if (!ok) {
    ec = json::error::exponent_overflow;
    return false;
  }
  values.push_double(d);
  return true;
}

}  // namespace

PolicyReadResult readPolicy(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return {nullptr, "EOF"};
  try {
    const std::optional<std::string> repaired = replaceLoneSurrogateEscapes(body);
    const std::string_view text = repaired ? std::string_view(*repaired) : body;

    json::parse_options options;
    options.max_depth = kMaxDepth;
    options.allow_invalid_utf8 = true;  // replaced by U+FFFD in the handler
    auto parser = std::make_unique<json::basic_parser<PolicyHandler>>(options);
    // The rules' texts come to about the size of the body: room for them at
    // once spares copying them as they grow, and the stored text is then
    // made in place. The stored text may outgrow the body by its head (a
    // mode or default action filled in) and its closing newline; a little
    // room for those spares a copy of the whole text at the end.
    constexpr size_t kStoredHeadRoom = 128;
    parser->handler().rules.reserveText(text.size() + kStoredHeadRoom);
    json::error_code ec;
    // One complete value is read; whatever follows it is left unread.
    const size_t used = parser->write_some(false, text.data(), text.size(), ec);
    if (ec) return {nullptr, syntaxMessage(ec, text, used)};
    PolicyHandler& handler = parser->handler();
    if (!handler.typeError.empty()) return {nullptr, std::move(handler.typeError)};
    handler.finishRules();
    // Completed as it is stored: an empty mode is "monitor", an empty
    // default action "allow".
    if (handler.mode.empty()) handler.mode = "monitor";
    if (handler.defaultAction.empty()) handler.defaultAction = "allow";
    return {handler.rules.build(handler.mode, handler.defaultAction), {}};
  } catch (const std::bad_alloc&) {
    return {nullptr, std::string(kPolicyTooLarge), true};
  } catch (const std::length_error&) {
    // A container asked for more than it can ever hold: too large as well.
    return {nullptr, std::string(kPolicyTooLarge), true};
  } catch (const std::exception& e) {
    return {nullptr, std::string("cannot read policy: ") + e.what()};
  }
}

Policy policyRecord(const PolicySnapshot& snapshot) {
  const json::object doc = std::move(readWrittenJson(snapshot.json()).as_object());
  Policy policy{std::string(doc.at("mode").as_string()), std::string(doc.at("default_action").as_string()), {}};
  for (const json::value& rule : doc.at("rules").as_array()) {
    policy.Rules.push_back(rule.is_null() ? RuleObject() : RuleObject(rule.as_object()));
  }
  return policy;
}

}  // namespace quelvane
