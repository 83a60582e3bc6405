// A small HTTP/1.1 client for end-to-end tests, one connection per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_process.hpp"

namespace quelvane::e2e {

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Sends one request to 127.0.0.1:port the way curl does (Host
// "127.0.0.1:port", no Origin). Extra headers are added or replace those.
Response request(uint16_t port, const std::string& method, const std::string& target,
                 const std::string& body = {}, const std::map<std::string, std::string>& headers = {});

// The lines of a chunked response body (GET /events/stream) in what was
// received so far, head included: complete lines of complete chunks only,
// empty lines (heartbeats) dropped.
std::vector<std::string> chunkedLines(const std::string& received);

struct RawReply {
  std::string data;     // everything the agent sent
  bool closed = false;  // the agent closed the connection (no time-out)
};

// Writes `bytes` as they are, then reads until the agent closes the
// connection or kPatience passes.
RawReply rawExchange(uint16_t port, const std::string& bytes);

// One connection to 127.0.0.1:port driven step by step, for exchanges that
// request() cannot express: waiting for an interim response before sending
// the body, or streaming a body while the agent answers. One thread may send
// while another reads.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Writes all of `bytes`; false once the agent has closed or reset the
  // connection, or after kPatience without progress.
  bool send(std::string_view bytes);

  // Reads until what was received contains `text` (true), or the agent
  // closes the connection or `limit` passes (false).
  bool readUntil(std::string_view text, std::chrono::milliseconds limit = kPatience);
  // Reads until the agent closes or resets the connection (true) or `limit`
  // passes (false).
  bool readToEnd(std::chrono::milliseconds limit = kPatience);
  // Reads what arrives first within `limit` (with no time left, what has
  // arrived already); false when nothing does (the agent closed the
  // connection or the time passed).
  bool readMore(std::chrono::milliseconds limit = kPatience);

  // Ends the connection both ways; a read in progress on another thread
  // returns as if the agent had closed it.
  void shutdown();

  // Everything received so far.
  std::string received() const;
  // What was received from byte `offset` on (empty when nothing past it),
  // for readers that consume a long answer as it comes.
  std::string receivedFrom(size_t offset) const;

 private:
  enum class Read { kData, kClosed, kTimedOut };  // a reset counts as closed
  // One read into received_, waiting at most until `deadline`.
  Read readSome(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  mutable std::mutex mu_;
  std::string received_;  // guarded by mu_
};

}  // namespace quelvane::e2e
