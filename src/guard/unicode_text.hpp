// Unicode text operations on UTF-8 strings, from tables generated out of the
// Unicode Character Database at build time. Invalid UTF-8 bytes are read as
// U+FFFD, one per byte.
#pragma once

#include <string>
#include <string_view>

namespace quelvane {

// True for the code points with the White_Space property.
bool isUnicodeSpace(char32_t cp);

// `s` without White_Space code points at either end (a view into `s`).
std::string_view trimSpace(std::string_view s);

// Every code point mapped by its simple lower-case mapping.
std::string toLowerSimple(std::string_view s);

// Every code point mapped by simple case folding (statuses C and S).
std::string foldCase(std::string_view s);

// True when `a` and `b` are equal under simple case folding.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace quelvane
