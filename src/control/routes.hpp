// The control API's routes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/http_server.hpp"

namespace quelvane {

class EventFile;
class ListFolder;
class ListStore;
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
  // The block lists; null: held in memory only, by the routes themselves.
  ListStore* lists = nullptr;
  // For its counter in GET /metrics; null when there is no list folder.
  ListFolder* listFolder = nullptr;
  // The store the routes make for themselves when `lists` is null.
  std::shared_ptr<ListStore> ownLists{};
};

// The routes in their registration order: /status, /events,
// /events/stream, /metrics, /events/clear, /policy, /mock-event, /shutdown,
// then /lists and /lists/{name}, then the page's (page_routes.hpp).
// `ctx` must outlive the server.
std::vector<Route> makeRoutes(ControlContext& ctx);

}  // namespace quelvane
