/*
 * Appends JSON text to a caller's string, with no separate document tree. Strings are scanned byte
 * by byte: runs of plain ASCII and valid UTF-8 are copied in one piece, and everything else is
 * written as an escape. Doubles take the shortest round-trip digits from std::to_chars and are
 * laid out the way ECMAScript prints numbers. Boost.JSON values recurse through both appendJson
 * overloads, with object keys sorted first. Events and policies are written field by field in a
 * fixed key order.
 */
#include "guard/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <boost/json/object.hpp>

#include "guard/unicode_text.hpp"

namespace quelvane {

namespace {

// The ASCII bytes a string holds as they are: all but the control
// characters, the quote, the backslash and the HTML-sensitive < > &.
constexpr std::array<bool, 256> kPlainAscii = [] {
  // Value-initialised to all false, so control bytes and every byte from 0x80 up take the slower
  // paths below.
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  size_t plainStart = 0;  // start of a run of bytes copied as they are
  // Copies the pending plain run [plainStart, i); each escape calls it first so the output keeps
  // the input's order.
  const auto flush = [&] { out.append(s.data() + plainStart, i - plainStart); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlainAscii[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:  // other control characters and the HTML-sensitive < > &
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      plainStart = ++i;
      continue;
    }
    const size_t n = validUtf8Length(s, i);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      plainStart = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // Masking the third byte with 0xFE matches both A8 and A9; the unmasked byte then picks the
      // escape.
      flush();
      out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
      i += 3;
      plainStart = i;
      continue;
    }
    // Any other valid sequence stays in the plain run and is copied unchanged by the next flush.
    i += n;
  }
  flush();
  out.push_back('"');
}

void appendJsonNumber(std::string& out, double d) {
  // The digits and exponent of the shortest form that reads back as `d`,
  // from the scientific form: "[-]d[.ddd]e(+|-)xx". Fixed notation would give
  // the exact binary value of a large double (12345678901234567168 where the
  // shortest digits are 12345678901234567, written 12345678901234567000).
  char buf[40];
  const char* const begin = buf;
  const char* const end = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr;
  const char* const e = std::find(begin, end, 'e');
  if (e == end) {  // not finite: nothing JSON can carry, written as it comes
    out.append(begin, end);
    return;
  }
  const char* p = begin;
  if (*p == '-') out.push_back(*p++);
  char digits[24];
  int k = 0;  // number of significant digits
  for (; p < e; ++p) {
    // The decimal point is dropped; a shortest double needs at most 17 significant digits, which
    // fits the buffer.
    if (*p != '.') digits[k++] = *p;
  }
  int exponent = 0;
  // std::from_chars rejects a leading '+', so it is skipped; a '-' is parsed as part of the
  // number.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
  // The value is 0.digits times 10^n; laid out as ECMAScript's
  // Number::toString lays it out.
  const int n = exponent + 1;
  const auto count = [](int c) { return static_cast<size_t>(c); };
  // An integer value: all digits lie before the point, padded with n - k zeros.
  if (k <= n && n <= 21) {
    out.append(digits, count(k));
    out.append(count(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, count(n));
    out.push_back('.');
    out.append(digits + n, count(k - n));
  } else if (-6 < n && n <= 0) {
    out.append("0.");
    out.append(count(-n), '0');
    out.append(digits, count(k));
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, count(k - 1));
    }
    out.push_back('e');
    // n - 1 is the scientific exponent again, so 1e21 (n = 22) is written "1e+21".
    out.push_back(n - 1 < 0 ? '-' : '+');
    out.append(std::to_string(std::abs(n - 1)));
  }
}

void appendJsonInt(std::string& out, int64_t n) {
  char buf[24];
  out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
}

