#include <windows.h>

#include "platform/service.hpp"
#include "platform/signals.hpp"

namespace quelvane {
namespace {

HANDLE signalEvent = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
  SetEvent(signalEvent);
  switch (type) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // Returning would let the system end the process at once; wait here
      // until the main thread has shut down and the process exits (within
      // the system's own time limit).
      Sleep(INFINITE);
      return TRUE;
    default:
      return TRUE;
  }
}

}  // namespace

void watchShutdownSignals() {
  signalEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A service has no console, and its process must outlive a user's
  // log-off: it stops on the service control manager's request only.
  if (signalEvent && !runningAsService()) SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void requestShutdown() {
  if (signalEvent) SetEvent(signalEvent);
}

void waitForShutdownSignal() {
  if (signalEvent) WaitForSingleObject(signalEvent, INFINITE);
}

std::string watchReopenSignal(std::function<void()>) { return {}; }

}  // namespace quelvane
