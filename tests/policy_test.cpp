/*
 * Checks the prepared policy evaluation, PolicySnapshot::judge, against referenceApplyPolicy. The
 * reference walks the rules in order with ruleMatches and takes the first match's action, label,
 * list and DNS answer, then settles the verdict from the run mode and the policy mode; judge must
 * give the identical event and answer. Table tests pin down the shared pieces: fmtSscanf and
 * numberRule for numeric keys, ruleMatches for text, DNS and owner keys, and a snapshot's block
 * fields and verdicts. A seeded Generator builds rules and events full of awkward values, so each
 * run sees the same sequence, and two property tests compare snapshot and reference on many small
 * policies and on policies of up to 100,000 rules. Both property tests also count how many events
 * reached rules, names, lists and owners, and fail if too few did.
 */
#include "guard/policy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "guard/dns_name.hpp"
#include "guard/json_writer.hpp"
#include "guard/name_lists.hpp"
#include "guard/policy_reader.hpp"
#include "guard/state.hpp"
#include "guard/unicode_text.hpp"

namespace quelvane {
namespace {

// The int64 limits are the saturated results: fmtSscanf accepts exactly these extremes, and
// numberRule turns out-of-range doubles and the largest uint64 into kMin, as the tables below
// expect.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The evaluation read word for word, on ruleMatches: first matching rule, its
// action or the default, its name or "rule-N", then the verdict by run mode
// and policy mode. The indexed evaluation must agree with it on everything.
// How the deciding rule has a blocked query answered, read from its object.
DnsAnswer referenceDnsAnswer(const RuleObject& rule) {
  // An absent (null) rule names no answer, so a query it decides is dropped.
  if (!rule) return DnsAnswer::kDrop;
  // An explicit dns_answer string wins only when, trimmed and lower-cased, it is one of the four
  // known words; anything else, such as "servfail" or the number 3, falls through to the defaults
  // below.
  const boost::json::value* a = rule->if_contains("dns_answer");
  if (a && a->is_string()) {
    const std::string word = toLowerSimple(trimSpace(a->get_string()));
    if (word == "nxdomain") return DnsAnswer::kNxdomain;
    if (word == "null") return DnsAnswer::kNull;
    if (word == "refused") return DnsAnswer::kRefused;
    if (word == "drop") return DnsAnswer::kDrop;
  }
  // A rule that constrains the question by a non-blank name, type or list answers NXDOMAIN, while
  // a rule on transport fields only is dropped; "*" is compared untrimmed here, so " * " counts as
  // a constraint.
  for (const char* key : {"dns_name", "dns_type", "dns_list"}) {
    const boost::json::value* v = rule->if_contains(key);
    if (v && v->is_string() && !trimSpace(v->get_string()).empty() && v->get_string() != "*") {
      return DnsAnswer::kNxdomain;
    }
  }
  return DnsAnswer::kDrop;
}

// The event is taken by value and returned with Action, Rule and possibly List changed. When
// answer is given it receives the deciding rule's answer, or kDrop when no rule matches. lists and
// naming go straight to ruleMatches.
Event referenceApplyPolicy(const Policy& policy, const std::string& runMode, Event event,
                           DnsAnswer* answer = nullptr, const ListSet* lists = nullptr,
                           OwnerNaming naming = platformOwnerNaming()) {
  // The default is lower-cased but not trimmed, so " block" ends as allow further down; an empty
  // default means allow.
  std::string action = toLowerSimple(policy.DefaultAction);
  if (action.empty()) action = "allow";
  // Reset first so that a policy in which nothing matches reports kDrop.
  if (answer) *answer = DnsAnswer::kDrop;
  for (size_t i = 0; i < policy.Rules.size(); ++i) {
    const RuleObject& rule = policy.Rules[i];
    // Disabled rules fail ruleMatches but still advance i, which is why a rule after a disabled
    // first one is labelled rule-2.
    if (!ruleMatches(rule, event, lists, naming)) continue;
    if (answer) *answer = referenceDnsAnswer(rule);
    // A rule naming a list records the trimmed list name on the event; a blank list or exactly "*"
    // names none.
    const boost::json::value* list = rule ? rule->if_contains("dns_list") : nullptr;
    if (list && list->is_string() && !trimSpace(list->get_string()).empty() && list->get_string() != "*") {
      event.List = std::string(trimSpace(list->get_string()));
    }
    // Only a non-blank string replaces the default action, trimmed and lower-cased, so " LoG "
    // becomes log; a number or blank text leaves the default in force.
    const boost::json::value* a = rule ? rule->if_contains("action") : nullptr;
    if (a && a->is_string() && !trimSpace(a->get_string()).empty()) {
      action = toLowerSimple(trimSpace(a->get_string()));
    }
    // Names are kept untrimmed; an empty or non-string name gives the one-based position instead,
    // e.g. the tenth rule is labelled rule-10.
    const boost::json::value* name = rule ? rule->if_contains("name") : nullptr;
    if (name && name->is_string() && !name->get_string().empty()) {
      event.Rule = std::string(name->get_string());
    } else {
      event.Rule = "rule-" + std::to_string(i + 1);
    }
    // Only the first matching rule counts; later ones are never looked at.
    break;
  }
  // The policy mode falls back to the run mode when empty, and neither is trimmed. A block becomes
  // block-dry-run unless both fold to block: run mode monitor with an empty policy mode gives mode
  // monitor, so block-dry-run.
  const std::string runModeLower = toLowerSimple(runMode);
  std::string mode = toLowerSimple(policy.Mode);
  if (mode.empty()) mode = runModeLower;
  if (action == "block" && !(runModeLower == "block" && mode == "block")) {
    event.Action = "block-dry-run";
  } else if (action == "log") {
    event.Action = "log";
  } else if (action == "allow" || action == "block") {
    event.Action = action;
  } else {
    event.Action = "allow";
  }
  return event;
}

// Parses a rule text. The JSON literal null becomes an absent rule (nullopt); any other value must
// be an object, or as_object throws.
RuleObject rule(std::string_view json) {
  boost::json::value v = boost::json::parse(json);
  if (v.is_null()) return std::nullopt;
  return v.as_object();
}

Event icmpEvent() {
  Event e;
  e.Direction = "outbound";
  e.Src = "10.0.0.5";
  e.Dst = "8.8.8.8";
  e.Protocol = "icmp";
  e.Type = 8;
  e.Provider = "windivert";
  e.Action = "allow";
  return e;
}

// Keeps the ICMP event's addresses, clears the type and sets source and destination ports, 853 as
// the destination.
Event tcpEvent() {
  Event e = icmpEvent();
  e.Protocol = "tcp";
  e.Type = 0;
  e.SrcPort = 50000;
  e.DstPort = 853;
  return e;
}

// A query for ads.example.org, type AAAA, as the packet parser reads it.
Event dnsEvent() {
  // Built on tcpEvent, so source port 50000 stays; only the protocol, the destination port 53 and
  // the question change.
  Event e = tcpEvent();
  e.Protocol = "udp";
  e.DstPort = 53;
  e.DnsName = "ads.example.org";
  e.DnsType = "AAAA";
  return e;
}

// Runs the prepared evaluation on a temporary snapshot built from the policy alone, with no lists.
// judge edits the event in place, so the copy taken by value comes back changed.
Event judged(const Policy& policy, std::string_view runModeLower, Event event) {
  PolicySnapshot(policy).judge(event, runModeLower);
  return event;
}

// Each case gives whether a number is found and which one. On failure the output must still hold
// the value set before the call, so fmtSscanf writes nothing unless it succeeds.
TEST(FmtSscanf, ReadsALeadingDecimalInteger) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
  };
  // Reading stops at the first non-digit, so "0x35" reads 0 and "5_000" reads 5. Leading zeros and
  // one sign are allowed, and the exact int64 range is accepted while one past either end is
  // rejected.
  const Case cases[] = {
      {"53", true, 53},
      {"  53  ", true, 53},
      {"53abc", true, 53},
      {"0x35", true, 0},
      {"+7", true, 7},
      {"-7", true, -7},
      {"-0", true, 0},
      {"000000000000000000000042", true, 42},
      {"5_000", true, 5},
      {"5\n", true, 5},
      {"9223372036854775807", true, kMax},
      {"-9223372036854775808", true, kMin},
      // White space before the number: ASCII and Unicode spaces, a carriage
      // return that is not followed by a line feed.
      {"\t\v\f\r5", true, 5},
      {"\u00A0\u30005", true, 5},
      {"\u00855", true, 5},
      {"\u2028 8", true, 8},
      // A line feed before the digits ends the search.
      {"\n5", false, 0},
      {" \n5", false, 0},
      {"\r\n5", false, 0},
      {"\u00A0\n5", false, 0},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"+-5", false, 0},
      {"- 5", false, 0},
      {"abc", false, 0},
      {"\u200B5", false, 0},
      {"\uFF15", false, 0},  // fullwidth digit five
      {"\xFF" "5", false, 0},
  };
  // 12345 is a value no case expects, so an output left untouched can be told apart from one
  // written.
  for (const Case& c : cases) {
    int64_t out = 12345;
    EXPECT_EQ(fmtSscanf(c.text, out), c.ok) << testing::PrintToString(c.text);
    EXPECT_EQ(out, c.ok ? c.value : 12345) << testing::PrintToString(c.text);
  }
}

