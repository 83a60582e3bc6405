// Interrupt and terminate notifications of the operating system.
#pragma once

#include <functional>
#include <string>

namespace quelvane {

// Starts watching for interrupt and terminate notifications (SIGINT and
// SIGTERM; on Windows console Ctrl+C, Ctrl+Break, close, log-off and
// shut-down, except in a service, which stops on the service control
// manager's request only). From then on they no longer end the process:
// the first one releases waitForShutdownSignal, later ones are absorbed.
// Call once.
void watchShutdownSignals();

// Releases waitForShutdownSignal as a notification would: a stop request
// of the service manager.
void requestShutdown();

// Blocks until the first notification since watchShutdownSignals.
void waitForShutdownSignal();

// Calls `onReopen` on a thread of its own at every hang-up signal (SIGHUP,
// as log rotation sends), which from then on no longer ends the process.
// Windows has no such signal: there it does nothing. Call once. Returns why
// the thread could not start (the signal then ends the process as before),
// or an empty text.
std::string watchReopenSignal(std::function<void()> onReopen);

}  // namespace quelvane
