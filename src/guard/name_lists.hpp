// Block lists held by the agent: each a set of names in one compact
// structure, read from a list text as its publisher ships it, and the set of
// lists in force, which the policy's "dns_list" rules look up.
//
// A NameList and a ListSet never change once built: a list is replaced whole
// by building a new ListSet, so a query is judged against a list entirely
// old or entirely new, and readers share them by pointer without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quelvane {

// What reading a list text gave. Every line that gives a name ends in one
// of the first four; "other" counts the lines of no blocking form (another
// adblock syntax, another record, the host's own names such as localhost).
// Comments and blank lines are counted nowhere.
struct ListReadCounts {
  uint64_t names = 0;    // held by the list
  uint64_t repeats = 0;  // the same name given before in this list
  uint64_t covered = 0;  // below a name of this list that blocks it already
  uint64_t invalid = 0;  // a line of a known form whose name is not valid
  uint64_t other = 0;    // lines of no blocking form
  uint64_t bytes = 0;    // memory the list holds its names in
};

class NameList;

// Reads a list text in any of the forms, mixed line by line (hosts, one name
// per line, "*.name", "||name^", dnsmasq address=/server=/local=, unbound
// local-zone:, RPZ "name CNAME ." with $ORIGIN). Never fails: what cannot be
// read is counted.
std::shared_ptr<const NameList> readNameList(std::string_view text, ListReadCounts& counts);

class NameList {
 public:
  virtual ~NameList() = default;
  virtual size_t size() const = 0;         // names held
  virtual size_t memoryBytes() const = 0;  // bytes held for them
  // Each name as the list judges it, "*.name" for one that blocks only the
  // names strictly below it, in the list's own order (for GET /lists/{name}).
  virtual void forEachName(const std::function<void(std::string_view)>& visit) const = 0;
};

// One list in force: its name, its names, when it was installed and how
// often it decided a verdict.
struct ListEntry {
  std::string name;
  std::shared_ptr<const NameList> names;
  double installedAt = 0;  // seconds since the Unix epoch
  std::shared_ptr<std::atomic<uint64_t>> hits = std::make_shared<std::atomic<uint64_t>>(0);
};

// The lists in force, with one index over all their names: finding the
// lists that block a query name costs the same whatever their sizes and
// number.
class ListSet {
 public:
  virtual ~ListSet() = default;
  // The entries, by name in ascending byte order.
  virtual const std::vector<ListEntry>& entries() const = 0;
  // Calls `found` with the index (into entries()) of each list that blocks
  // `queryName` (presentation form, lower case, no final dot), in ascending
  // order; stops early when `found` returns false.
  virtual void listsBlocking(std::string_view queryName, const std::function<bool(size_t)>& found) const = 0;
};

// The set of `entries` (any order; names unique).
std::shared_ptr<const ListSet> makeListSet(std::vector<ListEntry> entries);

}  // namespace quelvane
