#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "platform/idna.hpp"

namespace quelvane {

bool idnaToAscii(std::string_view utf8, std::string& ascii) {
  // The converter takes a C string: a name with a null byte in it is no name.
  if (utf8.find('\0') != std::string_view::npos) return false;
  const std::string input(utf8);
  char* output = nullptr;
  // Non-transitional processing (UTS #46), as browsers look names up today:
  // "ß" stays itself and is encoded, where the older mapping made it "ss".
  const int rc = idn2_to_ascii_8z(input.c_str(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  const std::unique_ptr<char, decltype(&idn2_free)> owned(output, &idn2_free);
  if (rc != IDN2_OK || !output) return false;
  ascii = output;
  return true;
}

}  // namespace quelvane
