#include <windows.h>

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
  if (signalEvent) return;
  signalEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!signalEvent) return;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

void waitForShutdownSignal() {
  watchShutdownSignals();
  if (!signalEvent) return;
  WaitForSingleObject(signalEvent, INFINITE);
}

}  // namespace quelvane
