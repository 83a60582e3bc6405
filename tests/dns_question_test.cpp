/*
 * Checks readDnsQuestion against a table of DNS messages built byte by byte, and the type texts of
 * dnsTypeText and dnsTypeNumber. message, wireName and question compose each message; cases()
 * pairs it with the name expected, or nullopt when the read must fail, and the type text. The
 * Table test checks each field read. The cut test replays every proper prefix of each readable
 * message. The last test round-trips all 65536 types.
 */
#include "capture/dns_question.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "guard/dns_name.hpp"

namespace quelvane {
namespace {

using Bytes = std::vector<uint8_t>;

// A DNS message: the 12-byte header (id 0xbeef, the given flags and
// question count, no other records), then `question` as given.
Bytes message(uint16_t flags, uint16_t qdcount, const Bytes& question) {
  // Only six of the twelve bytes are given; the rest are zero, so the answer, authority and
  // additional counts are zero. Flags and count go high byte first.
  const uint8_t header[12] = {0xbe, 0xef, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags),
                              static_cast<uint8_t>(qdcount >> 8), static_cast<uint8_t>(qdcount)};
  Bytes m(std::begin(header), std::end(header));
  for (const uint8_t b : question) m.push_back(b);
  return m;
}

// A name in wire form from its labels, ending with the root's zero byte.
Bytes wireName(const std::vector<std::string>& labels) {
  Bytes b;
  for (const std::string& l : labels) {
    // The length byte; 64 becomes 0x40, whose top bits mark a label type other than a plain one,
    // which the "64-byte label" case relies on.
    b.push_back(static_cast<uint8_t>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
  return b;
}

// `name` followed by QTYPE and QCLASS IN.
Bytes question(Bytes name, uint16_t type) {
  // QTYPE high byte first, then QCLASS 1 (IN), which the Table test expects in q.qclass.
  for (const uint8_t b : {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), uint8_t{0}, uint8_t{1}}) {
    name.push_back(b);
  }
  return name;
}

// RD is the low bit of header byte 2, the bit the Table test compares with recursionDesired.
constexpr uint16_t kQuery = 0x0100;  // RD set, everything else clear

struct Case {
  const char* what;
  Bytes message;
  std::optional<std::string> name;  // nullopt: nothing is read
  std::string type = "A";
};

std::vector<Case> cases() {
  // Wire length of l63, l63, l63, l61: four length bytes, 189 + 61 label bytes and the root byte
  // make 255; l62 in place of l61 makes 256.
  const std::string l63(63, 'a'), l64(64, 'a'), l61(61, 'b'), l62(62, 'b');
  // e63 is 63 '=' bytes; t63 is their expected text, each byte as a \061 escape.
  const std::string e63(63, '=');
  std::string t63;
  for (int i = 0; i < 63; ++i) t63 += "\\061";
  const Bytes exampleCom = wireName({"example", "com"});
  // cut loses the last byte of QCLASS; cutName keeps the header plus five bytes, the length 7 and
  // "exam".
  Bytes cut = message(kQuery, 1, question(exampleCom, 1));
  cut.pop_back();
  Bytes cutName = message(kQuery, 1, exampleCom);
  cutName.resize(12 + 5);
  // In "escapes" the ten bytes read as \. for the dot, \032 space, \092 backslash, \000, \255,
  // with '_' and '-' kept and Z lowercased. Flags 0x8180 set the response bit; 0x1000 shifted
  // right by 11 gives opcode 2.
  return {
      {"plain", message(kQuery, 1, question(exampleCom, 1)), "example.com"},
      {"upper case folded", message(kQuery, 1, question(wireName({"ExAmple", "COM"}), 28)), "example.com", "AAAA"},
      {"escapes", message(kQuery, 1, question(wireName({std::string("a.b \\\0\xff_-Z", 10), "x"}), 1)),
       "a\\.b\\032\\092\\000\\255_-z.x"},
      {"root", message(kQuery, 1, question({0}, 2)), ".", "NS"},
      {"63-byte label", message(kQuery, 1, question(wireName({l63, "org"}), 1)), l63 + ".org"},
      {"64-byte label", message(kQuery, 1, question(wireName({l64, "org"}), 1)), std::nullopt},
      {"255-byte name", message(kQuery, 1, question(wireName({l63, l63, l63, l61}), 1)),
       l63 + "." + l63 + "." + l63 + "." + l61},
      {"255-byte name, every byte escaped",
       message(kQuery, 1, question(wireName({e63, e63, e63, std::string(61, '\xff')}), 1)),
       t63 + "." + t63 + "." + t63 + "." + [] {
         // Text of the 61 0xff bytes in the last label, each a \255 escape.
         std::string t;
         for (int i = 0; i < 61; ++i) t += "\\255";
         return t;
       }()},
      {"256-byte name", message(kQuery, 1, question(wireName({l63, l63, l63, l62}), 1)), std::nullopt},
      {"pointer", message(kQuery, 1, question({0xc0, 0x0c}, 1)), std::nullopt},
      {"pointer after a label", message(kQuery, 1, question({3, 'w', 'w', 'w', 0xc0, 0x0c}, 1)), std::nullopt},
      {"extended label type", message(kQuery, 1, question({0x41, 0, 0}, 1)), std::nullopt},
      {"no question", message(kQuery, 0, question(exampleCom, 1)), std::nullopt},
      {"two questions, the first read", message(kQuery, 2, question(exampleCom, 15)), "example.com", "MX"},
      {"response", message(0x8180, 1, question(exampleCom, 1)), std::nullopt},
      {"opcode 2 (status)", message(0x1000, 1, question(exampleCom, 1)), std::nullopt},
      {"RD clear, other flag bits set", message(0x0030, 1, question(exampleCom, 1)), "example.com"},
      {"short header", Bytes{0xbe, 0xef, 1, 0, 0, 1, 0, 0, 0, 0, 0}, std::nullopt},
      {"cut inside the name", cutName, std::nullopt},
      {"cut inside QCLASS", cut, std::nullopt},
      {"no final zero byte", message(kQuery, 1, {3, 'c', 'o', 'm'}), std::nullopt},
      // The type's forms.
      {"HTTPS", message(kQuery, 1, question(exampleCom, 65)), "example.com", "HTTPS"},
      {"ANY", message(kQuery, 1, question(exampleCom, 255)), "example.com", "ANY"},
      {"CAA", message(kQuery, 1, question(exampleCom, 257)), "example.com", "CAA"},
      {"NSAP-PTR", message(kQuery, 1, question(exampleCom, 23)), "example.com", "NSAP-PTR"},
      {"type 0", message(kQuery, 1, question(exampleCom, 0)), "example.com", "TYPE0"},
      {"unassigned type", message(kQuery, 1, question(exampleCom, 54)), "example.com", "TYPE54"},
      {"type 65535", message(kQuery, 1, question(exampleCom, 65535)), "example.com", "TYPE65535"},
  };
}

TEST(ReadDnsQuestion, Table) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    // Each message in a buffer of its own size, so that an over-read leaves
    // the allocation under the sanitizers.
    const Bytes m = c.message;
    DnsQuestion q;
    // Preset, so that a failed read must be seen to clear it.
    std::string name = "left over";
    const bool read = readDnsQuestion(m, q, name);
    ASSERT_EQ(read, c.name.has_value());
    if (!read) {
      EXPECT_EQ(name, "");
      continue;
    }
    EXPECT_EQ(name, *c.name);
    // The longest text expected here, "TYPE65535", is nine characters.
    char buffer[16];
    EXPECT_EQ(dnsTypeText(q.type, buffer), c.type);
    EXPECT_EQ(q.id, 0xbeef);
    EXPECT_EQ(q.recursionDesired, (m[2] & 1) != 0);
    EXPECT_EQ(q.qclass, 1);
    // end is the offset just past QCLASS; no message here has bytes after its question, even "two
    // questions", so it equals the size.
    EXPECT_EQ(q.end, m.size());
  }
}

