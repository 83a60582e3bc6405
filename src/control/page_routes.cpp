/*
 * Builds the control server's routes for the page. A /stats route gathers figures from State into
 * StatsTiles and answers with JSON, marked not to be cached. Each compiled page file gets its own
 * route, served to GET and HEAD with fixed security headers. Only the page-file routes set
 * withoutToken.
 */
#include "control/page_routes.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>

#include "control/page_files.hpp"
#include "control/routes.hpp"
#include "guard/name_lists.hpp"
#include "guard/policy.hpp"
#include "guard/state.hpp"
#include "guard/traffic_stats.hpp"

namespace quelvane {

namespace {

// Any method other than GET or HEAD gets 405. The body is copied from the file's compiled view.
HttpResponse pageFile(const PageFile& file, const HttpRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") return errorResponse(405, "method not allowed");
  HttpResponse res;
  res.headers = {{"Content-Type", std::string(file.contentType)},
                 {"Content-Security-Policy", std::string(kPageSecurityPolicy)},
                 {"X-Content-Type-Options", "nosniff"},
                 {"X-Frame-Options", "DENY"},
                 {"Referrer-Policy", "no-referrer"},
                 {"Cache-Control", "no-cache"}};
  res.body = std::string(file.body);
  return res;
}

// The policy's "mode" as given, read from the start of its JSON text: the
// stored text begins {"mode":<string>,"default_action":, and a JSON string
// cannot hold an unescaped quote, so the first ,"default_action": ends it.
std::string policyMode(std::string_view json) {
  // Gives an empty string when the marker is missing, the cut text does not parse, or mode is not
  // a string. For example, {"mode":"block","default_action":... is cut to {"mode":"block", closed
  // with "}", and parsed to block.
  const size_t end = json.find(",\"default_action\":");
  if (end == std::string_view::npos) return {};
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(std::string(json.substr(0, end)) + "}", ec);
  if (ec || !v.is_object()) return {};
  const boost::json::value* mode = v.as_object().if_contains("mode");
  return mode && mode->is_string() ? std::string(mode->as_string()) : std::string();
}

}  // namespace

std::vector<Route> makePageRoutes(ControlContext& ctx) {
  State& state = ctx.state;
  std::vector<Route> routes;
  // The lambda holds State by reference, which is why ctx must outlive the server.
  routes.push_back({"/stats", [&state](const HttpRequest&) {
                      const State::Counters c = state.counters();
                      StatsTiles tiles;
                      tiles.runMode = state.mode();
                      tiles.policyMode = policyMode(state.policy()->json());
                      tiles.captureEnabled = c.capture.Enabled;
                      tiles.driverLevel = c.capture.DriverLevel;
                      tiles.captureProvider = c.capture.Provider;
                      tiles.captureLastError = c.capture.LastError;
                      tiles.policyRules = c.policyRules;
                      // Sums the sizes of lists whose names are set; entries with null names add
                      // nothing.
                      for (const ListEntry& l : state.lists()->entries()) {
                        if (l.names) tiles.namesInLists += l.names->size();
                      }
                      // Uptime comes from the steady clock, so changes to the wall clock do not
                      // move it. The traffic snapshot below is instead keyed by Unix seconds from
                      // the system clock.
                      tiles.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                                                std::chrono::steady_clock::now() - state.started().monotonic)
                                                .count();
                      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count();
                      HttpResponse res = writeJSON(statsJson(tiles, state.trafficStats().snapshot(now)));
                      res.headers.emplace_back("Cache-Control", "no-store");
                      return res;
                    }});
  for (const PageFile& file : pageFiles()) {
    // The lambda captures a reference to an element of the span pageFiles() returned, so that
    // storage must outlive the routes.
    Route route{std::string(file.path), [&file](const HttpRequest& req) { return pageFile(file, req); }};
    // Page files are served without the token check.
    route.withoutToken = true;
    routes.push_back(std::move(route));
  }
  return routes;
}

}  // namespace quelvane
