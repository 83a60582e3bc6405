#include "control/routes.hpp"

#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <thread>

#include <boost/json/object.hpp>

#include "control/event_file.hpp"
#include "control/event_streams.hpp"
#include "control/list_folder.hpp"
#include "control/list_routes.hpp"
#include "control/list_store.hpp"
#include "control/metrics.hpp"
#include "control/page_routes.hpp"
#include "control/policy_file.hpp"
#include "control/policy_watch.hpp"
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
  // The body, and the seq of its newest event (0 when it has none).
  std::pair<std::shared_ptr<const std::string>, uint64_t> body(const State& state) {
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
      const EventLog::View events = state.recentEvents();
      fresh->newestSeq = events.size() ? events.lastSeq() : 0;
      fresh->body = toJson(events);
      fresh->body.push_back('\n');
      last = std::move(fresh);
      std::lock_guard lock(mu_);
      last_ = last;
    }
    return {std::shared_ptr<const std::string>(last, &last->body), last->newestSeq};
  }

 private:
  struct Entry {
    uint64_t version = 0;
    uint64_t newestSeq = 0;
    std::string body;
  };
  std::mutex mu_;  // guards last_ only: held for a pointer copy
  std::shared_ptr<const Entry> last_;
};

HttpResponse methodNotAllowed() { return errorResponse(405, "method not allowed"); }

// The `after` of GET /events/stream: absent, or one decimal number.
std::optional<std::optional<uint64_t>> parseAfter(std::string_view query) {
  std::optional<uint64_t> after;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) != "after") continue;
    if (after || eq == std::string_view::npos) return std::nullopt;
    const std::string_view digits = pair.substr(eq + 1);
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits[0] == '+') {
      return std::nullopt;
    }
    after = value;
  }
  return after;
}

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

// 128 random bits in hex, drawn once per start: a seq belongs to the run
// that numbered it, and this tells a consumer which run that is.
std::string drawRunId() {
  uint32_t words[4];
  try {
    std::random_device random;  // the system's own source on both platforms
    for (uint32_t& w : words) w = random();
  } catch (const std::exception&) {
    // No source of randomness at all: the clocks still tell runs apart.
    std::seed_seq seed{std::chrono::system_clock::now().time_since_epoch().count(),
                       std::chrono::steady_clock::now().time_since_epoch().count()};
    seed.generate(std::begin(words), std::end(words));
  }
  std::string id;
  for (const uint32_t w : words) {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(w));
    id += hex;
  }
  return id;
}

// `handler` with the run's id on each of its answers.
HttpHandler withRunId(std::string runId, HttpHandler handler) {
  return [runId = std::move(runId), handler = std::move(handler)](const HttpRequest& req) {
    HttpResponse res = handler(req);
    res.headers.emplace_back("Quelvane-Run", runId);
    return res;
  };
}

// The entity tag of a stored policy: a hash of its JSON text, so that a
// page that read a policy can tell whether it is still the one in force,
// across restarts too. Worked out once per policy.
class PolicyTags {
 public:
  std::string tag(const std::shared_ptr<const PolicySnapshot>& policy) {
    std::lock_guard lock(mu_);
    if (policy != last_) {
      uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
      for (const char c : policy->json()) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
      char text[20];
      std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(hash));
      last_ = policy;
      tag_ = text;
    }
    return tag_;
  }

  // Serialises the writes of POST /policy, so that a write that names the
  // policy it read is checked and installed as one.
  std::mutex writeMu;

 private:
  std::mutex mu_;
  std::shared_ptr<const PolicySnapshot> last_;
  std::string tag_;
};

// Whether an If-Match value names `tag`: "*", or a list of strong tags one
// of which is `tag` (a weak tag never matches, as for any If-Match).
bool ifMatches(std::string_view value, std::string_view tag) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*" || item == tag) return true;
  }
  return false;
}

HttpResponse preconditionFailed(std::string_view currentTag) {
  boost::json::object reply;
  reply["error"] = "policy changed since it was read";
  reply["etag"] = currentTag;
  HttpResponse res = writeJSON(toJson(reply));
  res.status = 412;
  res.headers.emplace_back("ETag", std::string(currentTag));
  return res;
}

}  // namespace

