#include "control/policy_watch.hpp"

#include <chrono>
#include <thread>

#include "control/log.hpp"
#include "control/policy_file.hpp"
#include "platform/file_watch.hpp"

namespace quelvane {

namespace {

// A change is read once the file has been quiet this long (Windows reports
// each write of a file being written), but no later than kMostQuiet after
// the first notice.
constexpr auto kQuiet = std::chrono::milliseconds(100);
constexpr auto kMostQuiet = std::chrono::seconds(1);
// How often a folder that was removed is looked for.
constexpr auto kWatchRetry = std::chrono::milliseconds(500);

}  // namespace

PolicyWatch* PolicyWatch::start(State& state, PolicyFile& file) {
  std::string error;
  std::unique_ptr<FileWatch> watch = FileWatch::open(file.path(), error);
  if (!watch) {
    logLine("policy file " + file.path() + " is not followed for changes: " + error);
    return nullptr;
  }
  auto* self = new PolicyWatch(state, file, std::move(watch));
  std::thread([self] { self->run(); }).detach();
  return self;
}

PolicyWatch::PolicyWatch(State& state, PolicyFile& file, std::unique_ptr<FileWatch> watch)
    : state_(state), file_(file), watch_(std::move(watch)) {}

void PolicyWatch::run() {
  for (;;) {
    FileWatch::Result result = watch_->wait(std::chrono::minutes(1));
    if (result == FileWatch::Result::kQuiet) continue;
    if (result == FileWatch::Result::kChanged) {
      const auto latest = std::chrono::steady_clock::now() + kMostQuiet;
      while (std::chrono::steady_clock::now() < latest &&
             (result = watch_->wait(kQuiet)) == FileWatch::Result::kChanged) {
      }
    }
    // The file may have changed while no one watched: read once watched again.
    if (result == FileWatch::Result::kLost) watchAgain();
    const PolicyFile::Reload reload = file_.reload(state_);
    if (!reload.line.empty()) logLine(reload.line);
    if (reload.outcome == PolicyFile::Reload::Outcome::kFailed)
      errors_.fetch_add(1, std::memory_order_relaxed);
  }
}

void PolicyWatch::watchAgain() {
  logLine("policy file " + file_.path() +
          " is no longer followed for changes: its folder was removed or moved; "
          "following it again once it is back");
  watch_.reset();
  std::string error;
  while (!(watch_ = FileWatch::open(file_.path(), error))) std::this_thread::sleep_for(kWatchRetry);
  logLine("policy file " + file_.path() + " is followed for changes again");
}

}  // namespace quelvane
