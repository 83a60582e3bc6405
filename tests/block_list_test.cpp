#include "blocklist/block_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace quelvane::blocklist {
namespace {

using namespace std::string_literals;

struct LineCase {
  std::string line;
  std::vector<std::string> names;
  uint64_t local = 0;
  uint64_t invalid = 0;
  uint64_t adblock = 0;
};

TEST(BlockListTest, ReadsEachFormOfListLine) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::vector<LineCase> cases = {
      // hosts files: any address, several names, comments after them
      {"0.0.0.0 ads.example.com", {"ads.example.com"}},
      {"127.0.0.1\ta.example  b.example # trackers", {"a.example", "b.example"}},
      {":: ads.example", {"ads.example"}},
      {"127.0.0.1 localhost localhost.localdomain broadcasthost local", {}, 4},
      {"::1 ip6-localhost ip6-loopback localhost6.localdomain6", {}, 3},
      {"fe80::1%lo0 localhost", {}, 1},
      {"0.0.0.0 0.0.0.0 ads.example", {"ads.example"}, 1},
      {"0.0.0.0 ip6-x.example", {"ip6-x.example"}},  // only one-label ip6-* names are local
      {"0.0.0.0 bad..example ok.example", {"ok.example"}, 0, 1},
      // one name per line, normalised as the agent compares rule values
      {"Ads.Example.COM.", {"ads.example.com"}},
      {"  under_score.example-1\r", {"under_score.example-1"}},
      {"*.Example.org", {"*.example.org"}},
      {"example.org..", {}, 0, 1},  // only one final dot is dropped
      {"bücher.example", {}, 0, 1},
      {"xn--bcher-kva.example", {"xn--bcher-kva.example"}},
      {label63 + ".example", {label63 + ".example"}},
      {label63 + "a.example", {}, 0, 1},
      {name253, {name253}},
      {name253 + "b", {}, 0, 1},
      {".", {}, 0, 1},
      {"two words", {}, 0, 1},
      {"1.2.3.4", {}, 1},
      // adblock: only the plain form is a name
      {"||ads.example.com^", {"ads.example.com"}},
      {"||ads.example.com^$third-party", {}, 0, 0, 1},
      {"@@||good.example^", {}, 0, 0, 1},
      {"||*.example^", {}, 0, 0, 1},
      {"||^", {}, 0, 0, 1},
      {"example.org##.banner", {}, 0, 0, 1},
      {"/banner/*/ad.js", {}, 0, 0, 1},
      {"[Adblock Plus 2.0]", {}, 0, 0, 1},
      // comments and blank lines give nothing
      {"# 0.0.0.0 ads.example", {}},
      {"! Title: list", {}},
      {"   \t", {}},
      {"", {}},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    const LineReading r = readLine(c.line);
    EXPECT_EQ(r.names, c.names);
    EXPECT_EQ(r.counts.local, c.local);
    EXPECT_EQ(r.counts.invalid, c.invalid);
    EXPECT_EQ(r.counts.adblock, c.adblock);
  }
}

struct Rule {
  std::string name;
  std::string label;
  bool operator==(const Rule&) const = default;
};

std::vector<Rule> rulesOf(const BlockListMerger& m) {
  std::vector<Rule> out;
  m.forEachRule([&](std::string_view name, std::string_view label) {
    out.push_back({std::string(name), std::string(label)});
  });
  return out;
}

TEST(BlockListTest, MergesListsDroppingRepeatsAndCoveredNames) {
  BlockListMerger m;
  ASSERT_FALSE(m.addList("a.txt",
                         "0.0.0.0 ads.example.org tracker.example.net\n"
                         "badexample.org\n"
                         "example.org-cdn.net\n"
                         "ADS.example.org\n"  // a repeat within the list
                         "*.wild.example\n"
                         "x.wild.example\n"));
  ASSERT_FALSE(m.addList("b.txt",
                         "||example.org^\n"        // covers a.txt's ads.example.org
                         "tracker.example.net.\n"  // a repeat across lists
                         "wild.example\n"          // covers *.wild.example as well
                         "example.net\n"));
  m.merge();
  // In list order, each under the first list that gave it; names that differ
  // from a kept one by a label boundary are not below it.
  EXPECT_EQ(rulesOf(m), (std::vector<Rule>{{"badexample.org", "a.txt"},
                                           {"example.org-cdn.net", "a.txt"},
                                           {"example.org", "b.txt"},
                                           {"wild.example", "b.txt"},
                                           {"example.net", "b.txt"}}));
  const ListCounts& a = m.counts()[0];
  EXPECT_EQ(a.rules, 2u);
  EXPECT_EQ(a.repeats, 1u);
  EXPECT_EQ(a.covered, 4u);  // ads.example.org, tracker.example.net, *.wild.example, x.wild.example
  const ListCounts& b = m.counts()[1];
  EXPECT_EQ(b.rules, 3u);
  EXPECT_EQ(b.repeats, 1u);  // tracker.example.net, though a.txt's is covered
  EXPECT_EQ(b.covered, 0u);
  EXPECT_EQ(a.names() + b.names(), 11u);
}

