// The agent's HTTP/1.1 control server: exact-path routes, path cleaning,
// the local-API protections, and graceful shutdown with a time limit. The
// HTTP library stays behind this header; routes see plain structs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quelvane {

struct HttpRequest {
  std::string method;  // the request's method token, as sent
  std::string path;    // decoded, clean path
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body instead of `body` (left empty): one text shared by
  // many responses, sent without copying it.
  std::shared_ptr<const std::string> sharedBody;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

struct Route {
  std::string path;  // matched exactly
  HttpHandler handler;
};

// The error response of the API: plain text, the message and one line feed.
HttpResponse errorResponse(int status, std::string_view message);

// Largest request body accepted; larger ones get 413.
inline constexpr size_t kMaxRequestBody = 64 * 1024 * 1024;

class HttpServer {
 public:
  // `listen` is "host:port" (empty host: every interface; an empty string:
  // port 80 of every interface). Nothing happens until listenAndServe.
  HttpServer(std::string listen, std::vector<Route> routes);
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

  // Binds the listen address unless bind() did, then serves on a small
  // thread pool, the calling thread included, until shutdown. Returns an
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
