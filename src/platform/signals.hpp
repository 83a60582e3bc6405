// Interrupt and terminate notifications of the operating system.
#pragma once

namespace quelvane {

// Starts watching for interrupt and terminate notifications (SIGINT and
// SIGTERM; on Windows console Ctrl+C, Ctrl+Break, close, log-off and
// shut-down). From then on they no longer end the process: the first one
// releases waitForShutdownSignal, later ones are absorbed. Call once.
void watchShutdownSignals();

// Blocks until the first notification since watchShutdownSignals.
void waitForShutdownSignal();

}  // namespace quelvane
