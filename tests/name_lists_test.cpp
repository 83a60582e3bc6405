/*
 * Tests how name lists are read from many line formats, how a set of named lists matches queries,
 * and how State applies policy rules that name lists. The helpers build a ListSet by passing each
 * (name, text) pair through readNameList and then makeListSet. They collect a list's names through
 * forEachName and the names of the blocking lists through the listsBlocking callback. The tests
 * cover per-format counts, empty and binary input, matching on label boundaries and wildcards, and
 * a random comparison against a plain suffix check. They also cover swapping lists while events
 * are judged and a rule whose list appears only later.
 */
#include "guard/name_lists.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json/object.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "guard/state.hpp"

namespace quelvane {
namespace {

// Gathers names in whatever order forEachName yields them; callers that compare several names sort
// first.
std::vector<std::string> namesOf(const NameList& list) {
  std::vector<std::string> out;
  list.forEachName([&](std::string_view n) { out.emplace_back(n); });
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The counts from each read are thrown away. makeListSet puts the entries in order of their names,
// so indices seen by callbacks follow that order, not the order given here.
std::shared_ptr<const ListSet> setOf(const std::vector<std::pair<std::string, std::string>>& lists) {
  std::vector<ListEntry> entries;
  for (const auto& [name, text] : lists) {
    ListReadCounts counts;
    entries.push_back({name, readNameList(text, counts), 0});
  }
  return makeListSet(std::move(entries));
}

// Maps each index reported by listsBlocking to its list name; returning true lets the walk go on
// to further lists.
std::vector<std::string> blocking(const ListSet& set, std::string_view query) {
  std::vector<std::string> out;
  set.listsBlocking(query, [&](size_t i) {
    out.push_back(set.entries()[i].name);
    return true;
  });
  return out;
}

// One format's fixture with the sorted names it must yield and the counts it must report. The
// bytes count is not stored here: it is compared with the list's memoryBytes instead.
struct FormCase {
  std::string form;
  std::string text;
  std::vector<std::string> names;
  ListReadCounts counts;  // all but bytes
};

// Each form from a small fixture with a malformed line of its own, and all
// of them mixed line by line in one list.
TEST(NameLists, ReadsEachFormMixedLineByLine) {
  // Worked cases: in "plain", "Ads.Example." and "ads.example" become one name, and bücher comes
  // out in its xn-- form. In "wildcard", w.example covers *.w.example, *.a.w.example and
  // x.w.example, leaving only w.example and *.v.example, while *..example is invalid.
  const std::vector<FormCase> cases = {
      {"hosts",
       "# a hosts file\n0.0.0.0 ads.example # trackers\n127.0.0.1 localhost\n::1 ip6-localhost\n"
       "0.0.0.0 bad..example\n0.0.0.0 t1.example t2.example\n",
       {"ads.example", "t1.example", "t2.example"},
       {3, 0, 0, 1, 2, 0}},
      {"plain",
       "Ads.Example.\n\nads.example\r\nbücher.example\nbad_name!\ntwo words\n",
       {"ads.example", "xn--bcher-kva.example"},
       {2, 1, 0, 2, 0, 0}},
      {"wildcard",
       "*.w.example\nw.example\n*.a.w.example\nx.w.example\n*..example\n*.v.example\n",
       {"*.v.example", "w.example"},
       {2, 0, 3, 1, 0, 0}},
      {"adblock",
       "! Title: ads\n[Adblock Plus 2.0]\n||ads.example^\n||ads.example^$third-party\n@@||ok.example^\n"
       "||bad..example^\nexample.org##.banner\n",
       {"ads.example"},
       {1, 0, 0, 1, 4, 0}},
      {"dnsmasq",
       "address=/ads.example/0.0.0.0\naddress=/a.example/b.example/\nserver=/srv.example/\nlocal=/"
       "loc.example/\n"
       "address=/#/0.0.0.0\naddress=/bad..example/::\naddress=/noclose\n",
       {"a.example", "ads.example", "b.example", "loc.example", "srv.example"},
       {5, 0, 0, 2, 1, 0}},
      {"unbound",
       "server:\nlocal-zone: \"ads.example\" always_nxdomain\nlocal-zone: \"Ads2.Example.\" refuse\n"
       "local-zone: \"ok.example\" transparent\nlocal-data: \"x.example A 0.0.0.0\"\n"
       "local-zone: \"bad..example\" static\nlocal-zone: \"x.example\"\n",
       {"ads.example", "ads2.example"},
       {2, 0, 0, 2, 3, 0}},
      {"rpz",
       "$TTL 300\n@ SOA localhost. root.localhost. ( 1 3600\n  600 86400 300 )\n  NS localhost.\n; comment\n"
       "ads.example CNAME .\n*.rpzw.example CNAME .\nabs.example. 300 IN CNAME .\n$ORIGIN zone.example.\n"
       "rel CNAME . ; relative\n@ CNAME .\npass.example CNAME rpz-passthru.\nbad..example CNAME .\n",
       {"*.rpzw.example", "abs.example", "ads.example", "rel.zone.example"},
       {4, 0, 0, 2, 6, 0}},
  };
  // Only invalid and other are summed for the mixed list. Names and repeats change once forms
  // share lines: ads.example, for one, appears in six of the forms.
  std::string mixed;
  std::vector<std::string> mixedNames;
  ListReadCounts sum;
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.form);
    ListReadCounts counts;
    const auto list = readNameList(c.text, counts);
    EXPECT_EQ(sorted(namesOf(*list)), c.names);
    EXPECT_EQ(list->size(), c.names.size());
    EXPECT_EQ(counts.names, c.counts.names);
    EXPECT_EQ(counts.repeats, c.counts.repeats);
    EXPECT_EQ(counts.covered, c.counts.covered);
    EXPECT_EQ(counts.invalid, c.counts.invalid);
    EXPECT_EQ(counts.other, c.counts.other);
    // The byte count a read reports must be the memory its own list says it uses.
    EXPECT_EQ(counts.bytes, list->memoryBytes());
    mixed += c.text;
    mixedNames.insert(mixedNames.end(), c.names.begin(), c.names.end());
    sum.invalid += c.counts.invalid;
    sum.other += c.counts.other;
  }
  // Mixed: the RPZ lines come last, so its $ORIGIN changes nothing above.
  ListReadCounts counts;
  const auto list = readNameList(mixed, counts);
  // Expected mixed names are the union of every form's names with duplicates removed; no name from
  // one form covers a name from another.
  std::vector<std::string> want = mixedNames;
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  EXPECT_EQ(sorted(namesOf(*list)), want);
  EXPECT_EQ(counts.invalid, sum.invalid);
  EXPECT_EQ(counts.other, sum.other);
}

TEST(NameLists, ListWithoutNamesAndBinaryLines) {
  ListReadCounts counts;
  EXPECT_EQ(readNameList("", counts)->size(), 0u);
  EXPECT_EQ(counts.names, 0u);
  // The text opens with a byte order mark, which must not spoil the first name, "a.example". A NUL
  // inside the second line makes that line unusable.
  const std::string text = std::string(
                               "\xEF\xBB\xBF"
                               "a.example\nb") +
                           std::string(1, '\0') + ".example\n" + std::string(5000, 'x') + "\n";
  const auto list = readNameList(text, counts);
  EXPECT_EQ(namesOf(*list), std::vector<std::string>{"a.example"});
  EXPECT_EQ(counts.names, 1u);
  EXPECT_EQ(counts.other, 2u);  // the NUL line and the overlong one
}

// "*.name" blocks what lies strictly below the name; the other forms the
// name and all below it. Lists are reported in order of their names.
TEST(NameLists, BlocksTheNameAndBelowOrOnlyBelow) {
  // Entries come back sorted by list name, so "a-first" is index 0 and results naming several
  // lists are alphabetical.
  const auto set = setOf({{"wild", "*.w.example\n*.c.example\n"},
                          {"plain", "n.example\nc.example\n"},
                          {"a-first", "deep.x.n.example\n*.c.example\n"},
                          {"empty", "# nothing\n"}});
  ASSERT_EQ(set->entries().size(), 4u);
  EXPECT_EQ(set->entries()[0].name, "a-first");
  struct Case {
    std::string query;
    std::vector<std::string> lists;
  };
  // For c.example only "plain" blocks, because the two *.c.example lists block strictly below it.
  // For x.c.example all three lists block. xn.example fails because n.example must follow a dot.
  const std::vector<Case> cases = {
      {"w.example", {}},
      {"a.w.example", {"wild"}},
      {"b.a.w.example", {"wild"}},
      {"n.example", {"plain"}},
      {"a.n.example", {"plain"}},
      {"deep.x.n.example", {"a-first", "plain"}},
      {"x.deep.x.n.example", {"a-first", "plain"}},
      {"xn.example", {}},
      {"example", {}},
      {"c.example", {"plain"}},
      {"x.c.example", {"a-first", "plain", "wild"}},
      {"a\\.w.example", {}},
      {"x.a\\.w.example", {}},
      {"a\\.b.w.example", {"wild"}},  // an escaped dot is no label boundary, but w.example still a parent
      {".", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(blocking(*set, c.query), c.lists);
  }
  // Stops when asked to.
  size_t calls = 0;
  // The callback returns false on its second call, so of the three lists that block x.c.example
  // only two are reported.
  set->listsBlocking("x.c.example", [&](size_t) { return ++calls < 2; });
  EXPECT_EQ(calls, 2u);
}

// Random lists over a small alphabet, so that names repeat, cover each other
// and overlap across lists, against a reading of their lines word for word.
TEST(NameLists, AgreesWithTheLinesOnRandomLists) {
  // A fixed seed keeps every round reproducible. Seven labels and names of one to four labels make
  // repeats and covering common.
  std::mt19937_64 rng(42);
  const auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> labels = {"a", "b", "ab", "x-y", "_c", "com", "example"};
  const auto randomName = [&] {
    std::string n;
    for (size_t i = 0, k = 1 + below(4); i < k; ++i) n += (i ? "." : "") + labels[below(labels.size())];
    return n;
  };
  for (int round = 0; round < 5; ++round) {
    std::vector<std::pair<std::string, std::string>> texts;
    // Per list, the names written as plain or wildcard, kept as sets since repeats in the text do
    // not change what matches.
    std::vector<std::set<std::string>> plain(4), wild(4);
    for (size_t l = 0; l < 4; ++l) {
      std::string text;
      for (size_t i = 0, n = below(60); i < n; ++i) {
        const std::string name = randomName();
        if (below(3) == 0) {
          wild[l].insert(name);
          text += "*." + name + "\n";
        } else {
          plain[l].insert(name);
          // Plain names are written in hosts or dnsmasq form at random; both mean the name and
          // everything below it.
          text += below(2) ? "0.0.0.0 " + name + "\n" : "address=/" + name + "/\n";
        }
      }
      texts.push_back({"list" + std::to_string(l), text});
    }
    const auto set = setOf(texts);
    for (int q = 0; q < 400; ++q) {
      const std::string query = randomName();
      std::vector<std::string> want;
      for (size_t l = 0; l < 4; ++l) {
        bool hit = false;
        // Model of a match: a plain name matches itself or any name ending in "." plus it, and a
        // wildcard matches only the latter. Lists are checked in the order list0 to list3, which
        // is also their name order.
        for (const std::string& n : plain[l]) hit = hit || query == n || query.ends_with("." + n);
        for (const std::string& n : wild[l]) hit = hit || query.ends_with("." + n);
        if (hit) want.push_back("list" + std::to_string(l));
      }
      ASSERT_EQ(blocking(*set, query), want) << query;
    }
  }
}

// A policy whose two rules name two lists, while another thread swaps which
// list holds which names: every query of those names is judged against one
// whole set of lists, so one of the rules always decides it.
TEST(NameLists, ReplacedWhileQueriesAreJudged) {
  // Odd numbers go to "first" and even ones to "second". Set a maps one→first and set b maps
  // one→second, so every query name is in exactly one list under either set.
  std::string first, second;
  std::vector<std::string> queries;
  for (int i = 0; i < 2000; ++i) {
    const std::string n = "n" + std::to_string(i) + ".example";
    (i % 2 ? first : second) += n + "\n";
    queries.push_back(n);
  }
  State state("block", "127.0.0.1:0", StartTime::now(), {"10.0.0.1"}, nullptr);
  // The second rule names " two " with spaces, yet the assertions below expect its verdicts to
  // report list "two".
  state.setPolicy(
      Policy{"block",
             "allow",
             {boost::json::object{{"dns_list", "one"}, {"action", "block"}, {"name", "by-one"}},
              boost::json::object{{"dns_list", " two "}, {"action", "block"}, {"name", "by-two"}}}});
  const auto a = setOf({{"one", first}, {"two", second}});
  const auto b = setOf({{"one", second}, {"two", first}});
  state.setLists(a);
  std::atomic<bool> done{false};
  // Flips the sets 200 times. The loop below keeps judging until the flipping is done and every
  // query has been judged at least once.
  std::thread swapper([&] {
    for (int i = 0; i < 200; ++i) state.setLists(i % 2 ? a : b);
    done = true;
  });
  size_t judged = 0, byOne = 0;
  while (!done || judged < queries.size()) {
    Event e;
    e.Protocol = "udp";
    e.DstPort = 53;
    e.DnsName = queries[judged % queries.size()];
    const Event out = state.applyPolicy(e);
    ASSERT_EQ(out.Action, "block") << e.DnsName;
    // The list reported must be the one named by the deciding rule; a mix of the two sets could
    // pair a rule with the wrong list.
    ASSERT_EQ(out.Rule == "by-one" ? "one" : "two", out.List);
    byOne += out.Rule == "by-one";
    ++judged;
  }
  swapper.join();
  // Each rule must have decided some queries, which shows the swaps were seen by the judging
  // thread.
  EXPECT_GT(byOne, 0u);
  EXPECT_LT(byOne, judged);
}

// A rule naming a list that is not there matches nothing, and matches as
// soon as the list is put; the list's hits count the verdicts it decided.
TEST(NameLists, RuleOnAMissingListMatchesOnceItIsPut) {
  State state("block", "127.0.0.1:0", StartTime::now(), {"10.0.0.1"}, nullptr);
  // The rule has no name; the assertion below expects it to be reported as "rule-1".
  state.setPolicy(Policy{"block", "allow", {boost::json::object{{"dns_list", "ads"}, {"action", "block"}}}});
  Event e;
  e.Protocol = "udp";
  e.DstPort = 53;
  e.DnsName = "x.ads.example";
  // Preset to kDrop so the later check shows that processEventInPlace wrote kNxdomain.
  DnsAnswer answer = DnsAnswer::kDrop;
  Event judged = e;
  EXPECT_FALSE(state.processEventInPlace(judged));
  EXPECT_EQ(judged.List, "");
  state.setLists(setOf({{"other", "ads.example\n"}}));
  judged = e;
  EXPECT_FALSE(state.processEventInPlace(judged));
  // With the entries sorted, "ads" is index 0 and "other" index 1. Only "ads" gets the hit,
  // although "other" also holds the name, because only "ads" is named by the rule.
  state.setLists(setOf({{"other", "ads.example\n"}, {"ads", "ads.example\n"}}));
  judged = e;
  EXPECT_TRUE(state.processEventInPlace(judged, &answer));
  EXPECT_EQ(judged.List, "ads");
  EXPECT_EQ(judged.Rule, "rule-1");
  EXPECT_EQ(answer, DnsAnswer::kNxdomain);
  const auto lists = state.lists();
  EXPECT_EQ(lists->entries()[0].hits->load(), 1u);
  EXPECT_EQ(lists->entries()[1].hits->load(), 0u);
  // A query without a name is no list's.
  Event ping;
  // An ICMP event has no DnsName, so the list rule cannot match it.
  ping.Protocol = "icmp";
  EXPECT_FALSE(state.processEventInPlace(ping));
}

}  // namespace
}  // namespace quelvane
