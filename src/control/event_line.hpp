// One recorded event as a line of the event stream and of the event file:
// its JSON as GET /events writes it, with "list" after "rule" when a block
// list decided it, then the program that sent the packet where it is known
// ("pid", "process", "user", "service"), "seq" at the end, and a line feed.
#pragma once

#include <cstdint>
#include <string>

#include "guard/records.hpp"

namespace quelvane {

void appendEventLine(std::string& out, const Event& event, uint64_t seq);

}  // namespace quelvane
