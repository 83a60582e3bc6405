#include "control/request_checks.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "control/http_path.hpp"

namespace quelvane {

namespace http = boost::beast::http;
using boost::beast::iequals;

std::optional<HttpResponse> checkFraming(const HttpRequest& req) {
  size_t contentLengths = 0;
  size_t hosts = 0;
  bool transferEncoding = false;
  std::vector<std::string> codings;
  for (const auto& [name, value] : req.headers) {
    if (iequals(name, "Content-Length")) {
      // One value only: a repeated Content-Length, even with the same
      // number, is how request smuggling slips past other parsers.
      if (++contentLengths > 1 || value.find(',') != std::string::npos) {
        return errorResponse(400, "bad request: repeated Content-Length");
      }
    } else if (iequals(name, "Host")) {
      if (++hosts > 1) return errorResponse(400, "bad request: repeated Host header");
    } else if (iequals(name, "Transfer-Encoding")) {
      transferEncoding = true;
      for (const auto& coding : http::token_list(value)) codings.emplace_back(coding);
    }
  }
  if (req.version >= 11 && hosts == 0) return errorResponse(400, "missing required Host header");
  if (transferEncoding) {
    // Without chunked as the last coding the body has no reliable end.
    if (req.version < 11 || codings.empty() || !iequals(codings.back(), "chunked")) {
      return errorResponse(400, "bad request: bad Transfer-Encoding");
    }
    if (codings.size() > 1) return errorResponse(501, "unsupported transfer coding");
  }
  return std::nullopt;
}

std::optional<HttpResponse> checkBrowserProtections(const HttpRequest& req, bool loopbackOnly) {
  const std::string* hostValue = req.header("Host");
  const std::string_view host = hostValue ? std::string_view(*hostValue) : std::string_view();
  if (loopbackOnly && !isLoopbackHost(host)) return errorResponse(403, "invalid host");
  if (const std::string* fetchSite = req.header("Sec-Fetch-Site")) {
    if (*fetchSite != "same-origin" && *fetchSite != "none") {
      return errorResponse(403, "cross-origin request refused");
    }
  } else if (const std::string* origin = req.header("Origin")) {
    if (!sameOrigin(*origin, host)) return errorResponse(403, "cross-origin request refused");
  }
  return std::nullopt;
}

bool tokenMatches(std::string_view presented, std::string_view token) {
  if (token.empty()) return false;
  // Every byte presented is compared, against the token repeated, and the
  // differences are gathered without branching on them.
  unsigned diff = presented.size() != token.size() ? 1 : 0;
  for (size_t i = 0; i < presented.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(token[i % token.size()]);
  }
  return diff == 0;
}

std::optional<HttpResponse> checkToken(const HttpRequest& req, std::string_view token) {
  if (token.empty()) return std::nullopt;
  // The scheme is case-insensitive; one value only, so that no proxy and
  // this server can disagree about which one counts.
  std::string_view credentials;
  if (req.headerCount("Authorization") == 1) {
    const std::string_view value = *req.header("Authorization");
    constexpr std::string_view kScheme = "bearer";
    if (value.size() > kScheme.size() && iequals(value.substr(0, kScheme.size()), kScheme) &&
        value[kScheme.size()] == ' ') {
      credentials = value.substr(kScheme.size());
      credentials.remove_prefix(std::min(credentials.find_first_not_of(' '), credentials.size()));
    }
  }
  if (tokenMatches(credentials, token)) return std::nullopt;
  HttpResponse res = errorResponse(401, "unauthorized");
  res.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"quelvane\"");
  return res;
}

}  // namespace quelvane