// numberRule takes a pointer to a rule value and reports the number and whether the key constrains
// at all.
TEST(NumberRule, ReadsNumbersAndNumericText) {
  struct Case {
    boost::json::value value;
    NumberConstraint want;
  };
  // Doubles truncate toward zero (8.9 to 8, -0.5 to 0), and doubles or unsigned values outside
  // int64 become kMin. 9223372036854774784.0 is the largest double below 2^63 and stays exact.
  // Strings go through fmtSscanf untrimmed; text it cannot read constrains nothing, and so do
  // values that are neither numbers nor strings.
  const Case cases[] = {
      {8.0, {8, true}},
      {8.9, {8, true}},
      {-8.9, {-8, true}},
      {-0.5, {0, true}},
      {1e300, {kMin, true}},
      {-1e300, {kMin, true}},
      {9223372036854775808.0, {kMin, true}},
      {-9223372036854775808.0, {kMin, true}},
      {9223372036854774784.0, {9223372036854774784, true}},
      {boost::json::value(int64_t{42}), {42, true}},
      {boost::json::value(uint64_t{42}), {42, true}},
      {boost::json::value(std::numeric_limits<uint64_t>::max()), {kMin, true}},
      {"8", {8, true}},
      {" 8 ", {8, true}},
      {"0x35", {0, true}},
      {"8.9", {8, true}},
      {"", {0, false}},
      {" \t", {0, false}},
      {"\u00A0", {0, false}},
      {"*", {0, false}},
      {" * ", {0, false}},  // constrains, but fmtSscanf finds no digits
      {"abc", {0, false}},
      {"\n8", {0, false}},  // read untrimmed: the line feed comes before the digits
      {nullptr, {0, false}},
      {true, {0, false}},
      {boost::json::array{8}, {0, false}},
      {boost::json::object{{"n", 8}}, {0, false}},
  };
  for (const Case& c : cases) {
    const NumberConstraint got = numberRule(&c.value);
    EXPECT_EQ(got.number, c.want.number) << boost::json::serialize(c.value);
    EXPECT_EQ(got.present, c.want.present) << boost::json::serialize(c.value);
  }
  // A missing key, passed as a null pointer, constrains nothing.
  const NumberConstraint missing = numberRule(nullptr);
  EXPECT_FALSE(missing.present);
}

// Each rule is checked both with ruleMatches and with a one-rule snapshot, where a match shows as
// the label rule-1 and a miss leaves the label empty.
TEST(RuleMatches, ConstraintsOnAnIcmpEvent) {
  struct Case {
    const char* rule;
    bool matches;
  };
  // Only the boolean false disables a rule. Text keys constrain only as strings: they are trimmed
  // (U+3000 included) and compared without case, blank or exactly "*" matches anything, and " * "
  // must equal the field. Number keys follow numberRule: "echo" constrains nothing, 1e300 reads as
  // kMin, and 0.5 truncates to 0, which the ICMP event's unset port matches.
  const Case cases[] = {
      {"null", true},
      {"{}", true},
      {R"({"enabled":false})", false},
      {R"({"enabled":"false"})", true},
      {R"({"enabled":0})", true},
      {R"({"enabled":true,"protocol":"ICMP"})", true},
      {R"({"protocol":" icmp\u3000"})", true},
      {R"({"protocol":"tcp"})", false},
      {R"({"src":"*"})", true},
      {R"({"src":"   "})", true},
      {R"({"src":" * "})", false},
      {R"({"src":42,"dst":null,"direction":["x"],"protocol":{}})", true},
      {R"({"Src":"1.2.3.4","PROTOCOL":"tcp"})", true},  // keys are exact
      {R"({"dst":"8.8.8.8","direction":"OUTBOUND"})", true},
      {R"({"direction":"inbound"})", false},
      {R"({"icmp_type":"8"})", true},
      {R"({"icmp_type":8.0})", true},
      {R"({"icmp_type":"9"})", false},
      {R"({"icmp_type":"echo"})", true},
      {R"({"icmp_type":1e300})", false},
      {R"({"icmp_code":0,"src_port":"*","dst_port":""})", true},
      {R"({"dst_port":0.5})", true},
      {R"({"src_port":1})", false},
  };
  for (const Case& c : cases) {
    const RuleObject r = rule(c.rule);
    EXPECT_EQ(ruleMatches(r, icmpEvent()), c.matches) << c.rule;
    // The prepared evaluation agrees.
    const Event e = judged(Policy{"monitor", "allow", {r}}, "monitor", icmpEvent());
    EXPECT_EQ(e.Rule, c.matches ? "rule-1" : "") << c.rule;
  }
}

// The Kelvin sign and long s fold so that they match k and s, while U+0130 does not match a plain
// i.
TEST(RuleMatches, CaseFoldingOfRuleTexts) {
  Event e = icmpEvent();
  e.Protocol = "kelvin";
  EXPECT_TRUE(ruleMatches(rule("{\"protocol\":\"\u212AELVIN\"}"), e));
  e.Protocol = "sos";
  EXPECT_TRUE(ruleMatches(rule("{\"protocol\":\"\u017FO\u017F\"}"), e));
  e.Protocol = "i";
  EXPECT_FALSE(ruleMatches(rule("{\"protocol\":\"\u0130\"}"), e));
  // The event side is folded too.
  e.Protocol = "\u212A";
  EXPECT_TRUE(ruleMatches(rule(R"({"protocol":"k"})"), e));
  EXPECT_TRUE(judged(Policy{"", "", {rule(R"({"protocol":"K"})")}}, "", e).Rule == "rule-1");
}

// The DNS keys, on a query and on events without a name.
TEST(RuleMatches, DnsNameAndType) {
  struct Case {
    const char* rule;
    bool matchesQuery;
    bool matchesUnnamed = false;
  };
  // A plain name matches itself and every name below it, "." matches every query,
  // "*.ads.example.org" does not match ads.example.org itself, and a malformed name such as
  // "example.org.." matches nothing. Types are read as mnemonics or TYPEn in any case, and an
  // unknown type word matches nothing.
  const Case cases[] = {
      {R"({"dns_name":"example.org"})", true},
      {R"({"dns_name":" EXAMPLE.org. "})", true},
      {R"({"dns_name":"ads.example.org"})", true},
      {R"({"dns_name":"*.example.org"})", true},
      {R"({"dns_name":"*.ads.example.org"})", false},
      {R"({"dns_name":"s.example.org"})", false},
      {R"({"dns_name":"example"})", false},
      {R"({"dns_name":"."})", true},
      {R"({"dns_name":"example.org.."})", false},  // no name: matches nothing
      {R"({"dns_name":"*"})", true, true},
      {R"({"dns_name":"  "})", true, true},
      {R"({"dns_name":7})", true, true},
      {R"({"dns_name":["example.org"]})", true, true},
      {R"({"DNS_NAME":"other.net"})", true, true},  // keys are exact
      {R"({"dns_type":"aaaa"})", true},
      {R"({"dns_type":" TYPE28 "})", true},
      {R"({"dns_type":"A"})", false},
      {R"({"dns_type":"bogus"})", false},
      {R"({"dns_type":"*"})", true, true},
      {R"({"dns_type":28})", true, true},
      {R"({"dns_name":"example.org","dns_type":"AAAA","protocol":"udp","dst_port":53})", true},
      {R"({"dns_name":"example.org","dns_type":"AAAA","protocol":"tcp"})", false},
  };
  // A query with its name and type cleared, and the ICMP event, must both be matched only by rules
  // without a question constraint.
  Event unnamed = dnsEvent();
  unnamed.DnsName.clear();
  unnamed.DnsType.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const RuleObject r = rule(c.rule);
    EXPECT_EQ(ruleMatches(r, dnsEvent()), c.matchesQuery);
    for (const Event& e : {unnamed, icmpEvent()}) EXPECT_EQ(ruleMatches(r, e), c.matchesUnnamed);
    EXPECT_EQ(judged(Policy{"monitor", "allow", {r}}, "monitor", dnsEvent()).Rule, c.matchesQuery ? "rule-1" : "");
  }
}

