// A small HTTP/1.1 client for end-to-end tests, one connection per request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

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

struct RawReply {
  std::string data;     // everything the agent sent
  bool closed = false;  // the agent closed the connection (no time-out)
};

// Writes `bytes` as they are, then reads until the agent closes the
// connection or kPatience passes.
RawReply rawExchange(uint16_t port, const std::string& bytes);

}  // namespace quelvane::e2e