// The merge against the rule it implements, on random names that share
// labels, label prefixes and label boundaries: a name is written once, at
// its first place, unless another name of the lists covers it.
TEST(BlockListTest, MergeMatchesCoverageByAnyOtherName) {
  const std::vector<std::string> labels = {"a", "b", "a-b", "ab", "a_", "0"};
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    BlockListMerger m;
    std::vector<std::pair<std::string, std::string>> input;  // name, list
    for (int list = 0; list < 3; ++list) {
      std::string text;
      const std::string label = "list" + std::to_string(list);
      for (int i = 0; i < 40; ++i) {
        std::string name = random() % 6 == 0 ? "*." : "";
        const int depth = 1 + static_cast<int>(random() % 3);
        for (int d = 0; d < depth; ++d) name += (d ? "." : "") + labels[random() % labels.size()];
        text += name + "\n";
        input.emplace_back(name, label);
      }
      ASSERT_FALSE(m.addList(label, text));
    }
    m.merge();

    const auto below = [](const std::string& n, const std::string& parent) {
      return n.size() > parent.size() && n.ends_with("." + parent);
    };
    const auto covers = [&](const std::string& c, const std::string& n) {
      const bool cw = c.starts_with("*."), nw = n.starts_with("*.");
      const std::string cb = cw ? c.substr(2) : c, nb = nw ? n.substr(2) : n;
      return below(nb, cb) || (!cw && nw && nb == cb);
    };
    std::vector<Rule> expected;
    std::set<std::string> seen;
    for (const auto& [name, list] : input) {
      if (!seen.insert(name).second) continue;
      const bool covered =
          std::any_of(input.begin(), input.end(), [&](const auto& o) { return covers(o.first, name); });
      if (!covered) expected.push_back({name, list});
    }
    ASSERT_EQ(rulesOf(m), expected) << "round " << round;
    uint64_t total = 0;
    for (const ListCounts& c : m.counts()) total += c.rules + c.repeats + c.covered;
    EXPECT_EQ(total, input.size());
  }
}

TEST(BlockListTest, RefusesBinaryDataAndOverlongLinesKeepingNothingOfTheList) {
  const std::string longest(kMaxLineBytes, 'a');
  struct Case {
    std::string contents;
    size_t line;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"a.example\r\nb.example\r\nc\0d.example\n"s, 3, "binary data"},
      {"\xFF\xFE"
       "a\0.\0"s,
       1, "binary data"},  // UTF-16 text
      {"a.example\n" + longest + "a\nb.example\n", 2, "line longer than 4096 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    BlockListMerger m;
    ASSERT_FALSE(m.addList("first", "kept.example\n"));
    const std::optional<ListError> e = m.addList("bad", c.contents);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->line, c.line);
    EXPECT_NE(e->message.find(c.message), std::string::npos) << e->message;
    m.merge();
    EXPECT_EQ(rulesOf(m), (std::vector<Rule>{{"kept.example", "first"}}));
    EXPECT_EQ(m.labels().size(), 1u);
  }
  // A line of exactly the limit, a byte order mark and a last line without
  // a line ending are fine.
  BlockListMerger m;
  ASSERT_FALSE(m.addList("ok",
                         "\xEF\xBB\xBF"
                         "a.example\r\n# " +
                             longest.substr(2) + "\r\nb.example"));
  m.merge();
  EXPECT_EQ(rulesOf(m), (std::vector<Rule>{{"a.example", "ok"}, {"b.example", "ok"}}));
}

}  // namespace
}  // namespace quelvane::blocklist