// White space around a name is no part of it, but an escaped space at its
// end is the name's last byte: trimmed away, the rule would name another
// name (or none).
TEST(RuleMatches, DnsNameKeepsAnEscapedFinalSpace) {
  // The event holds the name in presentation form, so a final space appears as \032; the rule's
  // escaped space must keep that byte even though white space around the rule text is trimmed.
  Event spaced = dnsEvent();
  spaced.DnsName = "ads.example.org\\032";
  Event plain = dnsEvent();
  plain.DnsName = "ads.example.org";
  for (const char* text : {R"({"dns_name":"ads.example.org\\ "})", R"({"dns_name":" ads.example.org\\  "})",
                           R"({"dns_name":"*.example.org\\ "})"}) {
    SCOPED_TRACE(text);
    const RuleObject r = rule(text);
    EXPECT_TRUE(ruleMatches(r, spaced));
    EXPECT_FALSE(ruleMatches(r, plain));
    EXPECT_EQ(judged(Policy{"monitor", "allow", {r}}, "monitor", spaced).Rule, "rule-1");
    EXPECT_EQ(judged(Policy{"monitor", "allow", {r}}, "monitor", plain).Rule, "");
  }
}

// judge gives the deciding rule's "dns_answer", or the default for its kind.
// A query sent by a program: curl, run by a user, as each platform names them.
Event ownedQuery(OwnerNaming naming) {
  // Pid 4242 marks the owner as known; with Pid 0 the process and user fields match no owner rule,
  // as the ProcessAndUser test shows.
  Event e = dnsEvent();
  e.Pid = 4242;
  if (naming == OwnerNaming::kPosix) {
    e.Process = "/usr/bin/curl";
    e.User = "alice";
    e.UserId = "1000";
  } else {
    e.Process = "C:\\Program Files\\Curl\\curl.exe";
    e.User = "HOST\\Alice";
    e.UserId = "S-1-5-21-7-8-9-1001";
  }
  return e;
}

// The keys "process" and "user" as each platform compares them, read word
// for word and through the index, which must agree.
TEST(RuleMatches, ProcessAndUser) {
  constexpr OwnerNaming kPosix = OwnerNaming::kPosix, kWindows = OwnerNaming::kWindows;
  struct Case {
    OwnerNaming naming;
    const char* rule;
    bool match;
  };
  // POSIX compares exactly: a value with a slash must be the full path, any other value must equal
  // the last component, and user matches the name or the numeric id. Windows ignores case, reads /
  // as a backslash, lets a file name leave out .exe, and matches user as DOMAIN\name, bare name or
  // SID, but not the domain alone.
  const Case cases[] = {
      // POSIX: exact; a value with a "/" is the whole path, else the file name.
      {kPosix, R"({"process":"curl"})", true},
      {kPosix, R"({"process":" curl\u00a0"})", true},
      {kPosix, R"({"process":"/usr/bin/curl"})", true},
      {kPosix, R"({"process":"Curl"})", false},
      {kPosix, R"({"process":"curl.exe"})", false},
      {kPosix, R"({"process":"/bin/curl"})", false},
      {kPosix, R"({"process":"bin/curl"})", false},
      {kPosix, R"({"process":"usr"})", false},
      {kPosix, R"({"process":"\\usr\\bin\\curl"})", false},
      {kPosix, R"({"user":"alice"})", true},
      {kPosix, R"({"user":"1000"})", true},
      {kPosix, R"({"user":" 1000 "})", true},
      {kPosix, R"({"user":"Alice"})", false},
      {kPosix, R"({"user":"100"})", false},
      {kPosix, R"({"user":"HOST\\alice"})", false},
      {kPosix, R"({"process":"curl","user":"1000"})", true},
      {kPosix, R"({"process":"curl","user":"0"})", false},
      // Windows: case ignored, "/" for a backslash, ".exe" optional in a file name.
      {kWindows, R"({"process":"curl"})", true},
      {kWindows, R"({"process":"CURL.EXE"})", true},
      {kWindows, R"({"process":"curl.ex"})", false},
      {kWindows, R"({"process":"url.exe"})", false},
      {kWindows, R"({"process":"c:/program files/curl/CURL.exe"})", true},
      {kWindows, R"({"process":"C:\\Program Files\\Curl\\curl.exe"})", true},
      {kWindows, R"({"process":"Program Files\\Curl\\curl.exe"})", false},
      {kWindows, R"({"process":"C:\\Program Files\\Curl"})", false},
      {kWindows, R"({"user":"alice"})", true},
      {kWindows, R"({"user":"host\\ALICE"})", true},
      {kWindows, R"({"user":"s-1-5-21-7-8-9-1001"})", true},
      {kWindows, R"({"user":"OTHER\\alice"})", false},
      {kWindows, R"({"user":"HOST"})", false},
      {kWindows, R"({"user":"S-1-5-21-7-8-9-100"})", false},
      {kWindows, R"({"user":"1001"})", false},
  };
  // Each case is checked three ways: ruleMatches, a blocking snapshot whose verdict must be block
  // exactly when the rule matches, and both again with the owner unknown.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.naming == kPosix ? "posix " : "windows ") + c.rule);
    const Event event = ownedQuery(c.naming);
    EXPECT_EQ(ruleMatches(rule(c.rule), event, c.naming), c.match);
    // The action makes a match visible as block against the allow default; mode and run mode are
    // both block, so no dry run gets in the way.
    RuleObject blocking = rule(c.rule);
    (*blocking)["action"] = "block";
    Event judgedEvent = event;
    PolicySnapshot(Policy{"block", "allow", {blocking}}, c.naming).judge(judgedEvent, "block");
    EXPECT_EQ(judgedEvent.Action, c.match ? "block" : "allow");
    // An event without an owner matches no rule that constrains one.
    Event unowned = event;
    unowned.Pid = 0;
    EXPECT_FALSE(ruleMatches(rule(c.rule), unowned, c.naming));
    PolicySnapshot(Policy{"block", "allow", {blocking}}, c.naming).judge(unowned, "block");
    EXPECT_EQ(unowned.Action, "allow");
  }
  // Blank, "*" and values that are no text constrain nothing, owner or not.
  for (const char* r : {R"({"process":"*","user":" ","action":"block"})",
                        R"({"process":5,"user":["alice"],"action":"block"})"}) {
    // These rules constrain nothing, so they block under both namings whether or not the pid is
    // known.
    for (const OwnerNaming naming : {kPosix, kWindows}) {
      for (const uint32_t pid : {0u, 4242u}) {
        Event e = ownedQuery(naming);
        e.Pid = pid;
        EXPECT_TRUE(ruleMatches(rule(r), e, naming)) << r;
        PolicySnapshot(Policy{"block", "allow", {rule(r)}}, naming).judge(e, "block");
        EXPECT_EQ(e.Action, "block") << r;
      }
    }
  }
  // On Windows a program's file without ".exe" is matched by a name with it.
  Event bare = ownedQuery(kWindows);
  // The file has no extension, yet a rule name with .exe matches it, just as a bare name matched a
  // file ending in .exe above.
  bare.Process = "C:\\Tools\\curl";
  EXPECT_TRUE(ruleMatches(rule(R"({"process":"Curl.exe"})"), bare, kWindows));
}

