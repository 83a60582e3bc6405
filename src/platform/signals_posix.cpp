#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/signals.hpp"

namespace quelvane {
namespace {

int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe only means a notification is already pending.
  [[maybe_unused]] ssize_t n = write(signalPipe[1], &byte, 1);
  errno = saved;
}

int reopenPipe[2] = {-1, -1};

extern "C" void onHangUp(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe only means a reopen is already pending.
  [[maybe_unused]] ssize_t n = write(reopenPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void watchShutdownSignals() {
  if (pipe(signalPipe) != 0) return;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void requestShutdown() { onSignal(SIGTERM); }

void waitForShutdownSignal() {
  // Waits in poll, not in read: a sanitizer runtime that defers signal
  // handlers to the end of a call runs them at once only inside calls it
  // knows to block, and poll is one of them.
  pollfd ready{signalPipe[0], POLLIN, 0};
  while (poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
}

std::string watchReopenSignal(std::function<void()> onReopen) {
  if (pipe2(reopenPipe, O_CLOEXEC | O_NONBLOCK) != 0) return {};
  // The thread lives as long as the process.
  std::thread watcher;
  try {
    watcher = std::thread([onReopen = std::move(onReopen)] {
      for (;;) {
        pollfd ready{reopenPipe[0], POLLIN, 0};
        if (poll(&ready, 1, -1) < 0) continue;
        char bytes[64];
        // Signals that came together ask for one reopen.
        while (read(reopenPipe[0], bytes, sizeof bytes) > 0) {
        }
        onReopen();
      }
    });
  } catch (const std::system_error& e) {
    return e.what();
  }
  watcher.detach();
  struct sigaction action {};
  action.sa_handler = onHangUp;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, nullptr);
  return {};
}

}  // namespace quelvane
