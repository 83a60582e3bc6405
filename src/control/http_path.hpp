// Request-target, path and address helpers of the HTTP server; plain string
// work, kept apart so that it can be tested without sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quelvane {

// "host:port", "[v6]:port" or ":port" split into host and port; nullopt when
// the port is missing or the host has stray colons or brackets.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hostPort);

// A decimal port number 0-65535.
std::optional<uint16_t> parsePort(std::string_view port);

struct RequestTarget {
  std::string path;      // percent-decoded
  std::string rawQuery;  // as sent, without the "?"
};

// Origin-form ("/a/b?q") or absolute-form ("http://host/a/b?q") targets;
// nullopt for anything else or for a malformed percent escape.
std::optional<RequestTarget> parseTarget(std::string_view target);

// The canonical form of a path: rooted, no doubled slashes, no "." or ".."
// segments; a trailing slash is kept.
std::string cleanPath(std::string_view path);

// `path` percent-encoded for a Location header.
std::string escapePath(std::string_view path);

// True when a Host header value names a loopback literal (127.0.0.0/8, [::1])
// or localhost, with any port; also true for an empty value.
bool isLoopbackHost(std::string_view host);

// True when an Origin header value names the same host and port as the Host
// header value.
bool sameOrigin(std::string_view origin, std::string_view host);

}  // namespace quelvane
