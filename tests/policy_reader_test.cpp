#include "guard/policy_reader.hpp"

#include <string>

#include <gtest/gtest.h>

#include "guard/json_writer.hpp"
#include "guard/policy.hpp"

namespace quelvane {
namespace {

// The policy as POST /policy stores it (completed and written), or the error.
std::string readAndWrite(std::string_view body) {
  PolicyReadResult result = readPolicy(body);
  if (!result.policy) return "error: " + result.error;
  EXPECT_EQ(result.error, "");
  EXPECT_FALSE(result.outOfMemory);
  // The stored text is what the writer makes of the policy it holds.
  const std::string json(result.policy->json());
  EXPECT_EQ(toJson(policyRecord(*result.policy)), json);
  EXPECT_EQ(*result.policy->body(), json + "\n");
  return json;
}

std::string policyJson(std::string_view mode, std::string_view defaultAction, std::string_view rules) {
  std::string out = "{\"mode\":";
  appendJsonString(out, mode);
  out += ",\"default_action\":";
  appendJsonString(out, defaultAction);
  out += ",\"rules\":";
  out += rules;
  out += "}";
  return out;
}

struct Case {
  std::string body;
  std::string want;
};

void expectCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(readAndWrite(c.body), c.want) << c.body;
}

const std::string kEmpty = policyJson("monitor", "allow", "[]");

TEST(PolicyReader, ReadsFieldsAndMatchesKeysIgnoringCase) {
  expectCases({
      {"{}", kEmpty},
      {"null", kEmpty},
      {" \r\n\t{}\n", kEmpty},
      {R"({"mode":null,"default_action":null,"rules":null})", kEmpty},
      {R"({"mode":"","default_action":""})", kEmpty},
      {R"({"mode":" Block ","default_action":"LOG","rules":[{"action":"block","dst":"8.8.8.8"}]})",
       policyJson(" Block ", "LOG", R"([{"action":"block","dst":"8.8.8.8"}])")},
      {R"({"MODE":"block"})", policyJson("block", "allow", "[]")},
      {R"({"Default_Action":"log","RULES":[null]})", policyJson("monitor", "log", "[null]")},
      {R"({"\u006dode":"escaped"})", policyJson("escaped", "allow", "[]")},
      // An exact match does not outrank a folded one that comes later: both
      // name the same field, and the later occurrence is read over the other.
      {R"({"Mode":"a","mode":"b"})", policyJson("b", "allow", "[]")},
      {R"({"mode":"b","Mode":"a"})", policyJson("a", "allow", "[]")},
      // Near misses and other keys are ignored with values of any type and
      // depth, including a nested "mode" and a number no double can hold.
      {R"({"mode ":"x","mod":"y","rule":[1],"default-action":"z"})", kEmpty},
      {R"({"x":{"mode":"bad","rules":5,"y":[1,{"z":[]}]},"n":1e400,"t":true,"s":"s","mode":"m"})",
       policyJson("m", "allow", "[]")},
  });
}

TEST(PolicyReader, KeepsRuleObjectsWhole) {
  expectCases({
      {R"({"rules":[]})", kEmpty},
      {R"({"rules":[{},null]})", policyJson("monitor", "allow", "[{},null]")},
      {R"({"rules":[{"zeta":{"deep":[1,2.5,{"a":null}],"f":false},"b":true,"s":"\u00e9\n\u003c"}]})",
       policyJson("monitor", "allow", R"([{"b":true,"s":"é\n\u003c","zeta":{"deep":[1,2.5,{"a":null}],"f":false}}])")},
      // A key given twice keeps its last value, at any depth.
      {R"({"rules":[{"a":1,"a":2,"n":{"k":1,"k":[2]}}]})",
       policyJson("monitor", "allow", R"([{"a":2,"n":{"k":[2]}}])")},
  });
}

TEST(PolicyReader, ReadsRepeatedKeysOverEachOther) {
  expectCases({
      {R"({"mode":"a","mode":"b"})", policyJson("b", "allow", "[]")},
      {R"({"mode":"a","mode":null})", policyJson("a", "allow", "[]")},
      {R"({"rules":[{"a":1}],"rules":null})", kEmpty},
      {R"({"rules":null,"rules":[{"a":1}]})", policyJson("monitor", "allow", R"([{"a":1}])")},
      {R"({"rules":[{"a":1}],"rules":[]})", kEmpty},
      // Merged key by key; the list takes the later array's length.
      {R"({"rules":[{"a":1,"b":2},{"c":3}],"rules":[{"b":20,"d":4}]})",
       policyJson("monitor", "allow", R"([{"a":1,"b":20,"d":4}])")},
      {R"({"rules":[{"a":1}],"rules":[{"b":2},{"c":3}]})",
       policyJson("monitor", "allow", R"([{"a":1,"b":2},{"c":3}])")},
      // Later values replace earlier ones whole, null included.
      {R"({"rules":[{"x":{"p":1},"y":1}],"rules":[{"x":{"q":2},"y":null}]})",
       policyJson("monitor", "allow", R"([{"x":{"q":2},"y":null}])")},
      // A null element makes the rule absent; an object over an absent rule
      // is stored as it is.
      {R"({"rules":[{"a":1},{"b":2}],"rules":[null,{}]})",
       policyJson("monitor", "allow", R"([null,{"b":2}])")},
      {R"({"rules":[null],"rules":[{"a":1}]})", policyJson("monitor", "allow", R"([{"a":1}])")},
      // Elements cut off by a shorter array do not come back.
      {R"({"rules":[{"a":1},{"b":2}],"rules":[{}],"rules":[{},{"c":3}]})",
       policyJson("monitor", "allow", R"([{"a":1},{"c":3}])")},
      {R"({"RULES":[{"a":1}],"rules":[{"b":2}],"Rules":[{"c":3}]})",
       policyJson("monitor", "allow", R"([{"a":1,"b":2,"c":3}])")},
      // Rules left alone by later arrays keep their values exactly, numbers
      // and escapes included, whether or not a neighbour was merged into.
      {R"({"rules":[{"n":1e300,"z":-0.0,"s":"<\u00e9>"},{"m":0.1},null],"rules":[{"n":2},{},null],"rules":[{},{"k":[1]}]})",
       policyJson("monitor", "allow", R"([{"n":2,"s":"\u003cé\u003e","z":-0},{"k":[1],"m":0.1}])")},
      // Emptied by a null or an empty array, the list is built afresh.
      {R"({"rules":[{"a":1}],"rules":[{"b":2}],"rules":null,"rules":[{"c":3}],"rules":[{"d":4}]})",
       policyJson("monitor", "allow", R"([{"c":3,"d":4}])")},
      {R"({"rules":[{"a":1}],"rules":[{"b":2}],"rules":[],"rules":[{"c":3},null],"rules":[{"d":4},{"e":5}]})",
       policyJson("monitor", "allow", R"([{"c":3,"d":4},{"e":5}])")},
  });
}

// Many repeats over one large rule: each is merged into the rule the one
// before left, and the result is the same as one array with all the keys.
TEST(PolicyReader, ReadsManyRepeatsOverALargeRule) {
  std::string body = R"({"rules":[{)";
  std::string want = R"([{)";
  for (int i = 0; i < 1000; ++i) {
    body += (i ? ",\"k" : "\"k") + std::to_string(1000 + i) + "\":" + std::to_string(i);
  }
  for (int i = 0; i < 1000; ++i) {
    body += i % 2 ? R"(}],"rules":[{)" : R"(}],"RULES":[{)";
    body += "\"k" + std::to_string(1000 + i) + "\":\"r" + std::to_string(i) + "\"";
    want += (i ? ",\"k" : "\"k") + std::to_string(1000 + i) + "\":\"r" + std::to_string(i) + "\"";
  }
  body += "}]}";
  want += "}]";
  EXPECT_EQ(readAndWrite(body), policyJson("monitor", "allow", want));
}

TEST(PolicyReader, ReadsOnlyTheFirstValue) {
  expectCases({
      {R"({"mode":"x"} garbage)", policyJson("x", "allow", "[]")},
      {R"({"mode":"x"}{"mode":"y"})", policyJson("x", "allow", "[]")},
      {"null,", kEmpty},
      {"{}]", kEmpty},
      // The first value is still checked for its type.
      {"12abc", "error: policy must be a JSON object or null, not a number"},
  });
}

TEST(PolicyReader, ReportsMalformedBodies) {
  expectCases({
      {"", "error: EOF"},
      {"  \n", "error: EOF"},
      {"\t\r\n ", "error: EOF"},
      {"{", "error: unexpected end of JSON input at offset 1"},
      {R"({"mode":"x")", "error: unexpected end of JSON input at offset 11"},
      {"nul", "error: unexpected end of JSON input at offset 3"},
      {R"({"mode":})", "error: invalid character '}' at offset 8"},
      {R"({"mode":"a",})", "error: invalid character '}' at offset 12"},
      {"{mode:1}", "error: invalid character 'm' at offset 1"},
      {"{\"mode\":\"a\x01\"}", "error: invalid byte 0x01 at offset 10"},
      {R"({"mode":"\u12g4"})", "error: invalid character 'g' in \\u escape at offset 13"},
      {"\xef\xbb\xbf{}", "error: invalid byte 0xef at offset 0"},
  });
}

TEST(PolicyReader, ReportsTheFirstTypeProblemOfAWellFormedValue) {
  expectCases({
      {R"({"mode":5})", R"(error: "mode" must be a string, not a number)"},
      {R"({"Default_Action":true})", R"(error: "default_action" must be a string, not a boolean)"},
      {R"({"mode":{"a":1}})", R"(error: "mode" must be a string, not an object)"},
      {R"({"mode":["x"]})", R"(error: "mode" must be a string, not an array)"},
      {R"({"rules":{}})", R"(error: "rules" must be an array, not an object)"},
      {R"({"rules":"x"})", R"(error: "rules" must be an array, not a string)"},
      {R"({"rules":[{},1]})", R"(error: "rules"[1] must be an object or null, not a number)"},
      {R"({"rules":[[]]})", R"(error: "rules"[0] must be an object or null, not an array)"},
      {R"({"rules":[null,true]})", R"(error: "rules"[1] must be an object or null, not a boolean)"},
      {"[]", "error: policy must be a JSON object or null, not an array"},
      {R"("x")", "error: policy must be a JSON object or null, not a string"},
      {"true", "error: policy must be a JSON object or null, not a boolean"},
      // Numbers beyond the range of a double inside rules.
      {R"({"rules":[{"n":1e400}]})", R"(error: number 1e400 in "rules"[0] is out of the range of a double)"},
      {R"({"rules":[{},{"n":[-1.5e999]}]})",
       R"(error: number -1.5e999 in "rules"[1] is out of the range of a double)"},
      // The first problem in document order wins.
      {R"({"rules":[1,"x"],"mode":5})", R"(error: "rules"[0] must be an object or null, not a number)"},
      {R"({"mode":5,"rules":5})", R"(error: "mode" must be a string, not a number)"},
      {R"({"rules":[{"n":1e400}],"mode":5})", R"(error: number 1e400 in "rules"[0] is out of the range of a double)"},
      // A malformed body is reported as malformed, whatever came before.
      {R"({"mode":5,"rules":[})", "error: invalid character '}' at offset 19"},
      {R"({"mode":5,"x":[1,2)", "error: unexpected end of JSON input at offset 18"},
  });
}

// The rule value stored under "n" for the number text `number`, as written.
std::string numberAsStored(const std::string& number) {
  PolicyReadResult result = readPolicy(R"({"rules":[{"n":)" + number + "}]}");
  if (!result.policy) return "error: " + result.error;
  return toJson(policyRecord(*result.policy).Rules.at(0)->at("n"));
}

TEST(PolicyReader, ReadsNumbersAsNearestDoubles) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"0.1", "0.1"},
      {"53.0", "53"},
      {"-0", "-0"},
      {"-0.0e5", "-0"},
      {"5e-324", "5e-324"},
      {"2.5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"1E+2", "100"},
      {"123456789", "123456789"},
      {"-123456789", "-123456789"},
      {"9007199254740993", "9007199254740992"},
      {"12345678901234567890123", "1.2345678901234568e+22"},
      // Values that Boost.JSON's own conversion gets one unit wrong.
      {"1.3927926388013963e-143", "1.3927926388013963e-143"},
      {"5.409760742964738e124", "5.409760742964738e+124"},
      {"-2.128409656321987e-239", "-2.128409656321987e-239"},
      // Too small for a double: zero of the same sign, not an error.
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000001e5",
       "0"},
      // Beyond the largest double.
      {"1.7976931348623159e308", R"(error: number 1.7976931348623159e308 in "rules"[0] is out of the range of a double)"},
      {"100000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000e300",
       R"(error: number 1000000000000000000000000000000000000000... in "rules"[0] is out of the range of a double)"},
  };
  for (const auto& c : cases) EXPECT_EQ(numberAsStored(c.in), c.out) << c.in;
}

