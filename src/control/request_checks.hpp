// What a request must satisfy before any route sees it, apart from how it
// travels: a head whose framing leaves no doubt where the request ends, the
// local API's protections against web pages in the host's browser, and the
// API token when one is set. Plain data in, an error answer or nothing out,
// so that every rule is tested without a socket.
#pragma once

#include <optional>
#include <string_view>

#include "control/http_server.hpp"

namespace quelvane {

// Header faults that the HTTP parser lets through but that make the
// request's framing or its target host ambiguous: a repeated Content-Length
// or Host, a missing Host (HTTP/1.1), a Transfer-Encoding that does not end
// in chunked (400) or has codings besides chunked (501). Such a request is
// refused before its body is read, and its connection is not reused.
// Reads the method, version and headers of `req`; its body may be unread.
std::optional<HttpResponse> checkFraming(const HttpRequest& req);

// Refuses what a web page could send through the host's browser:
// Sec-Fetch-Site other than same-origin or none, or without it an Origin
// other than the request's own host and port (403 "cross-origin request
// refused"); and, when the server listens on loopback only, a Host that is
// not a loopback literal or localhost (403 "invalid host", against DNS
// rebinding). Clients that are not browsers send neither header.
std::optional<HttpResponse> checkBrowserProtections(const HttpRequest& req, bool loopbackOnly);

// With a non-empty `token`, a request without "Authorization: Bearer
// <token>" gets 401 "unauthorized" with a WWW-Authenticate challenge. The
// token is never part of the answer.
std::optional<HttpResponse> checkToken(const HttpRequest& req, std::string_view token);

// Whether `presented` equals `token`, taking a time that depends only on
// the length of `presented` (which its sender knows), not on where or
// whether it differs from the token. False for an empty token.
bool tokenMatches(std::string_view presented, std::string_view token);

}  // namespace quelvane
