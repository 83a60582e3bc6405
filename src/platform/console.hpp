// The process's standard streams.
#pragma once

namespace quelvane {

// Makes standard output and error carry the agent's bytes unchanged: UTF-8
// text whose lines end with a single line feed. Call once, first thing.
void prepareStandardStreams();

}  // namespace quelvane
