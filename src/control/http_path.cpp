/*
 * Plain string helpers for HTTP requests: decoding and canonicalising request paths, re-escaping a
 * path for a redirect, splitting and parsing host and port, and judging Host and Origin header
 * values. The private helpers feed the public ones: parseTarget decodes through percentDecode,
 * while isLoopbackHost and sameOrigin strip brackets and port with hostOnly and compare names
 * lowercased by lower. No state is shared; each function works on its arguments alone.
 */
#include "control/http_path.hpp"

#include <charconv>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace quelvane {
namespace {

// ASCII-only: bytes outside A-Z, non-ASCII included, pass unchanged, so the locale never matters.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // A '%' needs two more characters: for "a%4" i + 2 equals the size, so the escape is refused
    // rather than read past the end.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" gives hi 4 and lo 1, so 0x41; i then skips both digits.
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

// Host part of a Host header value ("name", "name:port", "[v6]:port"),
// without brackets and port.
std::optional<std::string> hostOnly(std::string_view host) {
  // "[::1]:8080" finds ']' at 4, leaves ":8080" as the rest and returns "::1"; anything after ']'
  // other than a colon is refused.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    return std::string(host.substr(1, close - 1));
  }
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;  // an unbracketed IPv6 literal is not a valid Host
  }
  // With no colon, substr(0, npos) keeps the whole value.
  return std::string(host.substr(0, colon));
}

}  // namespace

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hostPort) {
  if (!hostPort.empty() && hostPort.front() == '[') {
    const size_t close = hostPort.find(']');
    // A bracketed host must be followed by ":" and a port: "[::1]" alone gives nullopt.
    if (close == std::string_view::npos || close + 1 >= hostPort.size() || hostPort[close + 1] != ':') {
      return std::nullopt;
    }
    const std::string_view host = hostPort.substr(1, close - 1);
    const std::string_view port = hostPort.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
    return std::pair{std::string(host), std::string(port)};
  }
  // ":8080" splits into an empty host and "8080".
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = hostPort.substr(0, colon);
  if (host.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(hostPort.substr(colon + 1))};
}

std::optional<uint16_t> parsePort(std::string_view port) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end check refuses trailing text such as "80x", the range check values such as "70000";
  // from_chars takes no sign or spaces.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::optional<RequestTarget> parseTarget(std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    // Absolute form: the path starts after "scheme://authority".
    const size_t scheme = target.find("://");
    // "://x" has no scheme name and is refused.
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    const size_t slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') return RequestTarget{"/", std::string(target.substr(1))};
  }
  RequestTarget out;
  const size_t question = target.find('?');
  // Only the path is decoded; the query stays as sent.
  auto path = percentDecode(target.substr(0, question));
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  if (question != std::string_view::npos) out.rawQuery = std::string(target.substr(question + 1));
  return out;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(i, end - i);
    // ".." at the root has nothing to drop: "/../a" becomes "/a".
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    // Skips the slash; empty segments from "//" are never kept.
    i = end + 1;
  }
  std::string out;
  for (const auto& segment : segments) {
    out.push_back('/');
    out.append(segment);
  }
  // "", "/" and "/./" all give "/", so the trailing-slash rule below cannot make "//".
  if (out.empty()) return "/";
  if (path.back() == '/') out.push_back('/');
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // Letters, digits, these marks and '/' stay; anything else, '?', '#' and '%' included, is
    // escaped, so a space becomes "%20" and the Location cannot be read as carrying a query.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

bool isLoopbackHost(std::string_view host) {
  if (host.empty()) return true;
  const auto name = hostOnly(host);
  if (!name) return false;
  if (lower(*name) == "localhost") return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(*name, ec);
  if (ec) return false;
  // A bracketed host must be IPv6, a bare one IPv4 ("[127.0.0.1]" is no Host).
  if (address.is_v6() != (host.front() == '[')) return false;
  return address.is_loopback();
}

bool sameOrigin(std::string_view origin, std::string_view host) {
  const size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;  // includes "null"
  const std::string schemeName = lower(origin.substr(0, scheme));
  std::string_view authority = origin.substr(scheme + 3);
  // An authority carrying a path, query, fragment or user info is not a plain origin.
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;

  const auto split = [](std::string_view hostPort, std::string_view defaultPort)
      -> std::optional<std::pair<std::string, uint16_t>> {
    const auto name = hostOnly(hostPort);
    if (!name || name->empty()) return std::nullopt;
    std::string_view port = defaultPort;
    // The port search starts after ']', so the colons of an IPv6 literal are not taken for the
    // port separator.
    const size_t close = hostPort.front() == '[' ? hostPort.find(']') + 1 : 0;
    if (const size_t colon = hostPort.find(':', close); colon != std::string_view::npos) {
      port = hostPort.substr(colon + 1);
    }
    const auto number = parsePort(port);
    if (!number) return std::nullopt;
    return std::pair{lower(*name), *number};
  };
  const std::string_view originDefault = schemeName == "https" ? "443" : "80";
  if (schemeName != "http" && schemeName != "https") return false;
  const auto a = split(authority, originDefault);
  const auto b = split(host, "80");
  return a && b && *a == *b;
}

}  // namespace quelvane
