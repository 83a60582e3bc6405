// Fuzz target: any bytes as two block lists, the second the whole lines of
// the input's first half. The merged rules must be valid, normalised names,
// none the host's own, none given twice, none below another rule's name;
// the rules counted must be the rules written; and the second list, when
// both are read, gives repeats only.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "blocklist/block_list.hpp"

namespace {

using namespace quelvane::blocklist;

[[noreturn]] void fail(const char* what, std::string_view name) {
  std::fprintf(stderr, "block list: %s: %.*s\n", what, static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view half = input.substr(0, size / 2);
  const std::string_view lines = half.substr(0, half.rfind('\n') + 1);  // empty when no line ends
  BlockListMerger merger;
  const bool first = !merger.addList("all", input);
  const bool both = !merger.addList("lines", lines) && first;
  merger.merge();

  std::set<std::string> rules;
  merger.forEachRule([&](std::string_view name, std::string_view) {
    const std::optional<std::string> normal = normaliseName(name);
    if (!normal || *normal != name) fail("not a normalised name", name);
    if (isLocalName(name)) fail("a local name", name);
    if (!rules.emplace(name).second) fail("written twice", name);
  });
  for (const std::string& name : rules) {
    const bool wildcard = name.starts_with("*.");
    const std::string_view base = std::string_view(name).substr(wildcard ? 2 : 0);
    if (wildcard && rules.count(std::string(base))) fail("below its own name", name);
    for (size_t dot = base.find('.'); dot != std::string_view::npos; dot = base.find('.', dot + 1)) {
      const std::string parent(base.substr(dot + 1));
      if (rules.count(parent) || rules.count("*." + parent)) fail("below another rule", name);
    }
  }
  uint64_t counted = 0;
  for (const ListCounts& c : merger.counts()) counted += c.rules;
  if (counted != rules.size() || rules.size() != merger.ruleCount()) fail("rules miscounted", "");
  if (both) {
    const ListCounts& c = merger.counts()[1];
    if (c.rules != 0 || c.covered != 0) fail("a line given again is not a repeat", lines);
  }
  return 0;
}