TEST(PolicyReader, ReplacesInvalidUtf8WithReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  {
    PolicyReadResult r = readPolicy("{\"mode\":\"a\xff" "b\",\"default_action\":\"\xc0\xaf\"}");
    ASSERT_TRUE(r.policy) << r.error;
    const Policy p = policyRecord(*r.policy);
    EXPECT_EQ(p.Mode, "a" + fffd + "b");
    EXPECT_EQ(p.DefaultAction, fffd + fffd);
  }
  {
    // Raw bytes next to escapes: a truncated sequence before one, a stray
    // continuation byte after one.
    PolicyReadResult r = readPolicy("{\"rules\":[{\"k\xc3\":\"a\xe2\x82\\u00e9\xa9\"}]}");
    ASSERT_TRUE(r.policy) << r.error;
    const Policy p = policyRecord(*r.policy);
    const auto& rule = *p.Rules.at(0);
    ASSERT_EQ(rule.size(), 1u);
    EXPECT_EQ(std::string(rule.begin()->key()), "k" + fffd);
    EXPECT_EQ(std::string(rule.begin()->value().as_string()), "a" + fffd + fffd + "\xC3\xA9" + fffd);
  }
}

TEST(PolicyReader, JoinsStringsDeliveredInParts) {
  // After an escape the parser hands a long string over in pieces of a few
  // kilobytes, cutting through multi-byte characters.
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "\xC3\xA9\xE2\x82\xAC";
  const std::string body = R"({"mode":"\n)" + text + R"(\t","rules":[{"\n)" + text + R"(":"\n)" + text + "\xff\"}]}";
  PolicyReadResult r = readPolicy(body);
  ASSERT_TRUE(r.policy) << r.error;
  const Policy p = policyRecord(*r.policy);
  EXPECT_EQ(p.Mode, "\n" + text + "\t");
  const auto& rule = *p.Rules.at(0);
  EXPECT_EQ(std::string(rule.begin()->key()), "\n" + text);
  EXPECT_EQ(std::string(rule.begin()->value().as_string()), "\n" + text + "\xEF\xBF\xBD");
}