// A rule on a program and a name blocks that program's query only, answered
// as a rule on the name alone is.
TEST(PolicySnapshot, ProgramAndNameRule) {
  // One rule on both an owner and a name blocks only the queries of that owner, and answers
  // NXDOMAIN as a rule on the name alone would.
  const Policy policy{
      "block", "allow", {rule(R"({"process":"curl","dns_name":"example.org","action":"block"})")}};
  const PolicySnapshot snapshot(policy, OwnerNaming::kPosix);
  // A name alone gives only kFieldQuestion (see the BlockFields test), so here the process key
  // accounts for kFieldTransport.
  EXPECT_EQ(snapshot.blockFields(), kFieldTransport | kFieldQuestion);
  Event curl = ownedQuery(OwnerNaming::kPosix);
  EXPECT_EQ(snapshot.judge(curl, "block"), DnsAnswer::kNxdomain);
  EXPECT_EQ(curl.Action, "block");
  Event wget = ownedQuery(OwnerNaming::kPosix);
  wget.Process = "/usr/bin/wget";
  snapshot.judge(wget, "block");
  EXPECT_EQ(wget.Action, "allow");
  Event unowned = dnsEvent();
  unowned.Process = "/usr/bin/curl";  // no pid: the owner is not known
  snapshot.judge(unowned, "block");
  EXPECT_EQ(unowned.Action, "allow");
  // Stored and echoed as sent.
  const PolicyReadResult read =
      readPolicy(R"({"mode":"block","rules":[{"process":" Curl ","user":1000,"action":"block"}]})");
  ASSERT_TRUE(read.policy) << read.error;
  EXPECT_EQ(
      read.policy->json(),
      R"({"mode":"block","default_action":"allow","rules":[{"action":"block","process":" Curl ","user":1000}]})");
}

// Each policy is judged both by a snapshot and through State, whose processEventInPlace must pass
// out the same answer.
TEST(PolicySnapshot, DnsAnswerOfTheDecidingRule) {
  struct Case {
    std::vector<const char*> rules;
    DnsAnswer answer;
  };
  // Without dns_answer, a rule on the question answers NXDOMAIN and a rule on transport only
  // answers drop; an unknown word or a non-string answer falls back the same way.
  const Case cases[] = {
      {{}, DnsAnswer::kDrop},
      {{R"({"dns_name":"example.org","action":"block"})"}, DnsAnswer::kNxdomain},
      {{R"({"dns_type":"AAAA"})"}, DnsAnswer::kNxdomain},
      {{R"({"dst_port":53,"action":"block"})"}, DnsAnswer::kDrop},
      {{R"({"dns_name":"*","action":"block"})"}, DnsAnswer::kDrop},
      {{R"({"dns_name":"example.org","dns_answer":" NULL "})"}, DnsAnswer::kNull},
      {{R"({"dns_name":"example.org","dns_answer":"Refused"})"}, DnsAnswer::kRefused},
      {{R"({"dns_name":"example.org","dns_answer":"drop"})"}, DnsAnswer::kDrop},
      {{R"({"dns_name":"example.org","dns_answer":"servfail"})"}, DnsAnswer::kNxdomain},
      {{R"({"dns_name":"example.org","dns_answer":3})"}, DnsAnswer::kNxdomain},
      {{R"({"dst_port":53,"dns_answer":"nxdomain"})"}, DnsAnswer::kNxdomain},
      {{R"({"dns_answer":"refused"})"}, DnsAnswer::kRefused},
      // The first matching rule's, not a later one's; none when nothing matches.
      {{R"({"dns_name":"other.org","dns_answer":"null"})", R"({"dns_type":"AAAA","dns_answer":"refused"})",
        R"({"dns_answer":"null"})"},
       DnsAnswer::kRefused},
      {{R"({"dns_name":"other.org","dns_answer":"null"})"}, DnsAnswer::kDrop},
  };
  for (const Case& c : cases) {
    Policy policy{"block", "block", {}};
    for (const char* r : c.rules) policy.Rules.push_back(rule(r));
    SCOPED_TRACE(c.rules.empty() ? "no rules" : c.rules.front());
    Event e = dnsEvent();
    EXPECT_EQ(PolicySnapshot(policy).judge(e, "block"), c.answer);
    // A fresh State in block run mode for each case, so no earlier policy carries over.
    State state("block", "127.0.0.1:24873", StartTime::now(), {"10.0.0.5"}, nullptr);
    state.setPolicy(policy);
    DnsAnswer passed = DnsAnswer::kDrop;
    e = dnsEvent();
    state.processEventInPlace(e, &passed);
    EXPECT_EQ(passed, c.answer);
  }
}

