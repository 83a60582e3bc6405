#include "control/event_line.hpp"

#include "guard/json_writer.hpp"

namespace quelvane {

void appendEventLine(std::string& out, const Event& event, uint64_t seq) {
  appendJson(out, event);
  out.pop_back();  // the closing brace
  if (event.Pid != 0) {
    out += ",\"pid\":";
    appendJsonInt(out, event.Pid);
    out += ",\"process\":";
    appendJsonString(out, event.Process);
    if (!event.User.empty()) {
      out += ",\"user\":";
      appendJsonString(out, event.User);
    }
    if (!event.Service.empty()) {
      out += ",\"service\":";
      appendJsonString(out, event.Service);
    }
  }
  out += ",\"seq\":";
  appendJsonInt(out, static_cast<int64_t>(seq));
  out += "}\n";
}

}  // namespace quelvane
