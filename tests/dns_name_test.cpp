#include "guard/dns_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelvane {
namespace {

// How rule values read: the name in the events' form, or invalid. The
// Unicode rows are the table on which the platforms' IDNA converters must
// agree.
TEST(ReadDnsNameRule, Table) {
  struct Case {
    std::string value;
    bool valid;
    bool below = false;
    std::string name = "";
  };
  const std::string l63(63, 'a'), l61(61, 'b');
  const std::vector<Case> cases = {
      {"example.org", true, false, "example.org"},
      {"Example.ORG.", true, false, "example.org"},
      {"*.example.org", true, true, "example.org"},
      {"*.Example.org.", true, true, "example.org"},
      {"_dmarc.example.org", true, false, "_dmarc.example.org"},
      {".", true, false, ""},
      {"*.", true, true, ""},
      {"*.*.example", true, true, "\\042.example"},
      // Escapes as a zone file writes them, in the events' form.
      {"exa\\109ple.org", true, false, "example.org"},
      {"a\\.b.example", true, false, "a\\.b.example"},
      {"a\\046b.example", true, false, "a\\.b.example"},
      {"a\\ b.example", true, false, "a\\032b.example"},
      {"a b.example", true, false, "a\\032b.example"},
      {"a\\\\.example", true, false, "a\\092.example"},
      {"a\\.", true, false, "a\\."},
      // White space at either end is trimmed, save an escaped one at the end.
      {" a.example\t", true, false, "a.example"},
      {"a.example\\ ", true, false, "a.example\\032"},
      {"  *.a\\  \n", true, true, "a\\032"},
      {"a\\\\ ", true, false, "a\\092"},
      {"a\\256.example", false},
      {"a\\25", false},
      {"a\\", false},
      // Empty labels, lengths.
      {"example.org..", false},
      {"a..b", false},
      {".example", false},
      {"*..", true, true, ""},  // "*." and one final dot
      {l63 + ".org", true, false, l63 + ".org"},
      {l63 + "a.org", false},
      {l63 + "." + l63 + "." + l63 + "." + l61, true, false, l63 + "." + l63 + "." + l63 + "." + l61},
      {l63 + "." + l63 + "." + l63 + "." + l61 + "b", false},
      // Unicode, through IDNA.
      {"bücher.example", true, false, "xn--bcher-kva.example"},
      {"BÜCHER.Example.", true, false, "xn--bcher-kva.example"},
      {"*.bücher.example", true, true, "xn--bcher-kva.example"},
      {"münchen.de", true, false, "xn--mnchen-3ya.de"},
      {"例え.テスト", true, false, "xn--r8jz45g.xn--zckzah"},
      {"ads.правительство.рф", true, false, "ads.xn--80aealotwbjpid2k.xn--p1ai"},
      // IDNA maps the whole value: another script's full stop is a dot,
      // the final one or the one after "*" too.
      {"例え。テスト", true, false, "xn--r8jz45g.xn--zckzah"},
      {"例え.テスト。", true, false, "xn--r8jz45g.xn--zckzah"},
      {"例え.テスト．", true, false, "xn--r8jz45g.xn--zckzah"},
      {"例え.テスト｡", true, false, "xn--r8jz45g.xn--zckzah"},
      {"*。bücher.example", true, true, "xn--bcher-kva.example"},
      {"bücher.example。.", false},
      {"bücher.example.。", false},
      {"\xff.example", false},
      {"\xef\xbf\xbd.example", false},  // U+FFFD
      {"ü" + std::string(70, 'a') + ".example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const DnsNameRule r = readDnsNameRule(c.value);
    EXPECT_EQ(r.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(r.below, c.below);
    EXPECT_EQ(r.name, c.name);
  }
}

TEST(DnsNameMatches, LabelBoundaries) {
  struct Case {
    const char* rule;
    const char* event;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"example.org", "example.org", true},
      {"example.org", "ads.example.org", true},
      {"example.org", "a.b.example.org", true},
      {"example.org", "badexample.org", false},
      {"example.org", "org", false},
      {"example.org", "example.org.evil", false},
      {"*.example.org", "example.org", false},
      {"*.example.org", "ads.example.org", true},
      {"*.example.org", "a.b.example.org", true},
      // An escaped dot is no boundary, whatever the rule's name looks like.
      {"b.example", "a\\.b.example", false},
      {"a\\.b.example", "a\\.b.example", true},
      {"a\\.b.example", "x.a\\.b.example", true},
      {"b.example", "a\\092.b.example", true},
      {"example", "a\\046example", false},
      // The root.
      {".", "example.org", true},
      {".", ".", true},
      {"*.", ".", false},
      {"*.", "org", true},
      {"org", ".", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " / " + c.event);
    const DnsNameRule r = readDnsNameRule(c.rule);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(dnsNameMatches(r, c.event), c.matches);
  }
}

}  // namespace
}  // namespace quelvane
