#include "control/policy_watch.hpp"

#include <chrono>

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
    if (!watch_->wait(std::chrono::minutes(1))) continue;
    const auto latest = std::chrono::steady_clock::now() + kMostQuiet;
    while (std::chrono::steady_clock::now() < latest && watch_->wait(kQuiet)) {
    }
    const PolicyFile::Reload reload = file_.reload(state_);
    if (!reload.line.empty()) logLine(reload.line);
    if (reload.outcome == PolicyFile::Reload::Outcome::kFailed)
      errors_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace quelvane
