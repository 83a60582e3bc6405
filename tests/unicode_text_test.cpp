#include "guard/unicode_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quelvane {
namespace {

std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

const std::string kFFFD = "\xEF\xBF\xBD";

struct MapCase {
  std::string in;
  std::string lower;
  std::string folded;
};

TEST(UnicodeText, LowerCaseAndFolding) {
  const MapCase cases[] = {
      {"ICMP Tcp", "icmp tcp", "icmp tcp"},
      // Kelvin sign: both mappings give the ASCII letter.
      {"BLOC\u212A", "block", "block"},
      // Long s only folds; it has no lower-case mapping of its own.
      {"\u017F", "\u017F", "s"},
      // Capital I with dot lower-cases to i, but folds to itself (no C/S entry).
      {"\u0130", "i", "\u0130"},
      // Capital sharp s: simple mappings only, so no expansion to "ss".
      {"\u1E9E\u00DF", "\u00DF\u00DF", "\u00DF\u00DF"},
      // Final sigma folds to sigma; lower-casing leaves it alone.
      {"\u03A3\u03C2", "\u03C3\u03C2", "\u03C3\u03C3"},
      // Titlecase digraph, alternating Latin Extended-A block, Greek with ypogegrammeni.
      {"\u01C5\u0100\u0101\u012E", "\u01C6\u0101\u0101\u012F", "\u01C6\u0101\u0101\u012F"},
      {"\u1F88", "\u1F80", "\u1F80"},
      // Cherokee small letters fold to the capitals; Ohm sign and a 4-byte letter.
      {"\uAB70\u13F8", "\uAB70\u13F8", "\u13A0\u13F0"},
      {"\u2126\U00010400", "\u03C9\U00010428", "\u03C9\U00010428"},
      // Each invalid byte comes out as U+FFFD: stray continuation, cut-short
      // sequence, overlong form, surrogate, beyond U+10FFFF.
      {"A\x80" "B", "a" + kFFFD + "b", "a" + kFFFD + "b"},
      {"\xE2\x82", kFFFD + kFFFD, kFFFD + kFFFD},
      {"\xC0\xAF", kFFFD + kFFFD, kFFFD + kFFFD},
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD, kFFFD + kFFFD + kFFFD},
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD, kFFFD + kFFFD + kFFFD + kFFFD},
      {"", "", ""},
  };
  for (const MapCase& c : cases) {
    EXPECT_EQ(toLowerSimple(c.in), c.lower) << c.in;
    EXPECT_EQ(foldCase(c.in), c.folded) << c.in;
  }
}

TEST(UnicodeText, EqualFold) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"ICMP", "icmp", true},
      {"k", "\u212A", true},
      {"K", "\u212A", true},
      {"S", "\u017F", true},
      {"\u03C2", "\u03A3", true},
      {"\u0130", "i", false},
      {"\u0130", "\u0130", true},
      {"\u00DF", "ss", false},
      {"ab", "abc", false},
      {"abc", "ab", false},
      {"", "", true},
      {"", " ", false},
      // Invalid bytes read as U+FFFD, so they equal each other and U+FFFD itself.
      {"\xFF", "\xFE", true},
      {"\xFF", kFFFD, true},
      {"\xFF", "", false},
      {"\xE2\x82", kFFFD, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(equalFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(foldedEquals(foldCase(c.a), c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(foldedEquals(foldCase(c.b), c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(UnicodeText, TrimSpace) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {" \t\n\v\f\rx y\r\n ", "x y"},
      {"\u00A0x\u3000", "x"},
      {"\u0085\u1680\u2000\u200A\u2028\u2029\u202F\u205Fx\u205F", "x"},
      // Zero width space and Mongolian vowel separator are not White_Space.
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      {"\u180Ex", "\u180Ex"},
      {"\u00A0\u00A0", ""},
      {"   ", ""},
      {"", ""},
      // A lone byte of a space's encoding is an invalid byte, not a space.
      {"x\xA0", "x\xA0"},
      {"\xC2x", "\xC2x"},
      {"x\xE3\x80", "x\xE3\x80"},
      {"\xE3\x80\x80\x80", "\x80"},
      {"x\xE2\x80\xE3\x80\x80", "x\xE2\x80"},
      {"x\xC2\xC2\xA0", "x\xC2"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

// Trimming from the end decodes backwards; reading the text from its start
// must give the same result on any bytes.
TEST(UnicodeText, TrimSpaceAgreesWithForwardReading) {
  const std::vector<std::string> pieces = {
      " ",  "\n",   "x",    "\u00A0", "\u3000", "\u2028", "\u0085", "\xC2", "\xA0", "\x80",
      "\xE3", "\xE3\x80", "\xF0\x90\x80", "\U00010400", "\xE2\x80", "\xBF", "\u200B"};
  std::mt19937_64 rng(7);
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    const int count = static_cast<int>(rng() % 7);
    for (int k = 0; k < count; ++k) s += pieces[rng() % pieces.size()];

    size_t begin = s.size(), end = 0;
    for (size_t i = 0; i < s.size();) {
      size_t len;
      const char32_t cp = decodeRune(std::string_view(s).substr(i), len);
      if (!isUnicodeSpace(cp)) {
        begin = std::min(begin, i);
        end = i + len;
      }
      i += len;
    }
    const std::string expected = begin < end ? s.substr(begin, end - begin) : "";
    ASSERT_EQ(trimSpace(s), expected) << testing::PrintToString(s);
  }
}

// Every code point through the UTF-8 paths: it decodes back whole, and the
// text operations agree with the code point mappings. Folding is idempotent.
TEST(UnicodeText, EveryCodePointRoundTrips) {
  int spaces = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string s = utf8(cp);
    size_t len = 0;
    ASSERT_EQ(decodeRune(s, len), cp);
    ASSERT_EQ(len, s.size());
    const char32_t folded = foldRune(cp);
    ASSERT_EQ(foldRune(folded), folded) << std::hex << static_cast<uint32_t>(cp);
    ASSERT_EQ(foldCase(s), utf8(folded)) << std::hex << static_cast<uint32_t>(cp);
    ASSERT_EQ(toLowerSimple(s), utf8(toLowerRune(cp))) << std::hex << static_cast<uint32_t>(cp);
    ASSERT_TRUE(equalFold(s, utf8(folded))) << std::hex << static_cast<uint32_t>(cp);
    if (isUnicodeSpace(cp)) ++spaces;
  }
  EXPECT_EQ(spaces, 25);  // White_Space has 25 code points
}

}  // namespace
}  // namespace quelvane
