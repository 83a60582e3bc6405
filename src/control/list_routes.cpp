/*
 * Builds the HTTP routes of the block lists. The /lists route answers a JSON summary of every list
 * in the state's current set. The prefix route takes the rest of the path as a list name and
 * checks it, then hands PUT and DELETE to the ListStore as API changes and answers GET from the
 * current set. Answers are JSON built by hand with the writer's helpers, or plain text for a
 * list's names.
 */
#include "control/list_routes.hpp"

#include <new>
#include <string>

#include "control/list_store.hpp"
#include "guard/json_writer.hpp"
#include "guard/state.hpp"

namespace quelvane {
namespace {

constexpr std::string_view kPrefix = "/lists/";

HttpResponse jsonResponse(std::string body) {
  HttpResponse res;
  res.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  body.push_back('\n');
  res.body = std::move(body);
  return res;
}

// {"lists":[{"bytes","hits","installed","name","names","source"}, ...]},
// by name.
HttpResponse listsAnswer(const State& state, const ListStore& store) {
  // One snapshot serves the whole answer, so a change made meanwhile does not tear it; origins are
  // a separate copy, and a list absent from that copy shows as "api".
  const std::shared_ptr<const ListSet> lists = state.lists();
  const auto origins = store.origins();
  std::string out = "{\"lists\":[";
  bool first = true;
  for (const ListEntry& entry : lists->entries()) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"bytes\":";
    appendJsonInt(out, static_cast<int64_t>(entry.names->memoryBytes()));
    out += ",\"hits\":";
    appendJsonInt(out, static_cast<int64_t>(entry.hits->load(std::memory_order_relaxed)));
    out += ",\"installed\":";
    // installedAt may hold fractional seconds, so it is written as a number rather than an int.
    appendJsonNumber(out, entry.installedAt);
    out += ",\"name\":";
    appendJsonString(out, entry.name);
    out += ",\"names\":";
    appendJsonInt(out, static_cast<int64_t>(entry.names->size()));
    const auto origin = origins.find(entry.name);
    out += ",\"source\":";
    appendJsonString(
        out, origin != origins.end() && origin->second == ListStore::Origin::kFolder ? "folder" : "api");
    out.push_back('}');
  }
  out += "]}";
  return jsonResponse(std::move(out));
}

// Gives, e.g., {"name":"ads","names":2,"repeats":0,...,"bytes":18}; "warning" is added only when
// no name was read.
HttpResponse putAnswer(const std::string& name, const ListReadCounts& c) {
  std::string out = "{\"name\":";
  appendJsonString(out, name);
  // After "name", in the order of the counts.
  const auto add = [&](std::string_view key, uint64_t value) {
    out.push_back(',');
    appendJsonString(out, key);
    out.push_back(':');
    appendJsonInt(out, static_cast<int64_t>(value));
  };
  add("names", c.names);
  add("repeats", c.repeats);
  add("covered", c.covered);
  add("invalid", c.invalid);
  add("other", c.other);
  add("bytes", c.bytes);
  if (c.names == 0) {
    out += ",\"warning\":";
    appendJsonString(out, "the list holds no name: it is stored, and blocks nothing");
  }
  out.push_back('}');
  return jsonResponse(std::move(out));
}

HttpResponse namesAnswer(const NameList& list) {
  HttpResponse res;
  res.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  // Names of real lists average some 20 bytes: one allocation mostly.
  res.body.reserve(list.size() * 24);
  list.forEachName([&](std::string_view name) {
    res.body.append(name);
    res.body.push_back('\n');
  });
  return res;
}

// A refusal goes out with the store's status and text, e.g. 409 for a name that differs from one
// in force only in case.
HttpResponse fromOutcome(const ListStore::Outcome& o) { return errorResponse(o.status, o.error); }

}  // namespace

std::vector<Route> makeListRoutes(State& state, ListStore& store) {
  return {
      {"/lists",
       [&state, &store](const HttpRequest& req) {
         if (req.method != "GET") return errorResponse(405, "method not allowed");
         return listsAnswer(state, store);
       }},
      {std::string(kPrefix),
       [&state, &store](const HttpRequest& req) {
         // The rest of the path: /lists/ads gives ads, while an empty rest or one holding a slash
         // fails the name check below with 400.
         const std::string name = req.path.substr(kPrefix.size());
         // The method is checked before the name, so a wrong method gets 405 whatever the name is.
         if (req.method != "GET" && req.method != "PUT" && req.method != "DELETE") {
           return errorResponse(405, "method not allowed");
         }
         if (std::string why = listNameProblem(name); !why.empty()) {
           return errorResponse(400, "bad list name: " + why);
         }
         try {
           if (req.method == "PUT") {
             const ListStore::Outcome put = store.put(name, req.body, ListStore::Origin::kApi);
             return put.status == 200 ? putAnswer(name, put.counts) : fromOutcome(put);
           }
           if (req.method == "DELETE") {
             const ListStore::Outcome removed = store.remove(name, ListStore::Origin::kApi);
             if (removed.status != 200) return fromOutcome(removed);
             return jsonResponse("{\"ok\":true}");
           }
           // GET: the name must match a list in force exactly, case included.
           const std::shared_ptr<const ListSet> lists = state.lists();
           for (const ListEntry& entry : lists->entries()) {
             if (entry.name == name) return namesAnswer(*entry.names);
           }
           return errorResponse(404, "no list named " + name);
         } catch (const std::bad_alloc&) {
           return errorResponse(413, "list too large for the available memory");
         }
       },
       /*slow=*/true, /*outOfMemory=*/"list too large for the available memory", /*bodyMethod=*/"PUT",
       /*prefix=*/true},
  };
}

}  // namespace quelvane
