/*
 * Checks the control server's request-target helpers against fixed tables: path cleaning, target
 * parsing and escaping, host and port splitting, port parsing, and the loopback-host and
 * same-origin tests. Each case streams its input as the failure message, so a failing row names
 * itself.
 */
#include "control/http_path.hpp"

#include <gtest/gtest.h>

namespace quelvane {
namespace {

TEST(HttpPath, CleanPath) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/status", "/status"},     {"//status", "/status"},   {"/./status", "/status"},
      {"/a/../status", "/status"}, {"/../status", "/status"}, {"/status/", "/status/"},
      {"/a//b/", "/a/b/"},         {"/a/b/..", "/a"},         {"/a/b/../", "/a/"},
      {"/.", "/"},                 {"/", "/"},                {"", "/"},
  };
  // Dot segments are resolved, repeated slashes folded and a trailing slash kept; ".." at the root
  // stays at the root, and an empty path becomes "/".
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(HttpPath, ParseTarget) {
  // Escapes in the path are decoded ("%74" gives "t"), while the query after "?" is kept raw,
  // "%41" included.
  auto t = parseTarget("/sta%74us?x=%41&y");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/status");
  EXPECT_EQ(t->rawQuery, "x=%41&y");
  // An absolute-form target keeps only its path and query; one with no path gives "/".
  t = parseTarget("http://127.0.0.1:1/events?z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/events");
  EXPECT_EQ(t->rawQuery, "z");
  t = parseTarget("http://host");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/");
  for (const char* bad : {"", "*", "status", "/%zz", "/%4", "/%"}) EXPECT_FALSE(parseTarget(bad)) << bad;
  // Space, each UTF-8 byte, "?" and "#" are escaped, but "/" is not.
  EXPECT_EQ(escapePath("/a b/ü?#"), "/a%20b/%C3%BC%3F%23");
}

TEST(HttpPath, SplitHostPort) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(splitHostPort("127.0.0.1:24873"), P("127.0.0.1", "24873"));
  // An empty host or an empty port is accepted; an unbracketed IPv6 address is refused.
  EXPECT_EQ(splitHostPort(":80"), P("", "80"));
  EXPECT_EQ(splitHostPort("[::1]:8080"), P("::1", "8080"));
  EXPECT_EQ(splitHostPort("localhost:"), P("localhost", ""));
  for (const char* bad : {"127.0.0.1", "::1:80", "[::1]", "[::1]80", "a[b]:1"}) {
    EXPECT_FALSE(splitHostPort(bad)) << bad;
  }
  EXPECT_EQ(parsePort("65535"), 65535);
  for (const char* bad : {"", "65536", "-1", "http", "80 "}) EXPECT_FALSE(parsePort(bad)) << bad;
}

TEST(HttpPath, LoopbackHostsAndOrigins) {
  // An empty host counts as loopback, case is ignored, and any 127.x address passes.
  for (const char* ok : {"127.0.0.1:24873", "127.1.2.3", "localhost", "LocalHost:1", "[::1]:80", "[::1]", ""}) {
    EXPECT_TRUE(isLoopbackHost(ok)) << ok;
  }
  for (const char* bad : {"evil.example", "localhost.evil.example", "10.0.0.1:24873", "[::2]:80", "::1",
                          "[127.0.0.1]:80", "127.0.0.1.nip.io"}) {
    EXPECT_FALSE(isLoopbackHost(bad)) << bad;
  }
  EXPECT_TRUE(sameOrigin("http://127.0.0.1:24873", "127.0.0.1:24873"));
  EXPECT_TRUE(sameOrigin("http://LOCALHOST", "localhost:80"));
  // The scheme's default port stands in for a missing one, so https matches ":443" but not a bare
  // host.
  EXPECT_TRUE(sameOrigin("https://a.example", "a.example:443"));
  EXPECT_FALSE(sameOrigin("https://a.example", "a.example"));
  EXPECT_FALSE(sameOrigin("http://127.0.0.1:1", "127.0.0.1:24873"));
  EXPECT_FALSE(sameOrigin("null", "127.0.0.1:24873"));
  EXPECT_FALSE(sameOrigin("file://", "127.0.0.1:24873"));
}

}  // namespace
}  // namespace quelvane
