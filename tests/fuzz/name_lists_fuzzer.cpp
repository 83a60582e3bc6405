// Fuzz target: any bytes as a list text held by the agent. Every name the
// list holds must be a valid, normalised name read back as itself, none
// given twice, none below another of its names; the counts must agree with
// what the list holds; and the index over the list must find each name (a
// "*." name: a name below it) and not a "*." name itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "guard/list_text.hpp"
#include "guard/name_lists.hpp"

namespace {

using namespace quelvane;

[[noreturn]] void fail(const char* what, std::string_view name) {
  std::fprintf(stderr, "name list: %s: %.*s\n", what, static_cast<int>(name.size()), name.data());
  std::abort();
}

bool blocks(const ListSet& set, std::string_view query) {
  bool found = false;
  set.listsBlocking(query, [&](size_t i) {
    if (i != 0) fail("a list that is not there", query);
    found = true;
    return true;
  });
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  ListReadCounts counts;
  const auto list = readNameList(input, counts);
  if (counts.names != list->size() || counts.bytes != list->memoryBytes()) fail("counts", "");
  const auto set = makeListSet({{"fuzz", list, 0}});

  std::set<std::string> names;
  size_t seen = 0;
  list->forEachName([&](std::string_view name) {
    ++seen;
    const std::optional<std::string> normal = normaliseListName(name);
    if (!normal || *normal != name) fail("not a normalised name", name);
    if (isLocalListName(name)) fail("a local name", name);
    if (!names.insert(std::string(name)).second) fail("given twice", name);
    const bool below = name.starts_with("*.");
    const std::string_view bare = name.substr(below ? 2 : 0);
    if (bare.size() < 250 && !blocks(*set, "x." + std::string(bare))) fail("a name below not found", name);
    if (blocks(*set, bare) == below) fail("the name itself judged wrongly", name);
  });
  if (seen != list->size()) fail("size", "");
  // None below another: no parent of a name is held (in either form).
  for (const std::string& name : names) {
    std::string_view n = std::string_view(name).substr(name.starts_with("*.") ? 2 : 0);
    for (size_t dot = n.find('.'); dot != std::string_view::npos; dot = n.find('.')) {
      n.remove_prefix(dot + 1);
      if (names.count(std::string(n)) || names.count("*." + std::string(n))) fail("below another name", name);
    }
  }
  return 0;
}