std::vector<Route> makeRoutes(ControlContext& ctx) {
  State& state = ctx.state;
  auto streams = EventStreams::create(state);
  std::vector<Route> routes = {
      {"/status", [&state](const HttpRequest&) { return writeJSON(state.statusJson()); }},
      {"/events",
       [&state, cache = std::make_shared<EventsBodyCache>()](const HttpRequest&) {
         // Encoded on this thread, once per change of the events; taking
         // the view never holds up the capture thread (see event_log.hpp).
         auto [body, newestSeq] = cache->body(state);
         HttpResponse res = writeJSON(std::move(body));
         res.headers.emplace_back("Quelvane-Seq", std::to_string(newestSeq));
         return res;
       }},
      {"/events/stream",
       [streams](const HttpRequest& req) {
         if (req.method != "GET" && req.method != "HEAD") return methodNotAllowed();
         const auto after = parseAfter(req.query);
         if (!after) return errorResponse(400, "bad request: after must be a decimal number");
         auto stream = streams->open(*after);
         if (!stream) return errorResponse(503, "too many streams");
         HttpResponse res;
         res.headers = {{"Content-Type", "application/x-ndjson"},
                        {"Cache-Control", "no-store"},
                        {"X-Content-Type-Options", "nosniff"}};
         res.stream = std::move(stream);
         return res;
       }},
      {"/metrics",
       [&state, &ctx, streams](const HttpRequest&) {
         const State::Counters c = state.counters();
         MetricValues v;
         v.packetsCaptured = c.packetsCaptured;
         v.packetsBlocked = c.blocked;
         v.dnsBlocked = c.dnsBlocked;
         v.verdictAllow = c.verdicts[0];
         v.verdictLog = c.verdicts[1];
         v.verdictBlock = c.verdicts[2];
         v.verdictBlockDryRun = c.verdicts[3];
         v.dnsQueries = c.dnsQueries;
         v.eventsRecorded = c.eventsRecorded;
         v.streamSkippedEvents = streams->skippedEvents();
         v.policyInstalls = c.policyInstalls;
         v.captureEnabled = c.capture.Enabled;
         v.captureDriverLevel = c.capture.DriverLevel;
         v.policyRules = c.policyRules;
         v.eventsHeld = c.eventsHeld;
         v.startTimeSeconds = std::chrono::duration<double>(state.started().wall.time_since_epoch()).count();
         v.dnsAnswers = c.dnsAnswers;
         v.tcp = c.tcp;
         v.owners = c.owners;
         v.reading = c.reading;
         v.statsDroppedEvents = state.trafficStats().dropped();
         if (ctx.eventFile) {
           v.eventFileDropped = ctx.eventFile->dropped();
           v.eventFileErrors = ctx.eventFile->errors();
         }
         if (ctx.policyWatch) v.policyFileErrors = ctx.policyWatch->errors();
         if (const std::shared_ptr<const ListSet> lists = state.lists()) {
           for (const ListEntry& l : lists->entries()) {
             v.lists.push_back(
                 {l.name, l.names ? l.names->size() : 0, l.hits->load(std::memory_order_relaxed)});
           }
         }
         if (ctx.listFolder) v.listFileErrors = ctx.listFolder->errors();
         HttpResponse res;
         res.headers = {{"Content-Type", kMetricsContentType}};
         res.body = metricsText(v);
         return res;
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
       [&state, &ctx, tags = std::make_shared<PolicyTags>()](const HttpRequest& req) {
         // The stored policy keeps its JSON text, which both answers (and
         // the policy file) share. Each answer tags the policy it shows; a
         // POST with If-Match installs only over the policy it names.
         const auto tagged = [&tags](HttpResponse res, const std::shared_ptr<const PolicySnapshot>& policy) {
           res.headers.emplace_back("ETag", tags->tag(policy));
           return res;
         };
         if (req.method == "GET") {
           const auto policy = state.policy();
           return tagged(writeJSON(policy->body()), policy);
         }
         if (req.method != "POST") return methodNotAllowed();
         try {
           PolicyReadResult read = readPolicy(req.body);
           if (read.outOfMemory) return errorResponse(413, kPolicyTooLarge);
           if (!read.policy) return errorResponse(400, read.error);
           // Every write takes its turn here, so that none slips in between
           // another's check and its install.
           std::lock_guard writing(tags->writeMu);
           if (const std::string* ifMatch = req.header("If-Match")) {
             const std::string current = tags->tag(state.policy());
             if (!ifMatches(*ifMatch, current)) return preconditionFailed(current);
           }
           if (ctx.policyFile == nullptr) {
             state.setPolicy(read.policy);
           } else if (std::string why = ctx.policyFile->install(state, read.policy); !why.empty()) {
             return errorResponse(500, "policy not saved: " + why);
           }
           return tagged(writeJSON(read.policy->body()), read.policy);
         } catch (const std::bad_alloc&) {
           // Out of memory around the reading: the stored policy stays.
           return errorResponse(413, kPolicyTooLarge);
         }
       },
       /*slow=*/true, /*outOfMemory=*/kPolicyTooLarge, /*bodyMethod=*/"POST"},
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
  if (!ctx.lists) {
    ctx.ownLists = std::make_shared<ListStore>(state, std::string{});
    ctx.lists = ctx.ownLists.get();
  }
  for (Route& route : makeListRoutes(state, *ctx.lists)) routes.push_back(std::move(route));
  for (Route& route : makePageRoutes(ctx)) routes.push_back(std::move(route));
  // Every answer about events names the run their seq numbers belong to.
  const std::string runId = drawRunId();
  for (Route& route : routes) {
    if (route.path == "/events" || route.path == "/events/stream") {
      route.handler = withRunId(runId, std::move(route.handler));
    }
  }
  return routes;
}

}  // namespace quelvane
