#include "control/request_checks.hpp"

#include <gtest/gtest.h>

namespace quelvane {
namespace {

HttpRequest withHeaders(std::vector<HttpHeader> headers, unsigned version = 11) {
  HttpRequest req;
  req.method = "GET";
  req.path = "/status";
  req.version = version;
  req.headers = std::move(headers);
  return req;
}

// "" when the check lets the request through, else "<status> <message>".
std::string outcome(const std::optional<HttpResponse>& refusal) {
  if (!refusal) return "";
  std::string body = refusal->body;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return std::to_string(refusal->status) + " " + body;
}

TEST(RequestChecks, Framing) {
  const struct {
    std::vector<HttpHeader> headers;
    unsigned version;
    std::string want;
  } cases[] = {
      {{{"Host", "h"}}, 11, ""},
      {{}, 10, ""},
      {{}, 11, "400 missing required Host header"},
      {{{"Host", "h"}, {"host", "h"}}, 11, "400 bad request: repeated Host header"},
      {{{"Host", "h"}, {"Content-Length", "3"}}, 11, ""},
      {{{"Host", "h"}, {"Content-Length", "3"}, {"content-length", "3"}}, 11,
       "400 bad request: repeated Content-Length"},
      {{{"Host", "h"}, {"Content-Length", "3, 3"}}, 11, "400 bad request: repeated Content-Length"},
      {{{"Host", "h"}, {"Transfer-Encoding", "chunked"}}, 11, ""},
      {{{"Host", "h"}, {"Transfer-Encoding", "CHUNKED , "}}, 11, ""},
      {{{"Host", "h"}, {"Transfer-Encoding", "gzip, chunked"}}, 11, "501 unsupported transfer coding"},
      {{{"Host", "h"}, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, 11,
       "501 unsupported transfer coding"},
      {{{"Host", "h"}, {"Transfer-Encoding", "chunked, gzip"}}, 11, "400 bad request: bad Transfer-Encoding"},
      {{{"Host", "h"}, {"Transfer-Encoding", ""}}, 11, "400 bad request: bad Transfer-Encoding"},
      {{{"Transfer-Encoding", "chunked"}}, 10, "400 bad request: bad Transfer-Encoding"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(checkFraming(withHeaders(c.headers, c.version))), c.want)
        << (c.headers.empty() ? "" : c.headers.back().name + ": " + c.headers.back().value);
  }
}

TEST(RequestChecks, BrowserProtections) {
  const struct {
    std::vector<HttpHeader> headers;
    bool loopbackOnly;
    std::string want;
  } cases[] = {
      {{{"Host", "127.0.0.1:24873"}}, true, ""},
      {{{"Host", "localhost:24873"}}, true, ""},
      {{{"Host", "[::1]:24873"}}, true, ""},
      {{}, true, ""},  // HTTP/1.0 without Host
      {{{"Host", "attacker.example:24873"}}, true, "403 invalid host"},
      {{{"Host", "attacker.example:24873"}}, false, ""},
      {{{"Host", "127.0.0.1:24873"}, {"Sec-Fetch-Site", "same-origin"}}, true, ""},
      {{{"Host", "127.0.0.1:24873"}, {"Sec-Fetch-Site", "none"}}, true, ""},
      {{{"Host", "127.0.0.1:24873"}, {"Sec-Fetch-Site", "cross-site"}}, true, "403 cross-origin request refused"},
      {{{"Host", "127.0.0.1:24873"}, {"sec-fetch-site", "same-site"}}, true, "403 cross-origin request refused"},
      // Sec-Fetch-Site decides when present, whatever the Origin says.
      {{{"Host", "127.0.0.1:24873"}, {"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.example"}},
       true, ""},
      {{{"Host", "127.0.0.1:24873"}, {"Origin", "http://127.0.0.1:24873"}}, true, ""},
      {{{"Host", "127.0.0.1:24873"}, {"Origin", "http://127.0.0.1:9"}}, true, "403 cross-origin request refused"},
      {{{"Host", "127.0.0.1:24873"}, {"Origin", "null"}}, true, "403 cross-origin request refused"},
      {{{"Host", "10.0.0.5:24873"}, {"Origin", "http://evil.example"}}, false, "403 cross-origin request refused"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(checkBrowserProtections(withHeaders(c.headers), c.loopbackOnly)), c.want)
        << c.headers.size() << " headers, last " << (c.headers.empty() ? "" : c.headers.back().value);
  }
}

TEST(RequestChecks, Token) {
  const std::string token = "s3cret-Token.42";
  const struct {
    std::vector<HttpHeader> headers;
    bool accepted;
  } cases[] = {
      {{{"Authorization", "Bearer s3cret-Token.42"}}, true},
      {{{"authorization", "bearer s3cret-Token.42"}}, true},  // the scheme ignores case
      {{{"Authorization", "BEARER   s3cret-Token.42"}}, true},
      {{}, false},
      {{{"Authorization", "Bearer"}}, false},
      {{{"Authorization", "Bearer "}}, false},
      {{{"Authorization", "Bearer s3cret-token.42"}}, false},  // the token does not
      {{{"Authorization", "Bearer s3cret-Token.4"}}, false},
      {{{"Authorization", "Bearer s3cret-Token.42s3cret-Token.42"}}, false},
      {{{"Authorization", "Bearers3cret-Token.42"}}, false},
      {{{"Authorization", "Basic s3cret-Token.42"}}, false},
      {{{"Authorization", "s3cret-Token.42"}}, false},
      {{{"Authorization", "Bearer s3cret-Token.42"}, {"Authorization", "Bearer s3cret-Token.42"}}, false},
  };
  for (const auto& c : cases) {
    const auto refusal = checkToken(withHeaders(c.headers), token);
    const std::string shown = c.headers.empty() ? "(none)" : c.headers.back().value;
    EXPECT_EQ(!refusal, c.accepted) << shown;
    if (!refusal) continue;
    EXPECT_EQ(outcome(refusal), "401 unauthorized") << shown;
    const auto challenge = std::find_if(refusal->headers.begin(), refusal->headers.end(),
                                        [](const auto& h) { return h.first == "WWW-Authenticate"; });
    ASSERT_NE(challenge, refusal->headers.end());
    EXPECT_EQ(challenge->second, "Bearer realm=\"quelvane\"");
    for (const auto& [name, value] : refusal->headers) EXPECT_EQ(value.find(token), std::string::npos) << name;
    EXPECT_EQ(refusal->body.find(token), std::string::npos);
  }
  // No token set: nothing is asked for.
  EXPECT_FALSE(checkToken(withHeaders({}), ""));
}

TEST(RequestChecks, TokenMatches) {
  EXPECT_TRUE(tokenMatches("abc", "abc"));
  EXPECT_FALSE(tokenMatches("", ""));
  EXPECT_FALSE(tokenMatches("abc", ""));
  EXPECT_FALSE(tokenMatches("", "abc"));
  EXPECT_FALSE(tokenMatches("abcabc", "abc"));  // the repeated token is not the token
  EXPECT_FALSE(tokenMatches("ab", "abc"));
  EXPECT_FALSE(tokenMatches("abd", "abc"));
  EXPECT_FALSE(tokenMatches("\xff" "bc", "abc"));
}

}  // namespace
}  // namespace quelvane
