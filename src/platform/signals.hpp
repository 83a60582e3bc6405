// Interrupt and terminate notifications of the operating system.
#pragma once

namespace quelvane {

// Starts watching for interrupt and terminate notifications (SIGINT and
// SIGTERM; on Windows console Ctrl+C, Ctrl+Break, close, log-off and
// shut-down): from now on they no longer end the process but are kept for
// waitForShutdownSignal. Call once, from the main thread, before anything
// that a client could follow with a notification (such as serving HTTP).
void watchShutdownSignals();

// Blocks until the first notification since watchShutdownSignals arrives
// (watching from here when watchShutdownSignals was not called). Later
// notifications are absorbed. Call once, from the main thread.
void waitForShutdownSignal();

}  // namespace quelvane