// What a policy's enforced blocking looks at, which decides whether a
// packet read short may pass in block mode.
TEST(PolicySnapshot, BlockFields) {
  // kT means enforcement looks at transport fields and kQ at the question. A rule with no
  // constraints, or a block default, can decide any packet and so needs both.
  constexpr uint8_t kT = kFieldTransport, kQ = kFieldQuestion, kAll = kFieldTransport | kFieldQuestion;
  struct Case {
    const char* mode;
    const char* defaultAction;
    std::vector<const char*> rules;
    uint8_t fields;
  };
  // Only rules that can block in force count. A rule on dns_type plus src needs both fields, and
  // an empty mode with a Block default still counts as blocking. Behind a block default, a
  // non-blocking rule still leaves kAll.
  const Case cases[] = {
      {"block", "allow", {}, 0},
      {"block", "block", {}, kAll},
      {"", "Block", {}, kAll},
      {"block", "allow", {R"({"dns_name":"ads.example.org","action":"block"})"}, kQ},
      {"block", "allow", {R"({"dns_type":"ANY","src":"192.0.2.1","action":"block"})"}, kAll},
      {"block", "allow", {R"({"dst":"192.0.2.1","action":"block"})"}, kT},
      {"block", "allow", {R"({"protocol":"udp","dst_port":53,"action":"BLOCK"})"}, kT},
      {"block", "allow", {R"({"action":"block"})"}, kAll},
      // Rules that do not block, or are disabled, look at nothing.
      {"block", "allow", {R"({"dns_name":"ads.example.org","action":"log"})", R"({"dst":"192.0.2.1"})"}, 0},
      {"block", "allow", {R"({"dns_name":"ads.example.org","action":"block","enabled":false})"}, 0},
      // A rule without an action takes the default's.
      {"block",
       "block",
       {R"({"dns_name":"ok.example.org","action":"allow"})", R"({"dst":"192.0.2.1"})"},
       kAll},
      // A policy that does not block enforces nothing.
      {"monitor", "block", {R"({"dns_name":"ads.example.org","action":"block"})"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.defaultAction + " " +
                 (c.rules.empty() ? "" : c.rules.front()));
    Policy policy{c.mode, c.defaultAction, {}};
    for (const char* r : c.rules) policy.Rules.push_back(rule(r));
    EXPECT_EQ(PolicySnapshot(policy).blockFields(), c.fields);
  }
}

// Goes through State::applyPolicy with no rules, so only the default, the run mode and the policy
// mode decide, and the label stays empty.
TEST(PolicySnapshot, VerdictByRunModeAndPolicyMode) {
  struct Case {
    const char* runMode;
    const char* policyMode;
    const char* defaultAction;
    const char* verdict;
  };
  // A block stays block only when both modes fold to block; any other pairing makes it
  // block-dry-run. The default is folded but not trimmed, and unknown words become allow.
  const Case cases[] = {
      {"block", "block", "block", "block"},
      {"block", "BLOCK", "BLOCK", "block"},
      {"BLOCK", "Block", "Block", "block"},
      {"block", "", "block", "block"},  // empty policy mode: the run mode stands in
      {"monitor", "", "block", "block-dry-run"},
      {"monitor", "BLOCK", "BLOCK", "block-dry-run"},
      {"block", "monitor", "block", "block-dry-run"},
      {"synthetic", "block", "block", "block-dry-run"},
      {"block", "block", "BLOC\u212A", "block"},  // Kelvin sign lower-cases to k
      {"block", "block", " block", "allow"},      // the default is not trimmed
      {"block", "block", "drop", "allow"},
      {"block", "block", "block-dry-run", "allow"},
      {"block", "block", "LOG", "log"},
      {"block", "block", "Allow", "allow"},
      {"block", "block", "", "allow"},
  };
  for (const Case& c : cases) {
    State state(c.runMode, "127.0.0.1:24873", StartTime::now(), {"10.0.0.5"}, nullptr);
    state.setPolicy(Policy{c.policyMode, c.defaultAction, {}});
    const Event e = state.applyPolicy(icmpEvent());
    EXPECT_EQ(e.Action, c.verdict)
        << c.runMode << " / " << c.policyMode << " / " << c.defaultAction;
    EXPECT_EQ(e.Rule, "");
  }
}

TEST(PolicySnapshot, FirstMatchingRuleDecides) {
  struct Case {
    std::vector<const char*> rules;
    const char* defaultAction;
    const char* action;
    const char* label;
  };
  const Case cases[] = {
      // No rules: the default decides and the label stays as it came in.
      {{}, "allow", "allow", "kept"},
      {{R"({"protocol":"ICMP","action":" LoG "})"}, "allow", "log", "rule-1"},
      {{R"({"protocol":"tcp","action":"log"})", R"({"action":"block","name":"second"})"},
       "allow", "block", "second"},
      // Two matching rules: only the first counts.
      {{R"({"action":"log","name":"first"})", R"({"action":"block","name":"second"})"},
       "allow", "log", "first"},
      // A matching rule without an action (or a blank or non-string one) keeps the default.
      {{R"({"name":"n"})"}, "LOG", "log", "n"},
      {{R"({"action":"  ","name":""})"}, "log", "log", "rule-1"},
      {{R"({"action":7,"name":7})"}, "log", "log", "rule-1"},
      {{R"({"action":"block-dry-run"})"}, "log", "allow", "rule-1"},
      {{R"({"action":"drop"})"}, "block", "allow", "rule-1"},
      // Names are not trimmed.
      {{R"({"name":" padded "})"}, "allow", "allow", " padded "},
      // Disabled rules count for the numbering of later rules.
      {{R"({"enabled":false,"action":"log"})", "null"}, "allow", "allow", "rule-2"},
  };
  // Policy mode and run mode are both block, so actions show as given rather than as dry runs.
  for (const Case& c : cases) {
    Policy policy{"block", c.defaultAction, {}};
    for (const char* r : c.rules) policy.Rules.push_back(rule(r));
    Event e = icmpEvent();
    // Every event arrives labelled kept, which shows whether a rule set the label.
    e.Rule = "kept";
    e = judged(policy, "block", e);
    EXPECT_EQ(e.Action, c.action) << c.rules.size();
    EXPECT_EQ(e.Rule, c.label) << c.rules.size();
  }
}

// Nine udp rules miss the tcp event. The tenth, on port 853 given as text, matches and gets the
// two-digit label rule-10, and the catch-all after it is never reached.
TEST(PolicySnapshot, TenthRuleGetsItsNumber) {
  Policy policy{"monitor", "allow", {}};
  for (int i = 0; i < 9; ++i) {
    policy.Rules.push_back(rule(R"({"protocol":"udp","action":"block"})"));
  }
  policy.Rules.push_back(rule(R"({"dst_port":"853","action":"Log"})"));
  policy.Rules.push_back(rule(R"({"action":"block"})"));
  const Event e = judged(policy, "monitor", tcpEvent());
  EXPECT_EQ(e.Action, "log");
  EXPECT_EQ(e.Rule, "rule-10");
}

// Event equality covers every field, so the timestamp and everything else besides Action and Rule
// must come back untouched.
TEST(PolicySnapshot, OnlyActionAndRuleChange) {
  Policy policy{"block", "allow", {rule(R"({"dst":"8.8.8.8","action":"block"})")}};
  Event in = tcpEvent();
  in.TS = 1.5;
  const Event out = judged(policy, "block", in);
  Event expected = in;
  expected.Action = "block";
  expected.Rule = "rule-1";
  EXPECT_EQ(out, expected);
}

// Deterministic pseudo-random rules and events, judged by the prepared
// evaluation and by the word-for-word reading; both must agree exactly.
std::string toUpperAscii(std::string s) {
  // Upper-cases ASCII letters only and leaves bytes of multibyte UTF-8 such as ü alone, so
  // generated names stay valid UTF-8.
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Holds one seeded 64-bit Mersenne Twister, and every random choice goes through below(), so a
// fixed seed gives the same policies and events as long as the order and number of draws stay the
// same. Adding or moving a draw in any method shifts every case after it.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // n must be at least 1; the remainder of a 64-bit draw picks roughly evenly among n outcomes.
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
  template <typename T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

  // Half the draws are strings from the list below; the rest are null, a boolean, a small double
  // or a one-element array, none of which constrain a text key.
  boost::json::value textValue() {
    static const std::vector<std::string> texts = {
        "", " ", "*", " * ", "**", "icmp", "ICMP", " Icmp\u00A0", "tcp", "udp", "TCP ",
        "10.0.0.5", "8.8.8.8", " 8.8.8.8", "FE80::1", "fe80::1", "outbound", "INBOUND",
        "\u212A", "k", "K", "\u017F", "s", "\u0130", "i", "\xFF", "\u3000", "\u200B", "a\nb"};
    switch (below(8)) {
      case 0: return nullptr;
      case 1: return below(2) == 0;
      case 2: return static_cast<double>(below(10));
      case 3: return boost::json::array{pick(texts)};
      default: return boost::json::string(pick(texts));
    }
  }

  // Mixes readable numbers with awkward ones: the largest uint64, doubles beyond int64, fractions,
  // and texts that test fmtSscanf's white space, signs, line feeds and overflow.
  boost::json::value numberValue() {
    static const std::vector<std::string> texts = {
        "", " ", "*", " * ", "0", "8", " 8 ", "+8", "-0", "8abc", "0x35", "53", "853",
        "\n8", "\r8", "\r\n8", "\u00A08", "\u200B8", "echo", "99999999999999999999",
        "-9223372036854775808", "\xFF"};
    static const std::vector<double> doubles = {0.0, 8.0, 8.9, -0.5, 53.0, 853.0, 0.99,
                                                1e300, -1e300, 9.3e18, -9.3e18};
    switch (below(8)) {
      case 0: return nullptr;
      case 1: return true;
      case 2: return boost::json::value(static_cast<int64_t>(below(3)) * 8);
      case 3: return boost::json::value(uint64_t{18446744073709551615ULL});
      case 4:
      case 5: return pick(doubles);
      default: return boost::json::string(pick(texts));
    }
  }

  // Names that differ by a label boundary, by case, by an escape, by
  // Unicode against its ASCII form; wildcards, the root, and values that
  // are no name.
  boost::json::value dnsNameValue() {
    static const std::vector<std::string> names = {
        "example.org", "Example.ORG.", " example.org\u00A0", "*.example.org", "*.EXAMPLE.org.", "ads.example.org",
        "badexample.org", "s.example.org", "org", ".", "*.", "*", " * ", "", " ", "a\\.b.example.org",
        "b.example.org", "exa\\109ple.org", "bücher.example", "*.BÜCHER.example", "xn--bcher-kva.example",
        "example.org..", "a..b", "\xff.example", "_dmarc.example.org", "*.*"};
    // One draw in ten is null and one the number 5, neither of which names anything; the rest are
    // name texts.
    switch (below(10)) {
      case 0: return nullptr;
      case 1: return 5;
      default: return boost::json::string(pick(names));
    }
  }
  // Lists that exist, by another spelling, missing, and values that name none.
  boost::json::value dnsListValue() {
    // "wide" appears twice, which doubles the chance it is drawn.
    static const std::vector<boost::json::value> lists = {
        "ads", " ads ", "Ads", "trackers", "trackers\u00A0", "missing", "*",
        " * ", "",      " ",   5,          nullptr,          "wide",    "wide"};
    return pick(lists);
  }
  boost::json::value dnsTypeValue() {
    static const std::vector<std::string> types = {"A", " aaaa ", "TYPE1", "type28", "*", "", "bogus", "HTTPS", "ANY"};
    // One in eight is the number 1, which names no type.
    return below(8) == 0 ? boost::json::value(1) : boost::json::value(pick(types));
  }

  // Programs and users as either platform names them, by case, with and
  // without ".exe", with either separator, and texts that fold alike.
  boost::json::value processValue() {
    static const std::vector<std::string> texts = {"curl",
                                                   "CURL",
                                                   "curl.exe",
                                                   "Curl.EXE",
                                                   "/usr/bin/curl",
                                                   "/usr/bin/kurl",
                                                   "C:\\Tools\\curl.exe",
                                                   "c:/tools/CURL",
                                                   "bin/curl",
                                                   "*",
                                                   "",
                                                   " ",
                                                   " curl\u00a0",
                                                   "\u212Aurl",
                                                   "kurl",
                                                   "svchost",
                                                   "C:\\Windows\\System32\\svchost.exe",
                                                   "\u017Fvchost.exe",
                                                   ".exe",
                                                   "/"};
    // One in ten is null and one the number 5; neither constrains the owner.
    switch (below(10)) {
      case 0:
        return nullptr;
      case 1:
        return 5;
      default:
        return boost::json::string(pick(texts));
    }
  }
  boost::json::value userValue() {
    static const std::vector<std::string> texts = {
        "alice",       "Alice",    "1000",        " 0 ",         "HOST\\alice",
        "host\\ALICE", "S-1-5-18", "s-1-5-18",    "SYSTEM",      "NT AUTHORITY\\SYSTEM",
        "*",           "",         "\u017Fystem", "\u212Aelvin", "kelvin",
        "S-"};
    switch (below(10)) {
      // Again null or a bare number in one draw of ten each; the number 1000 is not text, so it
      // does not match a user id of 1000.
      case 0:
        return nullptr;
      case 1:
        return 1000;
      default:
        return boost::json::string(pick(texts));
    }
  }

  // About one rule in twenty is absent and matches everything. Otherwise each key is added on its
  // own draw, so rules range from empty to heavily constrained.
  RuleObject makeRule() {
    if (below(20) == 0) return std::nullopt;
    boost::json::object r;
    static const std::vector<std::string> textKeys = {"src", "dst", "direction", "protocol"};
    static const std::vector<std::string> numberKeys = {"icmp_type", "icmp_code", "src_port",
                                                        "dst_port"};
    for (const std::string& k : textKeys) {
      if (below(4) == 0) r[k] = textValue();
    }
    for (const std::string& k : numberKeys) {
      if (below(5) == 0) r[k] = numberValue();
    }
    if (below(4) == 0) r["dns_name"] = dnsNameValue();
    if (below(6) == 0) r["dns_type"] = dnsTypeValue();
    if (below(4) == 0) r["dns_list"] = dnsListValue();
    if (below(5) == 0) r["process"] = processValue();
    if (below(6) == 0) r["user"] = userValue();
    if (below(6) == 0) {
      static const std::vector<boost::json::value> answers = {"nxdomain", " NULL ", "refused", "drop", "servfail", 3};
      r["dns_answer"] = pick(answers);
    }
    if (below(4) == 0) r[below(2) ? "Protocol" : "DST"] = "nothing";  // not read: keys are exact
    if (below(3) == 0) {
      static const std::vector<boost::json::value> enabled = {false, true, "false", 0, nullptr};
      r["enabled"] = pick(enabled);
    }
    if (below(2) == 0) {
      static const std::vector<std::string> actions = {
          "block", "BLOCK", " Block ", "BLOC\u212A", "log", "LOG\u3000", "allow", "drop", "",
          "  ", "block-dry-run"};
      // One action in eight is the number 1, which leaves the default in force.
      r["action"] = below(8) == 0 ? boost::json::value(1) : boost::json::value(pick(actions));
    }
    if (below(3) == 0) {
      static const std::vector<boost::json::value> names = {"", " ", "dns", "Ping", 5, nullptr};
      r["name"] = pick(names);
    }
    return r;
  }

  // A rule of a large policy: mostly one of many distinct values per
  // constraint, so that the rule that decides lies anywhere in the list.
  RuleObject makeSpecificRule() {
    // A tenth of the rules come from makeRule, pinned to source ports 2000 to 2099, which
    // makeEvent never produces, so they seldom decide. An absent draw becomes a disabled rule,
    // since an absent rule would match every event.
    if (below(10) == 0) {
      // The awkward values among them, kept from matching most events.
      RuleObject r = makeRule();
      if (r) (*r)["src_port"] = 2000 + below(100);
      return r ? r : boost::json::object{{"enabled", false}};
    }
    boost::json::object r;
    // A third of the rules are name or list rules over names w0 to w299, with an optional extra
    // label, a Unicode suffix, a wildcard, or upper case with padding and a final dot.
    if (below(3) == 0) {
      // A name rule, with or without other constraints, as block lists and
      // users write them.
      std::string name = "w" + std::to_string(below(300)) + (below(2) ? ".d" + std::to_string(below(30)) : "");
      name += below(8) == 0 ? ".bücher.example" : ".example";
      if (below(4) == 0) name = "*." + name;
      if (below(8) == 0) name = " " + toUpperAscii(name) + ".";
      r["dns_name"] = name;
      if (below(4) == 0) r["dns_type"] = pick(std::vector<std::string>{"A", "aaaa", "TYPE65", "MX"});
      if (below(5) == 0) {
        // A list rule, with the name or instead of it.
        r["dns_list"] = pick(std::vector<std::string>{"far", "near", " far", "none"});
        // Half of the list rules drop the name, leaving the list as the only question constraint.
        if (below(2) == 0) r.erase("dns_name");
      }
      if (below(4) == 0) r["dst_port"] = below(2) ? 53 : 853;
      if (below(6) == 0) r["protocol"] = pick(protocols());
      if (below(10) == 0) r["enabled"] = below(2) == 0;
      if (below(5) == 0) r["process"] = "p" + std::to_string(below(20));
      if (below(2)) r["action"] = pick(std::vector<std::string>{"block", "LOG", "allow"});
      if (below(3) == 0) r["dns_answer"] = pick(std::vector<std::string>{"null", "refused", "drop", "x"});
      if (below(3) == 0) r["name"] = "n" + std::to_string(below(1000));
      return r;
    }
    // Which of the eight constraints it uses: any combination with a port,
    // so that few rules match any one event.
    const size_t mask = below(256) | (below(2) ? 64 : 128);
    if (mask & 1) r["src"] = address();
    // A quarter of destinations carry a leading space and a trailing no-break space, which
    // matching trims.
    if (mask & 2) r["dst"] = below(4) ? address() : " " + address() + "\u00A0";
    if (mask & 4) r["direction"] = pick(directions());
    if (mask & 8) r["protocol"] = pick(protocols());
    if (mask & 16) r["icmp_type"] = static_cast<int64_t>(below(20));
    // icmp_code is either a double such as 2.9, which truncates to 2, or the same digit as text.
    if (mask & 32) r["icmp_code"] = below(2) ? boost::json::value(static_cast<double>(below(4)) + 0.9)
                                             : boost::json::value(std::to_string(below(4)));
    if (mask & 64) r["src_port"] = static_cast<int64_t>(below(2000));
    if (mask & 128) r["dst_port"] = below(2) ? boost::json::value(static_cast<int64_t>(below(2000)))
                                             : boost::json::value(" " + std::to_string(below(2000)));
    if (below(6) == 0) r["user"] = below(2) ? "u" + std::to_string(below(20)) : std::to_string(below(20));
    if (below(10) == 0) r["enabled"] = below(2) == 0;
    if (below(2)) r["action"] = pick(std::vector<std::string>{"block", "LOG", "allow", "drop"});
    if (below(3) == 0) r["name"] = "n" + std::to_string(below(1000));
    return r;
  }

  // An event that the given rule's constraints match (where they can be met),
  // its other fields random.
  Event eventFor(const RuleObject& rule) {
    // Starts from a random event and overwrites each field the rule constrains so the event is
    // likely to match; constraints that cannot be met, such as an unreadable name, leave the field
    // random.
    Event e = makeEvent();
    if (!rule) return e;
    // Copies a string constraint trimmed, lower-cased one time in three to exercise folding; a
    // non-string value leaves the field random.
    const auto text = [&](const char* key, std::string& field) {
      const boost::json::value* v = rule->if_contains(key);
      if (!v || !v->is_string()) return;
      std::string t(trimSpace(v->get_string()));
      if (below(3) == 0) t = toLowerSimple(t);
      field = t;
    };
    text("src", e.Src);
    text("dst", e.Dst);
    text("direction", e.Direction);
    text("protocol", e.Protocol);
    // Sets the exact number numberRule reads, kMin for out-of-range values included.
    const auto number = [&](const char* key, int64_t& field) {
      const NumberConstraint c = numberRule(rule->if_contains(key));
      if (c.present) field = c.number;
    };
    number("icmp_type", e.Type);
    number("icmp_code", e.Code);
    number("src_port", e.SrcPort);
    number("dst_port", e.DstPort);
    const boost::json::value* name = rule->if_contains("dns_name");
    if (name && name->is_string()) {
      const DnsNameRule r = readDnsNameRule(trimSpace(name->get_string()));
      if (r.valid) {
        // Uses the rule's own name, or "." for the root. Half the time, and always when the rule's
        // below flag is set, a label such as x1 is put in front so the name lies under the rule's
        // name.
        e.DnsName = r.name.empty() ? "." : r.name;
        // Below the rule's name, and so a "*." rule's match.
        if (r.below || below(2)) e.DnsName = r.name.empty() ? "x" : "x" + std::to_string(below(3)) + "." + r.name;
      }
    }
    const boost::json::value* list = rule->if_contains("dns_list");
    // Only for list rules without a name key: picks a name from those the far and near lists
    // contain or cover.
    if (list && list->is_string() && !name) {
      static const std::vector<std::string> listed = {"w1.example", "x.w2.d1.example", "x.w3.example",
                                                      "w7.d7.example", "w3.example"};
      e.DnsName = pick(listed);
    }
    // An owner that the rule's program and user keys name.
    const boost::json::value* process = rule->if_contains("process");
    // Gives the owner a pid and puts a directory of either platform's style in front of a bare
    // file name, so the value matches as the last component.
    if (process && process->is_string()) {
      const std::string p(trimSpace(process->get_string()));
      e.Pid = 4242;
      e.Process = p.find_first_of("/\\") != std::string::npos
                      ? p
                      : pick(std::vector<std::string>{"/x/", "C:\\x\\"}) + p;
    }
    const boost::json::value* user = rule->if_contains("user");
    if (user && user->is_string()) {
      // Either the user name or the user id gets the value, since the user key may match either.
      e.Pid = 4242;
      (below(2) ? e.User : e.UserId) = trimSpace(user->get_string());
    }
    const boost::json::value* type = rule->if_contains("dns_type");
    if (type && type->is_string()) {
      // A readable type is written back as its mnemonic, or as TYPEn when there is none and one
      // time in four.
      if (const std::optional<uint16_t> t = dnsTypeNumber(trimSpace(type->get_string()))) {
        const std::string_view mnemonic = dnsTypeMnemonic(*t);
        e.DnsType = mnemonic.empty() || below(4) == 0 ? "TYPE" + std::to_string(*t) : std::string(mnemonic);
      }
    }
    return e;
  }

  // IPv4 and IPv6 addresses with upper-case hex, plus odd strings such as the Kelvin sign and "*"
  // that events can carry too.
  std::string address() {
    switch (below(4)) {
      case 0: return "10." + std::to_string(below(4)) + "." + std::to_string(below(256)) + ".1";
      case 1: return "2001:DB8::" + std::to_string(below(1000));
      case 2: return "198.51.100." + std::to_string(below(256));
      default:
        return pick(std::vector<std::string>{"8.8.8.8", "FE80::1", "\u212A", "k", "*", "2001:DB8::abcd",
                                             "FE80::1C2D:3EFF:FE4F:5A6B"});
    }
  }
  static const std::vector<std::string>& directions() {
    static const std::vector<std::string> v = {"inbound", "outbound", "local", "unknown", "OUTBOUND"};
    return v;
  }
  static const std::vector<std::string>& protocols() {
    static const std::vector<std::string> v = {"icmp", "tcp", "udp", "", "ICMP", "Udp"};
    return v;
  }

  Event makeEvent() {
    // Upper case past the first eight bytes too, and in the last of several.
    static const std::vector<std::string> addrs = {"10.0.0.5", "8.8.8.8", "fe80::1", "FE80::1", "*", "", "k",
                                                   "\u212A", "s", "2001:db8::ABCD", "2001:db8::abcd",
                                                   "fe80::1c2d:3eff:fe4f:5A6b", "fe80::1c2d:3eff:fe4f:5a6b"};
    static const std::vector<std::string> dirs = {"inbound", "outbound", "local", "unknown"};
    static const std::vector<std::string> protos = {"icmp", "tcp", "udp", "", "ICMP"};
    // The number fields include -1 and both int64 extremes; kMin is also what out-of-range rule
    // numbers read as, so those rules can match.
    static const std::vector<int64_t> numbers = {0, 8, 53, 853, -1, kMin, kMax};
    Event e;
    e.Src = pick(addrs);
    e.Dst = pick(addrs);
    e.Direction = pick(dirs);
    e.Protocol = pick(protos);
    e.Type = pick(numbers);
    e.Code = pick(numbers);
    e.SrcPort = pick(numbers);
    e.DstPort = pick(numbers);
    e.Provider = "windivert";
    e.Action = "allow";
    // A preset label shows whether judging changed it: any match overwrites it, and no match
    // leaves it.
    e.Rule = below(2) ? "" : "incoming";
    // Names as the packet parser writes them, and a few it never writes.
    static const std::vector<std::string> names = {
        "", "", "example.org", "ads.example.org", "a.b.example.org", "badexample.org", "s.example.org", "org",
        ".", "a\\.b.example.org", "b.example.org", "xn--bcher-kva.example", "www.xn--bcher-kva.example",
        "_dmarc.example.org", "\\042.example", "x.\\042", "EXAMPLE.org", "example.org.evil"};
    static const std::vector<std::string> types = {"A", "AAAA", "TYPE1", "HTTPS", "ANY", "TYPE65", "", "bogus"};
    e.DnsName = pick(names);
    e.DnsType = pick(types);
    static const std::vector<std::string> processes = {"/usr/bin/curl",
                                                       "/usr/bin/kurl",
                                                       "C:\\Tools\\curl.exe",
                                                       "C:\\TOOLS\\CURL",
                                                       "c:/tools/curl.EXE",
                                                       "C:\\Windows\\System32\\svchost.exe",
                                                       "C:\\Windows\\System32\\SVCHOST.EXE",
                                                       "",
                                                       "curl",
                                                       "/p3",
                                                       "C:\\x\\P3.exe",
                                                       "/usr/bin/\u212Aurl"};
    static const std::vector<std::string> users = {
        "alice", "Alice", "HOST\\alice", "NT AUTHORITY\\SYSTEM", "S-1-5-18", "1000", "", "\u212Aelvin", "u3"};
    static const std::vector<std::string> userIds = {"1000", "0", "S-1-5-18", "s-1-5-18", "", "3"};
    // One event in four has no known owner, so owner keys must not match it.
    e.Pid = below(4) == 0 ? 0 : 4242;
    e.Process = pick(processes);
    e.User = pick(users);
    e.UserId = pick(userIds);
    return e;
  }

 private:
  // The only state; each call to below() advances it.
  std::mt19937_64 rng_;
};

// The lists in force for the generated policies: overlapping, with names
// that the generated events carry, in both forms.
std::shared_ptr<const ListSet> generatedLists() {
  // Each list text is read by readNameList and all are gathered into one set. "Ads" differs from
  // "ads" only by case, and "empty" holds no names.
  std::vector<ListEntry> entries;
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"ads", "example.org\n*.b.example.org\nbadexample.org\nw1.example\n*.w2.d1.example\n"},
           {"trackers",
            "*.example.org\nxn--bcher-kva.example\n_dmarc.example.org\n*.w3.example\nw1.example\n"},
           {"Ads", "org\n"},
           {"wide", "example\nexample.org\n"},
           {"empty", ""},
           // Named by the rules of large policies, and far from the names of makeEvent.
           {"far", "w1.example\n*.w2.d1.example\nw7.d7.example\n"},
           {"near", "w1.example\n*.w3.example\n"}}) {
    ListReadCounts counts;
    entries.push_back({name, readNameList(text, counts), 0});
  }
  return makeListSet(std::move(entries));
}

