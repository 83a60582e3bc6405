/*
 * Follows a folder of NAME.txt files and puts each one in force as the list NAME through the
 * ListStore, with the folder as its origin. start scans once on the caller's thread, and then a
 * detached thread runs the loop that waits for notices, lets bursts of them settle, reopens a lost
 * watch and scans again. Each scan compares every file's size and time of last write with seen_
 * from the scan before, reads only the files that changed, and removes the lists it had put in
 * force whose files are gone.
 */
#include "control/list_folder.hpp"

#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "control/connection_limits.hpp"
#include "control/list_store.hpp"
#include "control/log.hpp"
#include "platform/durable_file.hpp"
#include "platform/file_watch.hpp"
#include "platform/folder_files.hpp"

namespace quelvane {
namespace {

// A change is read once the folder has been quiet this long (Windows
// reports each write of a file being written), but no later than
// kMostQuiet after the first notice: well within the 2 s a file takes to
// be in force.
constexpr auto kQuiet = std::chrono::milliseconds(100);
constexpr auto kMostQuiet = std::chrono::seconds(1);
// Scanned this often anyway, in case a notice went missing.
constexpr auto kRescan = std::chrono::seconds(30);
// Pause between attempts to open the watch again after the folder is lost; the attempts go on
// until one succeeds.
constexpr auto kWatchRetry = std::chrono::milliseconds(500);
constexpr std::string_view kSuffix = ".txt";

}  // namespace

ListFolder* ListFolder::start(ListStore& store, std::string folder) {
  std::string error;
  std::unique_ptr<FileWatch> watch = FileWatch::openFolder(folder, error);
  if (!watch) {
    logLine("list folder " + folder + " is not followed: " + error);
    return nullptr;
  }
  // The detached thread uses this object for as long as the process runs, so it must never be
  // deleted.
  auto* self = new ListFolder(store, std::move(folder), std::move(watch));
  self->scan();
  std::thread([self] { self->run(); }).detach();
  return self;
}

ListFolder::ListFolder(ListStore& store, std::string folder, std::unique_ptr<FileWatch> watch)
    : store_(store), folder_(std::move(folder)), watch_(std::move(watch)) {}

void ListFolder::run() {
  for (;;) {
    FileWatch::Result result = watch_->wait(kRescan);
    if (result == FileWatch::Result::kChanged) {
      // Each further notice within kQuiet extends the wait, up to kMostQuiet after the first. A
      // file written in ten pieces 50 ms apart is scanned 100 ms after the last piece, some 550 ms
      // in, while notices that never stop are cut off at 1 s.
      const auto latest = std::chrono::steady_clock::now() + kMostQuiet;
      while (std::chrono::steady_clock::now() < latest &&
             (result = watch_->wait(kQuiet)) == FileWatch::Result::kChanged) {
      }
    }
    if (result == FileWatch::Result::kLost) {
      logLine("list folder " + folder_ +
              " is no longer followed: it was removed or moved; following it again once it is back");
      // No scan happens while the folder is away; the scan after it is back puts in force whatever
      // it then holds.
      watch_.reset();
      std::string error;
      while (!(watch_ = FileWatch::openFolder(folder_, error))) std::this_thread::sleep_for(kWatchRetry);
      logLine("list folder " + folder_ + " is followed again");
    }
    scan();
  }
}

void ListFolder::scan() {
  std::vector<FolderFile> files;
  // seen_ stays as it was, so a folder that cannot be read removes no list.
  if (std::string why = listFolderFiles(folder_, files); !why.empty()) {
    logLine("list folder " + folder_ + " not read: " + why);
    return;
  }
  std::map<std::string, Seen> now;
  for (const FolderFile& file : files) {
    if (file.name.size() <= kSuffix.size() || !file.name.ends_with(kSuffix)) continue;
    const std::string name = file.name.substr(0, file.name.size() - kSuffix.size());
    const std::string path = folder_ + "/" + file.name;
    Seen seen{file.size, file.modified, false};
    // Unchanged since the last scan: carried over without reading, so a file that failed is not
    // read, logged or counted again until it changes.
    const auto before = seen_.find(name);
    if (before != seen_.end() && before->second.size == file.size &&
        before->second.modified == file.modified) {
      now[name] = before->second;
      continue;
    }
    // A changed file keeps the earlier inForce, so that if it now fails, its list still goes when
    // the file does.
    if (before != seen_.end()) seen.inForce = before->second.inForce;
    const auto bad = [&](const std::string& why) {
      logLine("list file " + path + " not put in force: " + why + "; the list in force stays");
      errors_.fetch_add(1, std::memory_order_relaxed);
      now[name] = seen;
    };
    if (std::string why = listNameProblem(name); !why.empty()) {
      bad("bad list name: " + why);
      continue;
    }
    if (file.size > kMaxRequestBody) {
      bad("larger than " + std::to_string(kMaxRequestBody) + " bytes");
      continue;
    }
    try {
      FileRead read = readWholeFile(path);
      if (read.outcome == FileRead::Outcome::kMissing) continue;  // gone since the listing
      if (read.outcome == FileRead::Outcome::kFailed) {
        bad(read.error);
        continue;
      }
      if (read.contents.size() > kMaxRequestBody) {
        bad("larger than " + std::to_string(kMaxRequestBody) + " bytes");
        continue;
      }
      const ListStore::Outcome put = store_.put(name, read.contents, ListStore::Origin::kFolder);
      if (put.status != 200) {
        bad(put.error);
        continue;
      }
      seen.inForce = true;
      now[name] = seen;
      logLine("list " + name + " put in force from " + path + ": " + std::to_string(put.counts.names) +
              " names");
    } catch (const std::bad_alloc&) {
      bad("too large for the available memory");
    }
  }
  for (const auto& [name, seen] : seen_) {
    if (now.count(name) || !seen.inForce) continue;
    const ListStore::Outcome removed = store_.remove(name, ListStore::Origin::kFolder);
    if (removed.status == 200) logLine("list " + name + " removed: its file left " + folder_);
  }
  seen_ = std::move(now);
}

}  // namespace quelvane