TEST(PolicyReader, ReadsHalvesOfSurrogatePairsAsReplacementCharacters) {
  expectCases({
      {R"({"mode":"\ud800x"})", policyJson("\xEF\xBF\xBDx", "allow", "[]")},
      {R"({"mode":"\uDC00"})", policyJson("\xEF\xBF\xBD", "allow", "[]")},
      {R"({"mode":"\ud83d\ude00"})", policyJson("\xF0\x9F\x98\x80", "allow", "[]")},
      {R"({"mode":"\ud800\ud83d\ude00\ude00"})", policyJson("\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD", "allow", "[]")},
      {R"({"mode":"\ud800\u0041"})", policyJson("\xEF\xBF\xBD" "A", "allow", "[]")},
      {R"({"mode":"\\ud800"})", policyJson("\\ud800", "allow", "[]")},
      // Offsets of later errors are unchanged.
      {R"({"mode":"\ud800",})", "error: invalid character '}' at offset 17"},
  });
}

TEST(PolicyReader, ReadsNestingUpToItsLimit) {
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string prefix = R"({"rules":[{"deep":)";
  // The top object, the rule list and the rule take three of the 1000 levels.
  {
    const std::string body = prefix + nested(997) + "}]}";
    EXPECT_EQ(readAndWrite(body), policyJson("monitor", "allow", "[{\"deep\":" + nested(997) + "}]"));
  }
  EXPECT_EQ(readPolicy(prefix + nested(998) + "}]}").error,
            "JSON nested more than 1000 levels deep at offset " + std::to_string(prefix.size() + 997));
  // Ignored values count as well: nothing deeper is read at all.
  EXPECT_EQ(readAndWrite(R"({"x":)" + nested(999) + R"(,"mode":"m"})"), policyJson("m", "allow", "[]"));
  EXPECT_EQ(readPolicy(R"({"x":)" + nested(1000) + "}").error, "JSON nested more than 1000 levels deep at offset 1004");
}

}  // namespace
}  // namespace quelvane