// Every cut of every message that reads: a read needs the whole question,
// and never reaches past the cut.
TEST(ReadDnsQuestion, EveryCutShortOfTheQuestionFails) {
  for (const Case& c : cases()) {
    if (!c.name) continue;
    SCOPED_TRACE(c.what);
    // Every length from 0 to size - 1, including those shorter than the header, each copied into a
    // buffer of exactly that length.
    for (size_t len = 0; len < c.message.size(); ++len) {
      const Bytes m(c.message.begin(), c.message.begin() + static_cast<ptrdiff_t>(len));
      DnsQuestion q;
      std::string name;
      EXPECT_FALSE(readDnsQuestion(m, q, name)) << len;
    }
  }
}

// The text of every type reads back as that type, in any case.
TEST(DnsTypeText, EveryTypeReadsBack) {
  // A 32-bit counter, since a 16-bit one could not pass 0xffff and the loop would never end.
  for (uint32_t t = 0; t <= 0xffff; ++t) {
    char buffer[16];
    const std::string text(dnsTypeText(static_cast<uint16_t>(t), buffer));
    ASSERT_EQ(dnsTypeNumber(text), t) << text;
    std::string lower = text;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ASSERT_EQ(dnsTypeNumber(lower), t) << lower;
  }
  EXPECT_EQ(dnsTypeNumber("TYPE1"), 1);
  EXPECT_EQ(dnsTypeNumber("type28"), 28);
  // Out of range, signed, with trailing or leading junk, a space, or no known mnemonic: each must
  // give nullopt.
  for (const char* bad : {"", "TYPE", "TYPE65536", "TYPE-1", "TYPE1x", " A", "AA", "HTTPSX", "TYPE 1"}) {
    EXPECT_EQ(dnsTypeNumber(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quelvane
