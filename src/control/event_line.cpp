/*
 * Splices "seq" into the event's JSON by replacing its closing brace, then ends the line.
 */
#include "control/event_line.hpp"

#include "guard/json_writer.hpp"

namespace quelvane {

void appendEventLine(std::string& out, const Event& event, uint64_t seq) {
  appendJson(out, event);
  out.pop_back();  // the closing brace
  out += ",\"seq\":";
  appendJsonInt(out, static_cast<int64_t>(seq));
  out += "}\n";
}

}  // namespace quelvane
