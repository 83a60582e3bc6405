// The block lists the agent holds, as the API and the list folder change
// them: each change builds a new list set off the state's lock and swaps it
// in whole, one change at a time, and a list put over the API is kept in a
// file first when the agent keeps its policy in one.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "guard/name_lists.hpp"

namespace quelvane {

class State;

// Why `name` cannot name a list, or an empty string: a name is 1-64 of
// A-Z a-z 0-9 . _ -, not made of dots only, and not a name that Windows
// keeps for a device (CON, NUL, COM1, ... in any case), since each list may
// be a file of that name on either platform.
std::string listNameProblem(std::string_view name);

class ListStore {
 public:
  // Where a list in force came from.
  enum class Origin { kApi, kFolder };

  // `keepFolder` empty: lists put over the API live in memory only.
  ListStore(State& state, std::string keepFolder);
  ListStore(const ListStore&) = delete;
  ListStore& operator=(const ListStore&) = delete;

  // The folder beside a policy file where its lists are kept.
  static std::string keepFolderFor(const std::string& policyPath) { return policyPath + ".lists"; }
  const std::string& keepFolder() const { return keep_; }

  struct Outcome {
    int status = 200;   // 200, or the HTTP status of the refusal
    std::string error;  // the refusal's text
    ListReadCounts counts;
  };
  // Reads `text` as the list `name` and puts it in force, replacing a list
  // of that name (whose hits carry on). From the API the text is first kept
  // durably, when a keep folder is set; a list whose name differs from one
  // in force only by case is refused (409), as the two would share a file
  // on Windows. Out of memory: 413, and the lists in force stay.
  Outcome put(const std::string& name, std::string_view text, Origin origin);

  // Removes the list `name` (404 when there is none). From the folder, only
  // a list that came from the folder is removed. From the API its kept file
  // goes first.
  Outcome remove(const std::string& name, Origin origin);

  // Where each list in force came from.
  std::map<std::string, Origin> origins() const;

  struct Loaded {
    std::vector<std::string> lines;  // to log
    bool failed = false;             // a kept list could not be read: do not start
  };
  // Puts the kept lists in force (at start, before the capture opens).
  Loaded loadKept();

 private:
  // Builds and swaps in the set of `entries`. REQUIRES: mu_ held.
  void install(std::vector<ListEntry> entries);

  State& state_;
  const std::string keep_;
  // Held across a change: reading the lists in force, keeping the file,
  // building the new set and swapping it in. Lock order: this one, then the
  // state's own lock (taken briefly by State::setLists).
  mutable std::mutex mu_;
  std::map<std::string, Origin> origins_;  // guarded by mu_
};

}  // namespace quelvane
