#include "guard/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/json/object.hpp>

#include "guard/unicode_text.hpp"

namespace quelvane {

void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  size_t plainStart = 0;  // start of a run of bytes copied as they are
  const auto flush = [&] { out.append(s.data() + plainStart, i - plainStart); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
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
      flush();
      out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
      i += 3;
      plainStart = i;
      continue;
    }
    i += n;
  }
  flush();
  out.push_back('"');
}

void appendJsonNumber(std::string& out, double d) {
  char buf[64];
  const double magnitude = std::fabs(d);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  const auto res = std::to_chars(buf, buf + sizeof buf, d,
                                 exponent ? std::chars_format::scientific : std::chars_format::fixed);
  const char* end = res.ptr;
  if (exponent) {
    // to_chars writes at least two exponent digits ("1e-07"); drop the
    // leading zero of a one-digit negative exponent.
    const size_t n = static_cast<size_t>(end - buf);
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --end;
    }
  }
  out.append(buf, static_cast<size_t>(end - buf));
}

void appendJsonInt(std::string& out, int64_t n) {
  char buf[24];
  out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
}

void appendJson(std::string& out, const boost::json::object& o) {
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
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

void appendJson(std::string& out, const Event& e) {
  out += "{\"ts\":";
  appendJsonNumber(out, e.TS);
  out += ",\"direction\":";
  appendJsonString(out, e.Direction);
  out += ",\"src\":";
  appendJsonString(out, e.Src);
  out += ",\"dst\":";
  appendJsonString(out, e.Dst);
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
  out.push_back('}');
}

void appendJson(std::string& out, const std::vector<Event>& events) {
  out.push_back('[');
  for (size_t i = 0; i < events.size(); ++i) {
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
    if (p.Rules[i]) {
      appendJson(out, *p.Rules[i]);
    } else {
      out += "null";
    }
  }
  out += "]}";
}

}  // namespace quelvane
