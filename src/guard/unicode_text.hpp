// Unicode text operations on UTF-8 strings, from tables generated out of the
// Unicode Character Database at build time. Invalid UTF-8 bytes are read as
// U+FFFD, one per byte; the functions that return text write them as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quelvane {

// True for the code points with the White_Space property.
bool isUnicodeSpace(char32_t cp);

// The simple lower-case mapping and the simple case folding (statuses C and
// S) of one code point; code points without a mapping map to themselves.
char32_t toLowerRune(char32_t cp);
char32_t foldRune(char32_t cp);

// Length of the valid UTF-8 sequence starting at s[i] (1 for ASCII), or 0
// when the byte there starts none: overlong forms, surrogates and code points
// above U+10FFFF are invalid. The reader and the writer share this rule, so a
// string read is written back unchanged.
// REQUIRES: i < s.size().
size_t validUtf8Length(std::string_view s, size_t i);

// Decodes the code point at the start of `s` and sets `len` to the number of
// bytes it takes (1 for an invalid byte, read as U+FFFD).
// REQUIRES: `s` is not empty.
char32_t decodeRune(std::string_view s, size_t& len);

// `s` without White_Space code points at either end (a view into `s`).
std::string_view trimSpace(std::string_view s);

// Every code point mapped by its simple lower-case mapping.
std::string toLowerSimple(std::string_view s);

// Every code point mapped by simple case folding (statuses C and S).
std::string foldCase(std::string_view s);

// True when `a` and `b` are equal under simple case folding.
bool equalFold(std::string_view a, std::string_view b);

// equalFold(x, s) for a text x whose foldCase is `folded`, without folding x
// again: lets a text that is compared often be folded once.
// REQUIRES: `folded` is a result of foldCase.
bool foldedEquals(std::string_view folded, std::string_view s);

}  // namespace quelvane
