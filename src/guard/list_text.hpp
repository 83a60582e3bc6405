// The lines of a block list as publishers ship them: what name each line
// gives, read one line at a time. Shared by the agent's lists and by the
// block-list converter, so that both read a line the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelvane {

// The longest line a list may hold, line ending excluded. Published lists
// keep one short entry per line; a longer line means the file is not a list.
inline constexpr size_t kMaxListLineBytes = 4096;

// Which forms a line is read in. kPublished: hosts lines, one name per line,
// "*.name" and the plain adblock "||name^". kAll adds the forms DNS servers
// read: dnsmasq address=/server=/local=, unbound local-zone:, and RPZ zone
// records "name CNAME ." with $ORIGIN and relative names.
enum class ListForms : uint8_t { kPublished, kAll };

// What lines gave besides names.
struct ListLineCounts {
  uint64_t local = 0;    // the host's own names (localhost, ...) and address literals
  uint64_t invalid = 0;  // a line of a known form whose name is not a valid host name
  uint64_t other = 0;    // lines of no blocking form: other adblock syntax, other records
};

// What a line leaves for the lines after it: an RPZ zone's $ORIGIN.
struct ListLineContext {
  std::string origin;          // without its final dot; empty for the root
  bool inParentheses = false;  // within a record continued over lines "( ... )"
};

// Receives the names of a line, normalised ("*." kept in front of a name
// that blocks only the names strictly below it).
class ListNameSink {
 public:
  virtual void name(std::string_view normalised) = 0;

 protected:
  ~ListNameSink() = default;
};

// Reads one line (line ending removed). Blank lines and comments count
// nothing.
void readListLine(std::string_view line, ListForms forms, ListLineContext& context, ListLineCounts& counts,
                  ListNameSink& sink);

// `token` as the agent compares a rule's name: ASCII letters lower-cased and
// one final dot dropped; "*." in front is kept. Nothing when it is not a
// valid host name: an empty label, a label over 63 bytes, a name over 253
// bytes, or a byte other than a letter, a digit, "-" and "_".
std::optional<std::string> normaliseListName(std::string_view token);

// True for the names that the lists' hosts-file heritage maps to the host
// itself and that must never block: localhost, localhost.localdomain, local,
// broadcasthost, localhost4/6 and their .localdomain4/6 forms, the one-label
// ip6-* names, and address literals. `name` is normalised.
bool isLocalListName(std::string_view name);

}  // namespace quelvane
