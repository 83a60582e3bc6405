/*
 * Keeps the block lists in force and records where each one came from. Each put or remove takes
 * mu_, copies the entries of the state's current set into a new vector with the change made,
 * builds a new set, swaps it in through State::setLists and updates origins_. A change from the
 * API, when a keep folder is set, writes or deletes the list's file before the swap, so a failure
 * there leaves the lists in force as they were. loadKept reads that folder once at start and marks
 * each list it reads as coming from the API.
 */
#include "control/list_store.hpp"

#include <algorithm>
#include <new>

#include "guard/records.hpp"
#include "guard/state.hpp"
#include "platform/durable_file.hpp"
#include "platform/folder_files.hpp"

namespace quelvane {
namespace {

constexpr std::string_view kSuffix = ".txt";

// ASCII only; every other byte compares as it is.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Windows opens a device for these names, whatever follows a dot.
bool deviceName(std::string_view name) {
  // Takes the part up to the first dot, or the whole name when there is none: "NUL.txt.bak" gives
  // "NUL", a device.
  const std::string_view base = name.substr(0, name.find('.'));
  for (const std::string_view device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
    if (sameIgnoringCase(base, device)) return true;
  }
  // Matches COM0 to COM9 and LPT0 to LPT9 in any case: "lpt1.x" is one, while "com10" is not,
  // since its base is 5 characters long.
  if (base.size() == 4 &&
      (sameIgnoringCase(base.substr(0, 3), "com") || sameIgnoringCase(base.substr(0, 3), "lpt")) &&
      base[3] >= '0' && base[3] <= '9') {
    return true;
  }
  return false;
}

// The list's names one per line: a text that reads back as the same list.
std::string namesText(const NameList& list) {
  std::string text;
  list.forEachName([&](std::string_view name) {
    text.append(name);
    text.push_back('\n');
  });
  return text;
}

}  // namespace

std::string listNameProblem(std::string_view name) {
  if (name.empty() || name.size() > 64) return "a list name is 1 to 64 characters";
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return "a list name holds only A-Z a-z 0-9 . _ -";
  }
  // "." and ".." are refused, while "..a" is allowed.
  if (name.find_first_not_of('.') == std::string_view::npos) return "a list name is not dots only";
  if (deviceName(name)) return "a list name is not a Windows device name";
  return {};
}

ListStore::ListStore(State& state, std::string keepFolder) : state_(state), keep_(std::move(keepFolder)) {}

// A copy taken under mu_, so the caller can read it without the lock.
std::map<std::string, ListStore::Origin> ListStore::origins() const {
  std::lock_guard lock(mu_);
  return origins_;
}

void ListStore::install(std::vector<ListEntry> entries) { state_.setLists(makeListSet(std::move(entries))); }

ListStore::Outcome ListStore::put(const std::string& name, std::string_view text, Origin origin) {
  Outcome out;
  // Checked here too, since the folder puts lists by file name.
  if (std::string why = listNameProblem(name); !why.empty()) return {400, "bad list name: " + why, {}};
  try {
    // Read before the lock: lists put at once are read side by side.
    std::shared_ptr<const NameList> names = readNameList(text, out.counts);
    std::lock_guard lock(mu_);
    // Read under mu_, so no other change to this store can land between reading the set and
    // swapping in the next one.
    const std::shared_ptr<const ListSet> current = state_.lists();
    std::vector<ListEntry> entries;
    entries.reserve(current->entries().size() + 1);
    ListEntry fresh{name, std::move(names), eventTimeNow()};
    std::shared_ptr<const NameList> replaced;
    for (const ListEntry& entry : current->entries()) {
      if (entry.name == name) {
        fresh.hits = entry.hits;  // the same list, newer names: its count goes on
        replaced = entry.names;
        continue;
      }
      // Refused before any file is written or the set is swapped.
      if (sameIgnoringCase(entry.name, name)) {
        return {409, "a list named " + entry.name + " exists; list names differ in more than case", {}};
      }
      entries.push_back(entry);
    }
    entries.push_back(std::move(fresh));
    std::shared_ptr<const ListSet> next = makeListSet(std::move(entries));
    // Lists from the folder are never written, and neither is any list when there is no keep
    // folder.
    if (origin == Origin::kApi && !keep_.empty()) {
      if (std::string why = makeFolder(keep_); !why.empty()) return {500, "list not saved: " + why, {}};
      const std::string path = keep_ + "/" + name + std::string(kSuffix);
      // The text is kept as sent, so loadKept later reads the same text back.
      const FileReplace saved = replaceFileDurably(path, text);
      if (!saved.error.empty()) {
        // The rename may have gone through: put back what is in force, so
        // that a restart does not bring in a list answered with an error.
        if (saved.targetChanged) {
          // A list that replaced another writes back the previous names, one per line; a new list
          // has its file removed instead.
          if (replaced) {
            replaceFileDurably(path, namesText(*replaced));
          } else {
            removeFileDurably(path);
          }
        }
        return {500, "list not saved: " + saved.error, {}};
      }
    }
    // Swapped in only once the file is saved; an API put over a folder list makes it an API list
    // from then on.
    state_.setLists(std::move(next));
    origins_[name] = origin;
    return out;
  } catch (const std::bad_alloc&) {
    return {413, "list too large for the available memory", {}};
  }
}

