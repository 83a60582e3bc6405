// The agent's HTTP/1.1 control server: exact-path routes, path cleaning and
// graceful shutdown with a time limit; what a request must satisfy before it
// is routed is in request_checks.hpp, what a client is allowed in
// connection_limits.hpp. The HTTP library stays behind this
// header; routes see plain structs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/connection_limits.hpp"

namespace quelvane {

struct HttpHeader {
  std::string name;  // as sent
  std::string value;
};

struct HttpRequest {
  std::string method;  // the request's method token, as sent
  std::string path;    // decoded, clean path
  std::string body;
  std::string query{};                // the raw query, as sent, without the "?"
  std::vector<HttpHeader> headers{};  // in the order sent
  unsigned version = 11;              // 10 for HTTP/1.0, 11 for HTTP/1.1

  // The value of the first header named `name` (compared ignoring case), or
  // nullptr when there is none.
  const std::string* header(std::string_view name) const;
  // How many headers are named `name` (ignoring case).
  size_t headerCount(std::string_view name) const;
};

// A response body produced over time: sent as it comes, with the chunked
// transfer coding (to HTTP/1.0 clients without it, the connection's end
// marking the body's). The server calls it for one connection, one call at
// a time.
class BodyStream {
 public:
  virtual ~BodyStream() = default;

  // Called once, first: `wake` may then be called from any thread, and is
  // called after take has returned kWait once more is ready or the body has
  // ended.
  virtual void start(std::function<void()> wake) = 0;

  enum class Take { kData, kWait, kEnd };
  // kData: appends to `out` what is ready. kWait: nothing is ready yet.
  // kEnd: the body has ended and everything was taken. A call also tells
  // that what the previous one appended has been sent.
  virtual Take take(std::string& out) = 0;

  // Ends the body after what is ready now (the server is shutting down).
  virtual void finish() = 0;
  // The connection is gone: nothing more will be taken.
  virtual void close() = 0;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body instead of `body` (left empty): one text shared by
  // many responses, sent without copying it.
  std::shared_ptr<const std::string> sharedBody;
  // When set, the body instead of both (left empty), sent as it is produced.
  // The connection ends with it. A HEAD request gets the headers only, and
  // the stream is closed at once.
  std::shared_ptr<BodyStream> stream;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct Route {
  std::string path;  // matched exactly
  HttpHandler handler;
  // Set for a handler that may take long: reading and compiling a large
  // body, encoding a large answer. It runs on the server's worker threads,
  // so that the connection threads keep answering the other connections.
  bool slow = false;
  // The 413 text when the request's body cannot be held in memory.
  std::string_view outOfMemory = "request body too large for the available memory";
  // The method whose requests' bodies the handler reads (compared exactly;
  // empty: none). Only these bodies are held, within the server's budget
  // for bodies; the bodies of other requests are read and dropped as they
  // come, and the handler sees an empty one.
  std::string_view bodyMethod = {};
  // Set for a path ending in "/": the route also serves every path below it
  // (a path given exactly is served by its own route first).
  bool prefix = false;
  // Served without the API token: files that hold no data of the agent
  // (the page, which then asks for the token itself). The browser
  // protections still apply.
  bool withoutToken = false;
};

// The error response of the API: plain text, the message and one line feed.
HttpResponse errorResponse(int status, std::string_view message);

class HttpServer {
 public:
  // `listen` is "host:port" (empty host: every interface; an empty string:
  // port 80 of every interface). With a non-empty `apiToken`, every request
  // must carry it as a bearer token (see checkToken). Nothing happens until
  // listenAndServe.
  HttpServer(std::string listen, std::vector<Route> routes, std::string apiToken = {}, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listen address without serving yet, so that a caller can learn
  // the port before the first connection (a listen port of 0 picks a free
  // one). Returns an empty string or the error's message text.
  // REQUIRES: called at most once, before listenAndServe.
  std::string bind();

  // The bound port; 0 before a successful bind.
  uint16_t boundPort() const;
  // Whether the bound address is a loopback address; false before a
  // successful bind.
  bool loopbackOnly() const;

  // Binds the listen address unless bind() did, then serves on a small
  // thread pool, the calling thread included, until shutdown; the slow
  // routes' handlers run on worker threads of their own. Requests on one
  // connection are answered one after another, in order. Returns an
  // empty string when serving ended because of shutdown, otherwise the
  // error's message text.
  std::string listenAndServe();

  // Stops accepting, closes idle connections, lets requests in progress
  // finish their response, then closes them; connections still open when
  // `limit` passes are closed at once. Blocks until done, that is until
  // listenAndServe has stopped its threads (waiting a little past `limit`
  // for them if need be). Callable from any thread but a serving one, any
  // number of times; a later call waits for the first one's work to end.
  // Returns whether listenAndServe's threads have stopped (or never ran).
  bool shutdown(std::chrono::milliseconds limit);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quelvane
