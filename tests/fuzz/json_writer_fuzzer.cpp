// Fuzz target: any strings and doubles through the JSON writer, as array
// elements, object keys and values, and event fields. The output must be
// valid UTF-8 JSON that Boost.JSON reads back to the same strings (each byte
// that is not valid UTF-8 as U+FFFD) and, from each number's text, the same
// doubles; object keys must come out in ascending byte order; nothing that
// the writer escapes for HTML or JavaScript may appear raw.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>

#include "guard/json_writer.hpp"

namespace {

namespace json = boost::json;

[[noreturn]] void fail(const char* what, std::string_view output) {
  std::fprintf(stderr, "json writer: %s in %.*s\n", what, static_cast<int>(output.size()), output.data());
  std::abort();
}

// `s` with each byte that starts no well-formed UTF-8 sequence replaced by
// U+FFFD. Written apart from the writer's own test: a sequence is decoded to
// its code point and accepted when its length is the shortest for that code
// point and the code point is a Unicode scalar value.
std::string withReplacements(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto lead = static_cast<unsigned char>(s[i]);
    size_t length = 0;
    uint32_t cp = 0;
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      cp = lead & 0x07;
    }
    bool valid = length > 0 && i + length <= s.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      valid = (c & 0xC0) == 0x80;
      cp = cp << 6 | (c & 0x3F);
    }
    static constexpr uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && cp >= kShortest[length] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (valid) {
      out.append(s.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Collects, in document order, every key, string and number text.
class Collector {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  std::vector<std::string> keys, strings, numbers;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) { return part(s); }
  bool on_key(json::string_view s, std::size_t, json::error_code&) { return whole(keys, s); }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return part(s); }
  bool on_string(json::string_view s, std::size_t, json::error_code&) { return whole(strings, s); }
  bool on_number_part(json::string_view s, json::error_code&) { return part(s); }
  bool on_int64(std::int64_t, json::string_view s, json::error_code&) { return whole(numbers, s); }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code&) { return whole(numbers, s); }
  bool on_double(double, json::string_view s, json::error_code&) { return whole(numbers, s); }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool part(json::string_view s) {
    pending_.append(s.data(), s.size());
    return true;
  }
  bool whole(std::vector<std::string>& into, json::string_view s) {
    pending_.append(s.data(), s.size());
    into.push_back(std::move(pending_));
    pending_.clear();
    return true;
  }
  std::string pending_;
};

Collector readBack(const std::string& output) {
  // Boost.JSON rejects invalid UTF-8 unless told otherwise.
  json::error_code ec;
  json::parse(output, ec);
  if (ec) fail("Boost.JSON refuses the output", output);
  json::basic_parser<Collector> parser(json::parse_options{});
  const size_t used = parser.write_some(false, output.data(), output.size(), ec);
  if (ec || used != output.size()) fail("the streaming parser refuses the output", output);
  return std::move(parser.handler());
}

// The number's text reads back as exactly `d` (the sign of zero included) and
// has the writer's form: plain decimal for 0 and magnitudes in [1e-6, 1e21),
// otherwise exponent notation with a signed exponent without leading zeros.
void checkNumber(const std::string& text, double d, const std::string& output) {
  double back = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) fail("unreadable number", output);
  if (std::memcmp(&back, &d, sizeof d) != 0) fail("a number reads back as another double", output);
  const double magnitude = std::fabs(d);
  const size_t e = text.find('e');
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  if (plain != (e == std::string::npos)) fail("number notation", output);
  if (!plain && (e + 2 >= text.size() || (text[e + 1] != '+' && text[e + 1] != '-') || text[e + 2] == '0')) {
    fail("exponent form", output);
  }
}

void expectEqual(const std::vector<std::string>& got, const std::vector<std::string>& want, const char* what,
                 const std::string& output) {
  if (got != want) fail(what, output);
}

// Raw bytes that must never reach the output: they are always escaped.
void checkEscapes(const std::string& output) {
  for (const char c : output) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&') fail("unescaped character", output);
  }
  if (output.find("\xE2\x80\xA8") != std::string::npos || output.find("\xE2\x80\xA9") != std::string::npos) {
    fail("unescaped line or paragraph separator", output);
  }
}

double consumeDouble(FuzzedDataProvider& in) {
  // Every bit pattern, so subnormals, extremes and negative zero come up;
  // JSON has no NaN or infinity, which the writer's callers never pass.
  uint64_t bits = in.ConsumeIntegral<uint64_t>();
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return std::isfinite(d) ? d : 0.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  json::array array;
  std::vector<std::string> arrayStrings;
  std::vector<double> arrayNumbers;
  json::object object;
  std::map<std::string, double> members;  // raw key -> value, ascending byte order
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
      case 0: {
        std::string s = in.ConsumeRandomLengthString(256);
        arrayStrings.push_back(withReplacements(s));
        array.emplace_back(json::string(s));
        break;
      }
      case 1: {
        const double d = consumeDouble(in);
        arrayNumbers.push_back(d);
        array.emplace_back(d);
        break;
      }
      default: {
        std::string key = in.ConsumeRandomLengthString(64);
        const double d = consumeDouble(in);
        members[key] = d;
        object[key] = d;
        break;
      }
    }
  }

  // Array: strings and numbers in their order.
  {
    const std::string output = quelvane::toJson(json::value(array));
    checkEscapes(output);
    const Collector back = readBack(output);
    expectEqual(back.strings, arrayStrings, "array strings", output);
    if (back.numbers.size() != arrayNumbers.size()) fail("array numbers", output);
    for (size_t i = 0; i < arrayNumbers.size(); ++i) checkNumber(back.numbers[i], arrayNumbers[i], output);
  }
  // Object: keys in ascending order of their bytes as given, each with its value.
  {
    const std::string output = quelvane::toJson(object);
    checkEscapes(output);
    const Collector back = readBack(output);
    std::vector<std::string> keys;
    for (const auto& [key, d] : members) keys.push_back(withReplacements(key));
    expectEqual(back.keys, keys, "object keys or their order", output);
    if (back.numbers.size() != members.size()) fail("object values", output);
    size_t i = 0;
    for (const auto& [key, d] : members) checkNumber(back.numbers[i++], d, output);
  }
  // Event: its string fields and time stamp.
  if (!arrayStrings.empty() || !arrayNumbers.empty()) {
    quelvane::Event e;
    const auto text = [&](size_t i) -> std::string {
      return i < array.size() && array[i].is_string() ? std::string(array[i].get_string()) : std::string();
    };
    e.TS = arrayNumbers.empty() ? 0 : arrayNumbers.front();
    e.Direction = text(0);
    e.Src = text(1);
    e.Dst = text(2);
    e.Rule = text(3);
    const std::string output = quelvane::toJson(e);
    checkEscapes(output);
    const Collector back = readBack(output);
    std::vector<std::string> strings = {withReplacements(e.Direction), withReplacements(e.Src),
                                        withReplacements(e.Dst), "", ""};
    if (!e.Rule.empty()) strings.push_back(withReplacements(e.Rule));
    expectEqual(back.strings, strings, "event strings", output);
    if (back.numbers.empty()) fail("event time stamp", output);
    checkNumber(back.numbers.front(), e.TS, output);
  }
  return 0;
}
