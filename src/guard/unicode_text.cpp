// Placeholder with ASCII rules only; replaced by the table-driven version.
#include "guard/unicode_text.hpp"

#include <algorithm>
#include <cctype>

#include "unicode_tables.inc"

namespace quelvane {

bool isUnicodeSpace(char32_t cp) { return cp == ' ' || (cp >= 9 && cp <= 13); }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isUnicodeSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isUnicodeSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string toLowerSimple(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string foldCase(std::string_view s) { return toLowerSimple(s); }

bool equalFold(std::string_view a, std::string_view b) { return foldCase(a) == foldCase(b); }

}  // namespace quelvane