ListStore::Outcome ListStore::remove(const std::string& name, Origin origin) {
  if (std::string why = listNameProblem(name); !why.empty()) return {400, "bad list name: " + why, {}};
  try {
    std::lock_guard lock(mu_);
    const std::shared_ptr<const ListSet> current = state_.lists();
    std::vector<ListEntry> entries;
    bool found = false;
    for (const ListEntry& entry : current->entries()) {
      if (entry.name == name) {
        found = true;
      } else {
        entries.push_back(entry);
      }
    }
    // Checked before the origin, so a name not in force gets 404 whichever side asks.
    if (!found) return {404, "no list named " + name, {}};
    const auto from = origins_.find(name);
    // From the folder, a list put over the API, or one with no recorded origin, stays in force and
    // is answered 200 with no error.
    if (origin == Origin::kFolder && (from == origins_.end() || from->second != Origin::kFolder)) return {};
    if (origin == Origin::kApi && !keep_.empty()) {
      // Deleted before the swap: when the file cannot be deleted, the list stays in force.
      if (std::string why = removeFileDurably(keep_ + "/" + name + std::string(kSuffix)); !why.empty()) {
        return {500, "list not removed: " + why, {}};
      }
    }
    install(std::move(entries));
    origins_.erase(name);
    return {};
  } catch (const std::bad_alloc&) {
    return {413, "list too large for the available memory", {}};
  }
}

ListStore::Loaded ListStore::loadKept() {
  Loaded out;
  // With no keep folder, nothing is loaded and nothing fails.
  if (keep_.empty()) return out;
  std::vector<FolderFile> files;
  if (std::string why = listFolderFiles(keep_, files); !why.empty()) {
    out.lines.push_back("lists in " + keep_ + " cannot be loaded: " + why + "; not starting");
    out.failed = true;
    return out;
  }
  std::lock_guard lock(mu_);
  std::vector<ListEntry> entries;
  uint64_t names = 0;
  try {
    for (const FolderFile& file : files) {
      if (file.name.size() <= kSuffix.size() || !file.name.ends_with(kSuffix)) continue;
      const std::string name = file.name.substr(0, file.name.size() - kSuffix.size());
      const std::string path = keep_ + "/" + file.name;
      // A bad name is logged and skipped; it does not stop the start.
      if (!listNameProblem(name).empty()) {
        out.lines.push_back("list file " + path + " ignored: not a list name");
        continue;
      }
      const FileRead read = readWholeFile(path);
      if (read.outcome == FileRead::Outcome::kMissing) continue;
      // The load stops before install, so no kept list is put in force.
      if (read.outcome == FileRead::Outcome::kFailed) {
        out.lines.push_back("list file " + path + " cannot be loaded: " + read.error +
                            "; left in place, not starting");
        out.failed = true;
        return out;
      }
      ListReadCounts counts;
      entries.push_back(
          {name, readNameList(read.contents, counts), static_cast<double>(file.modified) / 1e9});
      names += counts.names;
      origins_[name] = Origin::kApi;
    }
    // An empty folder installs nothing and logs no line.
    if (entries.empty()) return out;
    const size_t lists = entries.size();
    install(std::move(entries));
    out.lines.push_back("lists loaded from " + keep_ + ": " + std::to_string(lists) + " lists, " +
                        std::to_string(names) + " names");
  } catch (const std::bad_alloc&) {
    out.lines.push_back("lists in " + keep_ +
                        " cannot be loaded: too large for the available memory; not starting");
    out.failed = true;
  }
  return out;
}

}  // namespace quelvane
