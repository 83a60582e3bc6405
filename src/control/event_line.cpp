#include "control/event_line.hpp"

#include "guard/json_writer.hpp"

namespace quelvane {

namespace {

// The program that sent the packet, where it is known.
void appendOwner(std::string& out, const Event& event) {
  if (event.Pid != 0) {
    out += ",\"pid\":";
    appendJsonInt(out, event.Pid);
  }
  if (!event.Process.empty()) {
    out += ",\"process\":";
    appendJsonString(out, event.Process);
  }
  if (!event.User.empty()) {
    out += ",\"user\":";
    appendJsonString(out, event.User);
  }
  if (!event.Service.empty()) {
    out += ",\"service\":";
    appendJsonString(out, event.Service);
  }
}

}  // namespace

void appendEventLine(std::string& out, const Event& event, uint64_t seq) {
  appendEventLineJson(out, event);
  out.pop_back();  // the closing brace
  appendOwner(out, event);
  out += ",\"seq\":";
  appendJsonInt(out, static_cast<int64_t>(seq));
  out += "}\n";
}

}  // namespace quelvane