// Modes and defaults include padded, upper-case and Kelvin-sign spellings, plus words the verdict
// does not know.
const std::vector<std::string> kModes = {"", "block", "BLOCK", " block", "monitor", "BLOC\u212A", "Synthetic"};
const std::vector<std::string> kDefaults = {"",     "allow",         "LOG",         " block", "Block",
                                            "drop", "block-dry-run", "BLOC\u212A"};

TEST(PolicySnapshot, AgreesWithReferenceOnGeneratedPolicies) {
  const std::vector<std::string>& modes = kModes;
  const std::vector<std::string>& defaults = kDefaults;
  Generator gen(20240611);
  const auto lists = generatedLists();
  int matchedByRule = 0, blocked = 0, matchedByName = 0, matchedByList = 0, matchedByOwner = 0;
  // 600 small policies alternate between the two namings, and each is judged on 100 events.
  for (int p = 0; p < 600; ++p) {
    // Each platform's way with programs and users, on both targets.
    const OwnerNaming naming = p % 2 ? OwnerNaming::kWindows : OwnerNaming::kPosix;
    Policy policy{gen.pick(modes), gen.pick(defaults), {}};
    // Zero to eleven rules, so policies without rules are covered too.
    const size_t ruleCount = gen.below(12);
    for (size_t i = 0; i < ruleCount; ++i) policy.Rules.push_back(gen.makeRule());
    // The run mode is drawn from the same spellings, so both modes are folded in every
    // combination.
    const std::string runMode = gen.pick(modes);
    const PolicySnapshot snapshot(policy, naming);
    for (int n = 0; n < 100; ++n) {
      const Event event = gen.makeEvent();
      DnsAnswer wantAnswer;
      const Event want = referenceApplyPolicy(policy, runMode, event, &wantAnswer, lists.get(), naming);
      Event got = event;
      // judge receives the run mode already lower-cased, while the reference lower-cases it
      // itself.
      const DnsAnswer answer = snapshot.judge(got, toLowerSimple(runMode), lists.get());
      ASSERT_EQ(got, want) << "policy " << p << " event " << n;
      ASSERT_EQ(answer, wantAnswer) << "policy " << p << " event " << n;
      // A rule matched when the label differs from the one makeEvent set; these counts feed the
      // floors below.
      if (!event.DnsName.empty() && want.Rule != event.Rule) ++matchedByName;
      if (want.Rule != event.Rule) ++matchedByRule;
      if (want.Action == "block") ++blocked;
      if (want.Rule != event.Rule && want.Rule.starts_with("rule-")) {
        // The number after "rule-" is one-based, hence the minus one when indexing the deciding
        // rule.
        const RuleObject& decider = policy.Rules[std::stoul(want.Rule.substr(5)) - 1];
        const auto names = [&decider](const char* key) {
          const boost::json::value* v = decider ? decider->if_contains(key) : nullptr;
          return v && v->is_string() && !trimSpace(v->get_string()).empty() && v->get_string() != "*";
        };
        if (names("process") || names("user")) ++matchedByOwner;
      }
      if (!want.List.empty()) ++matchedByList;
    }
  }
  // The generated cases reach the interesting outcomes.
  EXPECT_GT(matchedByRule, 2000);
  // Without these floors, a generator change that made most events miss every rule would let the
  // comparison pass with nothing tested.
  EXPECT_GT(blocked, 200);
  EXPECT_GT(matchedByName, 1000);
  EXPECT_GT(matchedByOwner, 300);
  EXPECT_GT(matchedByList, 400);
}

