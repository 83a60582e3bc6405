// Internationalized domain names: a name written in Unicode turned into the
// ASCII form that DNS queries carry ("bücher.example" asks for
// "xn--bcher-kva.example"). The system's own converter does this on each
// platform, so a rule names what the host's programs look up.
#pragma once

#include <string>
#include <string_view>

namespace quelvane {

// Writes the ASCII form of the UTF-8 name `utf8` (labels mapped to lower
// case and normalized, then Punycode where they hold anything outside
// ASCII) into `ascii`. Returns false, `ascii` unspecified, when `utf8` is
// not valid UTF-8 or not a valid internationalized name.
bool idnaToAscii(std::string_view utf8, std::string& ascii);

}  // namespace quelvane
