// Interrupt and terminate notifications of the operating system.
#pragma once

namespace quelvane {

// Starts watching for interrupt and terminate notifications (SIGINT and
// SIGTERM; on Windows console Ctrl+C, Ctrl+Break, close, log-off and
// shut-down) and blocks until the first one arrives. Later notifications are
// absorbed: they no longer end the process. Call once, from the main thread.
void waitForShutdownSignal();

}  // namespace quelvane
