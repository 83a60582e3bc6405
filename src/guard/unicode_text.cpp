// Unicode text operations driven by the generated tables. Rule texts and
// event fields are nearly always ASCII, so every operation handles ASCII bytes
// inline and decodes UTF-8 only when it meets a byte of 0x80 or above.
#include "guard/unicode_text.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "unicode_tables.inc"

namespace quelvane {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the code point that starts at s[i] and sets `len` to the number of
// bytes it takes. A byte that does not start a well-formed sequence (stray
// continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short)
// reads as U+FFFD of length 1, so decoding resumes at the very next byte.
// REQUIRES: i < s.size().
char32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const size_t n = s.size() - i;
  const unsigned char b0 = p[0];
  len = 1;
  if (b0 < 0x80) return b0;
  if (b0 < 0xC2) return kReplacement;
  if (b0 < 0xE0) {
    if (n < 2 || !isContinuation(p[1])) return kReplacement;
    len = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (b0 < 0xF0) {
    // E0 needs A0..BF (no overlong forms); ED needs 80..9F (no surrogates).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (n < 3 || p[1] < lo || p[1] > hi || !isContinuation(p[2])) return kReplacement;
    len = 3;
    return (static_cast<char32_t>(b0 & 0x0F) << 12) | (static_cast<char32_t>(p[1] & 0x3F) << 6) |
           (p[2] & 0x3F);
  }
  if (b0 < 0xF5) {
    // F0 needs 90..BF (no overlong forms); F4 needs 80..8F (up to U+10FFFF).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (n < 4 || p[1] < lo || p[1] > hi || !isContinuation(p[2]) || !isContinuation(p[3])) {
      return kReplacement;
    }
    len = 4;
    return (static_cast<char32_t>(b0 & 0x07) << 18) | (static_cast<char32_t>(p[1] & 0x3F) << 12) |
           (static_cast<char32_t>(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
  return kReplacement;
}

// Decodes the code point that ends at the end of `s` and sets `len` to its
// length; agrees with decoding `s` from its start. Only a well-formed
// sequence can end in a continuation byte, and its lead byte is the nearest
// byte before it that is not a continuation byte: no lead byte can be taken
// into an earlier sequence, so forward decoding also starts a code point there.
// REQUIRES: s is not empty.
char32_t decodeLast(std::string_view s, size_t& len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t end = s.size();
  len = 1;
  if (p[end - 1] < 0x80) return p[end - 1];
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && isContinuation(p[start])) --start;
  size_t seqLen;
  const char32_t cp = decodeAt(s, start, seqLen);
  if (start + seqLen != end) return kReplacement;  // the last byte is a byte of its own
  len = seqLen;
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

template <size_t N>
char32_t mapByRuns(const CaseRun (&runs)[N], char32_t cp) {
  const CaseRun* it = std::upper_bound(std::begin(runs), std::end(runs), cp,
                                       [](char32_t c, const CaseRun& r) { return c < r.first; });
  if (it == std::begin(runs)) return cp;
  --it;
  if (cp > it->last || (cp - it->first) % it->stride != 0) return cp;
  return static_cast<char32_t>(static_cast<int32_t>(cp) + it->delta);
}

// In ASCII both the lower-case mapping and the folding map A-Z to a-z only.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

template <char32_t (*MapRune)(char32_t)>
std::string mapText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(asciiLower(s[i]));
      ++i;
      continue;
    }
    size_t len;
    appendUtf8(out, MapRune(decodeAt(s, i, len)));
    i += len;
  }
  return out;
}

}  // namespace

bool isUnicodeSpace(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  for (const SpaceRange& r : kWhiteSpace) {
    if (cp < r.first) return false;
    if (cp <= r.last) return true;
  }
  return false;
}

char32_t decodeRune(std::string_view s, size_t& len) { return decodeAt(s, 0, len); }

char32_t toLowerRune(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
  return mapByRuns(kLowerRuns, cp);
}

char32_t foldRune(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
  return mapByRuns(kFoldRuns, cp);
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t len;
    if (!isUnicodeSpace(decodeAt(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t len;
    if (!isUnicodeSpace(decodeLast(s, len))) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string toLowerSimple(std::string_view s) { return mapText<toLowerRune>(s); }

std::string foldCase(std::string_view s) { return mapText<foldRune>(s); }

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      if (asciiLower(a[i]) != asciiLower(b[j])) return false;
      ++i;
      ++j;
      continue;
    }
    size_t la, lb;
    if (foldRune(decodeAt(a, i, la)) != foldRune(decodeAt(b, j, lb))) return false;
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

bool foldedEquals(std::string_view folded, std::string_view s) {
  size_t i = 0, j = 0;
  while (i < folded.size() && j < s.size()) {
    const auto cf = static_cast<unsigned char>(folded[i]);
    const auto cs = static_cast<unsigned char>(s[j]);
    if (cf < 0x80 && cs < 0x80) {
      if (folded[i] != asciiLower(s[j])) return false;
      ++i;
      ++j;
      continue;
    }
    size_t lf, ls;
    if (decodeAt(folded, i, lf) != foldRune(decodeAt(s, j, ls))) return false;
    i += lf;
    j += ls;
  }
  return i == folded.size() && j == s.size();
}

size_t validUtf8Length(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return (byte(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    return left >= 2 && cont(i + 1) ? 2 : 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    const unsigned char c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    const unsigned char c1 = byte(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace quelvane
