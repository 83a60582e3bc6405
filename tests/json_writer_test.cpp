/*
 * Checks the exact text the JSON writer produces: escaped strings, shortest round-trip numbers,
 * and the serialized forms of events, event lines and policies. The two helpers wrap the append
 * functions, which add to a caller's buffer, so each case starts from an empty string.
 * Expectations are compared byte for byte, so key order, omitted keys and spacing are all part of
 * what is checked.
 */
#include "guard/json_writer.hpp"

#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace quelvane {
namespace {

// Starts empty so the result is only what appendJsonString adds, quotes included.
std::string str(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

std::string num(double d) {
  std::string out;
  appendJsonNumber(out, d);
  return out;
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"Vi\xe1\xbb\x87t \xf0\x9f\x98\x80", "\"Vi\xe1\xbb\x87t \xf0\x9f\x98\x80\""},
      // Each invalid byte becomes one \ufffd: a lone continuation byte, a
      // truncated sequence, an overlong form, a surrogate, beyond U+10FFFF.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe1\xbb", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xff", R"("\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.out) << c.in;
}

TEST(JsonWriter, NumbersAreShortestRoundTrip) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {53.0, "53"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-9, "1.5e-9"},
      {1e-10, "1e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {1765843200.123456789, "1765843200.1234567"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-123.456, "-123.456"},
      // From 2^53 to 1e21: the shortest digits padded with zeros, never the
      // double's exact binary value.
      {9007199254740992.0, "9007199254740992"},
      {12345678901234567890.0, "12345678901234567000"},
      {-12345678901234567890.0, "-12345678901234567000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {718844493237366910.0, "718844493237366900"},
      {9223372036854775808.0, "9223372036854776000"},
      {999999999999999868928.0, "999999999999999900000"},
  };
  // Plain decimals hold from 1e-6 up to 1e20, and exponent form starts outside that range: 1e-7
  // gives "1e-7" and 1e21 gives "1e+21". Negative zero keeps its sign.
  for (const auto& c : cases) EXPECT_EQ(num(c.in), c.out) << c.out;
}

TEST(JsonWriter, EventOmitsEmptyOptionalFields) {
  Event e{1.5, "outbound", "127.0.0.1", "8.8.8.8", "", 0, 0, 0, 0, "allow", "agent-skeleton", ""};
  // Fields are given in order: ts, direction, src, dst, protocol, ports, ICMP type and code,
  // action, provider, rule. The empty protocol and rule and the zero ports are left out, while
  // icmp_type and icmp_code are written even at zero.
  EXPECT_EQ(toJson(e),
            R"({"ts":1.5,"direction":"outbound","src":"127.0.0.1","dst":"8.8.8.8",)"
            R"("icmp_type":0,"icmp_code":0,"action":"allow","provider":"agent-skeleton"})");
  e.Protocol = "udp";
  e.SrcPort = 5353;
  e.DstPort = 53;
  e.Rule = "r";
  EXPECT_EQ(toJson(e),
            R"({"ts":1.5,"direction":"outbound","src":"127.0.0.1","dst":"8.8.8.8","protocol":"udp",)"
            R"("src_port":5353,"dst_port":53,"icmp_type":0,"icmp_code":0,"action":"allow",)"
            R"("provider":"agent-skeleton","rule":"r"})");
  // An empty event list is written as "[]" with no spacing.
  EXPECT_EQ(toJson(std::vector<Event>{}), "[]");
}

// The list that decided a verdict goes to the stream's and the event file's
// lines, after "rule"; GET /events stays as it was.
TEST(JsonWriter, ListOnlyInEventLines) {
  Event e{1.5, "outbound", "127.0.0.1", "8.8.8.8", "udp", 5353, 53, 0, 0, "block", "windivert", "r"};
  e.List = "ads";
  e.DnsName = "x.ads.example";
  const std::string tail = R"("action":"block","provider":"windivert","rule":"r",)";
  std::string line;
  appendEventLineJson(line, e);
  // appendEventLineJson puts "list" between "rule" and "dns_name", while toJson for the same event
  // leaves it out.
  EXPECT_NE(line.find(tail + R"("list":"ads","dns_name":"x.ads.example"})"), std::string::npos) << line;
  EXPECT_NE(toJson(e).find(tail + R"("dns_name":"x.ads.example"})"), std::string::npos) << toJson(e);
}

TEST(JsonWriter, PolicyKeepsRuleObjectsWithSortedKeys) {
  Policy p{"monitor", "allow", {}};
  EXPECT_EQ(toJson(p), R"({"mode":"monitor","default_action":"allow","rules":[]})");

  boost::json::object rule;
  rule["zeta"] = boost::json::array{1.0, 2.5};
  rule["action"] = "block";
  rule["Dst"] = nullptr;
  rule["\xc3\xa9"] = true;
  // A std::nullopt rule is written as null and an empty object as {}.
  p.Rules = {boost::json::object{}, std::nullopt, rule};
  // Keys come out sorted by byte: "Dst" (0x44) sorts before "action" (0x61), and "\xc3\xa9" sorts
  // last. The double 1.0 prints as 1.
  EXPECT_EQ(toJson(p), R"({"mode":"monitor","default_action":"allow","rules":[{},null,)"
                       "{\"Dst\":null,\"action\":\"block\",\"zeta\":[1,2.5],\"\xc3\xa9\":true}]}");
}

}  // namespace
}  // namespace quelvane