void appendJson(std::string& out, const boost::json::object& o) {
  // Pointers into the object are sorted rather than the object itself, which is const and keeps
  // its own member order.
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  // string_view comparison goes through char_traits<char>, which compares as unsigned bytes, so
  // keys come out in ascending byte order.
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  out.push_back('{');
  bool first = true;
  for (const auto* kv : members) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, kv->key());
    out.push_back(':');
    appendJson(out, kv->value());
  }
  out.push_back('}');
}

void appendJson(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: appendJsonInt(out, v.get_int64()); break;
    // Kept apart from int64 because a uint64 can exceed INT64_MAX.
    case boost::json::kind::uint64: {
      char buf[24];
      out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v.get_uint64()).ptr - buf));
      break;
    }
    case boost::json::kind::double_: appendJsonNumber(out, v.get_double()); break;
    case boost::json::kind::string: appendJsonString(out, v.get_string()); break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, element);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: appendJson(out, v.get_object()); break;
  }
}

namespace {

// An event's JSON; `lineFields` adds what the stream and the event file
// carry beyond GET /events.
void appendEventJson(std::string& out, const Event& e, bool lineFields) {
  out += "{\"ts\":";
  appendJsonNumber(out, e.TS);
  out += ",\"direction\":";
  appendJsonString(out, e.Direction);
  out += ",\"src\":";
  appendJsonString(out, e.Src);
  out += ",\"dst\":";
  appendJsonString(out, e.Dst);
  // Optional fields are left out when they are empty or zero, while icmp_type and icmp_code are
  // always written, even as 0.
  if (!e.Protocol.empty()) {
    out += ",\"protocol\":";
    appendJsonString(out, e.Protocol);
  }
  if (e.SrcPort != 0) {
    out += ",\"src_port\":";
    appendJsonInt(out, e.SrcPort);
  }
  if (e.DstPort != 0) {
    out += ",\"dst_port\":";
    appendJsonInt(out, e.DstPort);
  }
  out += ",\"icmp_type\":";
  appendJsonInt(out, e.Type);
  out += ",\"icmp_code\":";
  appendJsonInt(out, e.Code);
  out += ",\"action\":";
  appendJsonString(out, e.Action);
  out += ",\"provider\":";
  appendJsonString(out, e.Provider);
  if (!e.Rule.empty()) {
    out += ",\"rule\":";
    appendJsonString(out, e.Rule);
  }
  // Only the stream and file form carries "list"; GET /events output never does.
  if (lineFields && !e.List.empty()) {
    out += ",\"list\":";
    appendJsonString(out, e.List);
  }
  if (!e.DnsName.empty()) {
    out += ",\"dns_name\":";
    appendJsonString(out, e.DnsName);
  }
  if (!e.DnsType.empty()) {
    out += ",\"dns_type\":";
    appendJsonString(out, e.DnsType);
  }
  out.push_back('}');
}

}  // namespace

void appendJson(std::string& out, const Event& e) { appendEventJson(out, e, false); }

void appendEventLineJson(std::string& out, const Event& e) { appendEventJson(out, e, true); }

void appendJson(std::string& out, const std::vector<Event>& events) {
  out.push_back('[');
  for (size_t i = 0; i < events.size(); ++i) {
    // A comma goes before every element but the first, so an empty vector gives "[]".
    if (i > 0) out.push_back(',');
    appendJson(out, events[i]);
  }
  out.push_back(']');
}

void appendJson(std::string& out, const Policy& p) {
  out += "{\"mode\":";
  appendJsonString(out, p.Mode);
  out += ",\"default_action\":";
  appendJsonString(out, p.DefaultAction);
  out += ",\"rules\":[";
  for (size_t i = 0; i < p.Rules.size(); ++i) {
    if (i > 0) out.push_back(',');
    // A null rule pointer is written as JSON null, so the array keeps one entry per element of
    // Rules.
    if (p.Rules[i]) {
      appendJson(out, *p.Rules[i]);
    } else {
      out += "null";
    }
  }
  out += "]}";
}

}  // namespace quelvane