// Large policies of rules using every combination of constraints, with
// duplicates, disabled and absent rules among them, judged for events aimed
// at rules anywhere in the list, through a policy built from the record and
// one read from its JSON text.
TEST(PolicySnapshot, AgreesWithReferenceOnLargePolicies) {
  Generator gen(1357911);
  const auto lists = generatedLists();
  int deep = 0, matched = 0, matchedByName = 0, matchedByList = 0;
  // Three sizes; the largest gets fewer events to keep the run short.
  for (const size_t ruleCount : {3'000, 20'000, 100'000}) {
    Policy policy{gen.pick(kModes), gen.pick(kDefaults), {}};
    policy.Rules.reserve(ruleCount);
    for (size_t i = 0; i < ruleCount; ++i) {
      // Some rules repeat an earlier one, with its label and action or others.
      if (i > 0 && gen.below(20) == 0) {
        // Repeats an earlier rule, sometimes relabelled "copy", so duplicates sit both before and
        // after the rule that decides.
        RuleObject copy = policy.Rules[gen.below(i)];
        if (copy && gen.below(2)) (*copy)["name"] = "copy";
        policy.Rules.push_back(std::move(copy));
      } else {
        policy.Rules.push_back(gen.makeSpecificRule());
      }
    }
    // Near the end, rules that match everything: nothing after them counts.
    policy.Rules[ruleCount - ruleCount / 50] = std::nullopt;
    policy.Rules[ruleCount - ruleCount / 100] = boost::json::object{};
    // Completed as the reader completes it, so that both snapshots hold the same.
    completePolicy(policy);
    const std::string runMode = gen.pick(kModes);
    // One snapshot built from the record and one read from its JSON text must echo the same JSON
    // and judge every event the same.
    const PolicySnapshot fromRecord(policy);
    const PolicyReadResult read = readPolicy(toJson(policy));
    ASSERT_TRUE(read.policy) << read.error;
    EXPECT_EQ(fromRecord.json(), toJson(policy));
    const int events = ruleCount >= 100'000 ? 25 : 150;
    for (int n = 0; n < events; ++n) {
      // One event in five is random; the rest are aimed at a random rule, which decides unless an
      // earlier rule also matches.
      const Event event = n % 5 == 0 ? gen.makeEvent() : gen.eventFor(policy.Rules[gen.below(ruleCount)]);
      DnsAnswer wantAnswer;
      const Event want = referenceApplyPolicy(policy, runMode, event, &wantAnswer, lists.get());
      for (const PolicySnapshot* snapshot : {&fromRecord, read.policy.get()}) {
        Event got = event;
        const DnsAnswer answer = snapshot->judge(got, toLowerSimple(runMode), lists.get());
        // Comparing the JSON first gives a readable message before the exact comparison.
        ASSERT_EQ(toJson(got), toJson(want)) << ruleCount << " rules, event " << n;
        ASSERT_EQ(got, want);
        ASSERT_EQ(answer, wantAnswer);
      }
      if (want.Rule != event.Rule) ++matched;
      if (want.Rule != event.Rule && !event.DnsName.empty()) ++matchedByName;
      if (!want.List.empty()) ++matchedByList;
      if (want.Rule.starts_with("rule-") && want.Rule.size() > 8) ++deep;  // beyond the 999th rule
    }
  }
  // As above, the floors show that the events reach matching rules, rules deep in the list, names
  // and lists.
  EXPECT_GT(matched, 200);
  EXPECT_GT(deep, 50);
  EXPECT_GT(matchedByName, 50);
  EXPECT_GT(matchedByList, 10);
}

}  // namespace
}  // namespace quelvane
