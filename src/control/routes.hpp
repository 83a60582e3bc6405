// The control API's routes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "control/http_server.hpp"

namespace quelvane {

class EventFile;
class PolicyFile;
class PolicyWatch;
class RunContext;
class State;

// A JSON success response: status 200, the encoded value and one line feed.
HttpResponse writeJSON(std::string encoded);
// The same with a body shared with other responses, which already ends with
// the line feed.
HttpResponse writeJSON(std::shared_ptr<const std::string> body);

struct ControlContext {
  State& state;
  RunContext& run;
  // Closes the HTTP server gracefully within the given limit.
  std::function<void(std::chrono::milliseconds)> shutdownServer;
  // Where POST /policy saves a policy before putting it in force; null:
  // policies live in memory only.
  PolicyFile* policyFile = nullptr;
  // For their counters in GET /metrics; null when off.
  PolicyWatch* policyWatch = nullptr;
  EventFile* eventFile = nullptr;
};

// The routes in their registration order: /status, /events,
// /events/stream, /metrics, /events/clear, /policy, /mock-event, /shutdown,
// then the page's (page_routes.hpp).
// `ctx` must outlive the server.
std::vector<Route> makeRoutes(ControlContext& ctx);

}  // namespace quelvane
