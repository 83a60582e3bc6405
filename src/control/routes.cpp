#include "control/routes.hpp"

#include <mutex>
#include <memory>
#include <thread>

#include <boost/json/object.hpp>

#include "control/policy_file.hpp"
#include "guard/json_writer.hpp"
#include "guard/policy.hpp"
#include "guard/policy_reader.hpp"
#include "guard/run_context.hpp"
#include "guard/state.hpp"

namespace quelvane {

HttpResponse writeJSON(std::string encoded) {
  HttpResponse res;
  res.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  encoded.push_back('\n');
  res.body = std::move(encoded);
  return res;
}

HttpResponse writeJSON(std::shared_ptr<const std::string> body) {
  HttpResponse res;
  res.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  res.sharedBody = std::move(body);
  return res;
}

namespace {

// The body of GET /events, built once per change of the events and sent
// again while they stay the same (clients poll the list). A request that
// finds the events unchanged reads one counter and touches nothing that the
// capture thread writes otherwise.
class EventsBodyCache {
 public:
  std::shared_ptr<const std::string> body(const State& state) {
    const uint64_t version = state.eventsVersion();
    std::shared_ptr<const Entry> last;
    {
      std::lock_guard lock(mu_);
      last = last_;
    }
    if (!last || last->version != version) {
      // The view holds every change up to `version`, and perhaps later ones:
      // a request that sees `version` later still gets events no older than
      // it asked for.
      auto fresh = std::make_shared<Entry>();
      fresh->version = version;
      fresh->body = toJson(state.recentEvents());
      fresh->body.push_back('\n');
      last = std::move(fresh);
      std::lock_guard lock(mu_);
      last_ = last;
    }
    return std::shared_ptr<const std::string>(last, &last->body);
  }

 private:
  struct Entry {
    uint64_t version = 0;
    std::string body;
  };
  std::mutex mu_;  // guards last_ only: held for a pointer copy
  std::shared_ptr<const Entry> last_;
};

HttpResponse methodNotAllowed() { return errorResponse(405, "method not allowed"); }

// The event pushed by /mock-event; the policy decides its final action and
// processEvent its direction.
Event syntheticEvent() {
  Event e;
  e.TS = eventTimeNow();
  e.Direction = "outbound";
  e.Src = "127.0.0.1";
  e.Dst = "8.8.8.8";
  e.Type = 8;
  e.Code = 0;
  e.Action = "allow";
  e.Provider = "agent-skeleton";
  return e;
}

}  // namespace

std::vector<Route> makeRoutes(ControlContext& ctx) {
  State& state = ctx.state;
  return {
      {"/status", [&state](const HttpRequest&) { return writeJSON(state.statusJson()); }},
      {"/events",
       [&state, cache = std::make_shared<EventsBodyCache>()](const HttpRequest&) {
         // Encoded on this thread, once per change of the events; taking
         // the view never holds up the capture thread (see event_log.hpp).
         return writeJSON(cache->body(state));
       }},
      {"/events/clear",
       [&state](const HttpRequest& req) {
         if (req.method != "POST") return methodNotAllowed();
         boost::json::object reply;
         reply["cleared"] = static_cast<int64_t>(state.clearEvents());
         reply["ok"] = true;
         return writeJSON(toJson(reply));
       }},
      {"/policy",
       [&state, &ctx](const HttpRequest& req) {
         if (req.method == "GET") return writeJSON(toJson(state.policy()->policy()));
         if (req.method != "POST") return methodNotAllowed();
         PolicyReadResult read = readPolicy(req.body);
         if (!read.policy) return errorResponse(400, read.error);
         completePolicy(*read.policy);
         // The answer, and the file's contents: what GET /policy answers.
         auto body = std::make_shared<std::string>(toJson(*read.policy));
         body->push_back('\n');
         if (ctx.policyFile == nullptr) {
           state.setPolicy(std::move(*read.policy));
         } else if (std::string why = ctx.policyFile->install(state, std::move(*read.policy), *body);
                    !why.empty()) {
           return errorResponse(500, "policy not saved: " + why);
         }
         return writeJSON(std::shared_ptr<const std::string>(std::move(body)));
       },
       /*slow=*/true},
      {"/mock-event",
       [&state](const HttpRequest&) {
         state.addEvent(syntheticEvent());
         boost::json::object reply;
         reply["ok"] = true;
         return writeJSON(toJson(reply));
       }},
      {"/shutdown",
       [&ctx](const HttpRequest&) {
         // The reply goes out first; the server's graceful shutdown lets this
         // request finish before it closes the connection.
         std::thread([&ctx] {
           ctx.run.cancel();
           ctx.shutdownServer(std::chrono::seconds(2));
         }).detach();
         boost::json::object reply;
         reply["ok"] = true;
         return writeJSON(toJson(reply));
       }},
  };
}

}  // namespace quelvane
