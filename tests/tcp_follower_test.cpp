// The follower of DNS over TCP, fed segments as a sender (or an attacker)
// cuts them: every message comes out whole and in order whatever the
// segmenting, and no byte the follower has not judged in its place is taken.
#include "capture/tcp_follower.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quelvane {
namespace {

using Bytes = std::vector<uint8_t>;
using Segment = TcpFollower::Segment;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}

// A query message for `name` (type A), framed with its two-byte length.
Bytes framedQuery(const std::string& name) {
  Bytes m;
  put16(m, 0x1234);
  put16(m, 0x0100);
  put16(m, 1);
  put16(m, 0);
  put16(m, 0);
  put16(m, 0);
  size_t start = 0;
  while (start < name.size()) {
    const size_t dot = std::min(name.find('.', start), name.size());
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  m.push_back(0);
  put16(m, 1);
  put16(m, 1);
  Bytes framed;
  put16(framed, static_cast<uint16_t>(m.size()));
  framed.insert(framed.end(), m.begin(), m.end());
  return framed;
}

// A TCP segment from a client port to port 53, in IPv4 or IPv6, with a
// 20-byte TCP header.
struct Sender {
  bool v6 = false;
  uint16_t port = 40000;
  uint8_t clientLast = 10;  // the client address's last byte

  Bytes segment(uint32_t seq, const Bytes& data, uint8_t flags = kPsh | kAck, uint32_t ack = 9000) const {
    Bytes tcp;
    put16(tcp, port);
    put16(tcp, 53);
    put32(tcp, seq);
    put32(tcp, ack);
    tcp.push_back(0x50);
    tcp.push_back(flags);
    put16(tcp, 65535);
    put32(tcp, 0);
    tcp.insert(tcp.end(), data.begin(), data.end());
    Bytes p;
    if (v6) {
      put32(p, 0x60000000);
      put16(p, static_cast<uint16_t>(tcp.size()));
      p.push_back(6);
      p.push_back(64);
      for (int i = 0; i < 15; ++i) p.push_back(0x20);
      p.push_back(clientLast);
      for (int i = 0; i < 15; ++i) p.push_back(0x20);
      p.push_back(53);
    } else {
      p = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 6, 0, 0, 192, 0, 2, clientLast, 198, 51, 100, 53};
      p[2] = static_cast<uint8_t>((20 + tcp.size()) >> 8);
      p[3] = static_cast<uint8_t>(20 + tcp.size());
    }
    p.insert(p.end(), tcp.begin(), tcp.end());
    return p;
  }
  size_t tcpHeader() const { return v6 ? 40 : 20; }
};

Bytes slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(std::min(to, b.size())));
}
Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Feeds one segment and collects the messages it completes, framed again
// so that they compare with what was sent.
struct Fed {
  Segment verdict;
  std::vector<Bytes> messages;
};
Fed feed(TcpFollower& f, const Sender& s, uint32_t seq, const Bytes& data, uint8_t flags = kPsh | kAck) {
  const Bytes packet = s.segment(seq, data, flags);
  Fed out{f.feed(packet, s.tcpHeader(), divert::DivertAddress{}), {}};
  std::span<const uint8_t> m;
  while (f.nextMessage(m)) {
    Bytes framed;
    put16(framed, static_cast<uint16_t>(m.size()));
    framed.insert(framed.end(), m.begin(), m.end());
    out.messages.push_back(framed);
  }
  return out;
}

TEST(TcpFollowerTest, EveryMessageComesOutWholeAndInOrderWhateverTheSegmenting) {
  const Bytes a = framedQuery("allowed.example.com"), b = framedQuery("ads.example.org");
  const Bytes both = cat(a, b);
  // Cut points into a then b; each case: the segments' ends in `both`.
  const struct {
    const char* name;
    std::vector<size_t> ends;
  } cases[] = {
      {"one query per segment", {a.size(), both.size()}},
      {"the length alone, then the message", {2, a.size(), a.size() + 2, both.size()}},
      {"each message in three segments", {5, 20, a.size(), a.size() + 1, a.size() + 9, both.size()}},
      {"two messages pipelined in one segment", {both.size()}},
      {"the second message begun with the first", {a.size() + 7, both.size()}},
  };
  for (const bool v6 : {false, true}) {
    // The second number wraps around within the stream.
    for (const uint32_t isn : {1000u, 0xFFFFFFFFu - 30}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (v6 ? " IPv6" : " IPv4") + " isn " + std::to_string(isn));
        TcpFollower f(true);
        Sender s{v6};
        ASSERT_EQ(feed(f, s, isn, {}, kSyn).verdict, Segment::kTaken);
        std::vector<Bytes> got;
        size_t from = 0;
        for (const size_t end : c.ends) {
          const Fed r = feed(f, s, isn + 1 + static_cast<uint32_t>(from), slice(both, from, end));
          ASSERT_EQ(r.verdict, Segment::kTaken);
          // A message comes out with the segment that completes it.
          for (const Bytes& m : r.messages) {
            EXPECT_TRUE((m == a && end >= a.size()) || (m == b && end == both.size()));
          }
          got.insert(got.end(), r.messages.begin(), r.messages.end());
          from = end;
        }
        EXPECT_EQ(got, (std::vector<Bytes>{a, b}));
        EXPECT_EQ(f.counts().connections, 1u);
      }
    }
  }
}

// The evasions of stream reassembly, each against a connection that has
// taken `a` whole and the first 10 bytes of `b`: the receiver reads each
// byte once, the first copy it takes; the follower takes no byte that
// differs from what it judged in that place.
TEST(TcpFollowerTest, RepeatedOverlappingAndOutOfOrderBytesCannotChangeWhatWasJudged) {
  const Bytes a = framedQuery("allowed.example.com"), b = framedQuery("ads.example.org");
  const Bytes decoy = framedQuery("www.example.net");
  const uint32_t isn = 0xFFFFFFF0u;  // the stream wraps around in a
  const uint32_t at = isn + 1;
  Bytes otherA = a;
  otherA[10] ^= 1;
  Bytes otherB = b;
  otherB[5] ^= 1;
  const struct {
    const char* name;
    uint32_t seq;
    Bytes data;
    Segment want;
    size_t messages;
  } cases[] = {
      {"a retransmission of the judged message", at, a, Segment::kTaken, 0},
      {"a retransmission of the judged message, other bytes", at, otherA, Segment::kConflict, 0},
      {"the partial message again, other bytes", at + static_cast<uint32_t>(a.size()), slice(otherB, 0, 10),
       Segment::kConflict, 0},
      {"an overlap that differs in its old part and ends the message", at + static_cast<uint32_t>(a.size()),
       otherB, Segment::kConflict, 0},
      {"an overlap that matches and ends the message", at + static_cast<uint32_t>(a.size()) + 4,
       slice(b, 4, b.size()), Segment::kTaken, 1},
      {"the rest of b beyond a gap", at + static_cast<uint32_t>(a.size()) + 12, slice(b, 12, b.size()),
       Segment::kGap, 0},
      {"a whole other message beyond a gap", at + static_cast<uint32_t>(a.size() + b.size()), decoy,
       Segment::kGap, 0},
      {"bytes from before the connection began", at - 5, cat(Bytes(5, 0), a), Segment::kConflict, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpFollower f(true);
    Sender s;
    feed(f, s, isn, {}, kSyn);
    ASSERT_EQ(feed(f, s, at, cat(a, slice(b, 0, 10))).messages.size(), 1u);
    const Fed r = feed(f, s, c.seq, c.data);
    EXPECT_EQ(r.verdict, c.want);
    ASSERT_EQ(r.messages.size(), c.messages);
    if (c.messages) {
      EXPECT_EQ(r.messages[0], b);
    }
    // Whatever came before, the true rest of b, sent again, completes b:
    // nothing refused or beyond a gap was taken.
    if (c.messages == 0) {
      const Fed rest = feed(f, s, at + static_cast<uint32_t>(a.size()) + 10, slice(b, 10, b.size()));
      EXPECT_EQ(rest.verdict, Segment::kTaken);
      EXPECT_EQ(rest.messages, std::vector<Bytes>{b});
    }
  }
  const TcpFollowerCounts n = [&] {
    TcpFollower f(true);
    Sender s;
    feed(f, s, 1, {}, kSyn);
    feed(f, s, 2 + 100, a);  // gap
    feed(f, s, 2, a);
    feed(f, s, 2, otherA);  // conflict
    return f.counts();
  }();
  EXPECT_EQ(n.segmentsGap, 1u);
  EXPECT_EQ(n.segmentsConflict, 1u);
}

TEST(TcpFollowerTest, AConnectionWhoseStartWasNotSeenIsRefusedInBlockModeAndPickedUpOtherwise) {
  const Bytes a = framedQuery("ads.example.org");
  Sender s;
  {
    TcpFollower f(true);
    const Fed r = feed(f, s, 5000, a);
    EXPECT_EQ(r.verdict, Segment::kUnfollowed);
    EXPECT_TRUE(r.messages.empty());
    ASSERT_EQ(f.resets().size(), 1u);
    EXPECT_EQ(f.resets()[0].serverNext, 5000u);
    EXPECT_EQ(f.resets()[0].askerNext, 9000u);
    EXPECT_EQ(f.resets()[0].askerPort, 40000);
    EXPECT_EQ(f.resets()[0].serverPort, 53);
    // Segments without data (acknowledgements, a FIN) pass unfollowed.
    EXPECT_EQ(feed(f, s, 5000, {}, kAck).verdict, Segment::kTaken);
    EXPECT_EQ(feed(f, s, 5000, {}, kFin | kAck).verdict, Segment::kTaken);
    EXPECT_EQ(f.counts().segmentsUnfollowed, 1u);
    EXPECT_EQ(f.counts().connections, 0u);
  }
  {
    TcpFollower f(false);
    EXPECT_EQ(feed(f, s, 5000, a).messages, std::vector<Bytes>{a});
  }
}

// A RST or a FIN ends the following: what a forged one is followed by on
// the same connection is refused, since its message boundaries are lost.
// A SYN with another number starts afresh; the real stream then no longer
// fits and is refused rather than taken unjudged.
TEST(TcpFollowerTest, TheEndsOfAConnectionAndForgedStartsLeaveNothingTakenUnjudged) {
  const Bytes a = framedQuery("allowed.example.com"), b = framedQuery("ads.example.org");
  for (const uint8_t end : {kRst, uint8_t(kFin | kAck)}) {
    TcpFollower f(true);
    Sender s;
    feed(f, s, 100, {}, kSyn);
    feed(f, s, 101, slice(b, 0, 6));
    EXPECT_EQ(feed(f, s, 107, {}, end).verdict, Segment::kTaken);
    EXPECT_EQ(feed(f, s, 107, slice(b, 6, b.size())).verdict, Segment::kUnfollowed);
  }
  {
    // Urgent data: the server's reader would take a byte out of the stream.
    TcpFollower f(true);
    Sender s;
    feed(f, s, 100, {}, kSyn);
    feed(f, s, 101, slice(b, 0, 6));
    EXPECT_EQ(feed(f, s, 107, slice(b, 6, b.size()), kPsh | kAck | 0x20).verdict, Segment::kUrgent);
    ASSERT_EQ(f.resets().size(), 1u);
    EXPECT_EQ(f.resets()[0].serverNext, 107u);
    EXPECT_EQ(f.counts().segmentsUrgent, 1u);
    EXPECT_EQ(feed(f, s, 107, slice(b, 6, b.size())).verdict, Segment::kUnfollowed);
  }
  TcpFollower f(true);
  Sender s;
  feed(f, s, 100, {}, kSyn);
  feed(f, s, 101, a);
  // A SYN sent again keeps the connection; one with data repeats it.
  EXPECT_EQ(feed(f, s, 100, {}, kSyn).verdict, Segment::kTaken);
  EXPECT_EQ(feed(f, s, 100, slice(a, 0, 4), kSyn).verdict, Segment::kTaken);
  // A forged SYN, with a decoy message right after it.
  const Bytes decoy = framedQuery("www.example.net");
  EXPECT_EQ(feed(f, s, 100 + 3, decoy, kSyn).messages, std::vector<Bytes>{decoy});
  const uint32_t next = 101 + static_cast<uint32_t>(a.size());
  EXPECT_NE(feed(f, s, next, b).verdict, Segment::kTaken);
}

TEST(TcpFollowerTest, UnjudgedBytesAndConnectionsAreBoundedAndWhatIsDroppedIsToBeReset) {
  Sender s;
  {
    // A message of the largest length, never complete within the bound.
    TcpFollower f(true);
    feed(f, s, 0, {}, kSyn);
    Bytes chunk(1400, 'x');
    chunk[0] = 0xFF;
    chunk[1] = 0xFF;
    uint32_t seq = 1;
    Segment last = Segment::kTaken;
    while (last == Segment::kTaken && seq < 70000) {
      last = feed(f, s, seq, chunk).verdict;
      if (last == Segment::kTaken) seq += static_cast<uint32_t>(chunk.size());
      chunk[0] = chunk[1] = 'x';
    }
    EXPECT_EQ(last, Segment::kOverflow);
    EXPECT_LE(seq - 1, TcpFollower::kMaxUnjudged);
    EXPECT_GT(seq - 1 + 1400, TcpFollower::kMaxUnjudged);
    ASSERT_EQ(f.resets().size(), 1u);
    EXPECT_EQ(f.resets()[0].serverNext, seq);
    EXPECT_EQ(f.counts().droppedUnjudged, 1u);
    EXPECT_EQ(f.counts().connections, 0u);
    EXPECT_EQ(f.counts().bytesHeld, 0u);
  }
  {
    // Many small messages go through with their judged bytes kept only
    // within the bound; a retransmission of bytes no longer held is refused.
    TcpFollower f(true);
    feed(f, s, 0, {}, kSyn);
    const Bytes a = framedQuery("allowed.example.com");
    uint32_t seq = 1;
    size_t messages = 0;
    Bytes batch;
    for (int i = 0; i < 30; ++i) batch = cat(batch, a);
    for (int i = 0; i < 200; ++i) {
      messages += feed(f, s, seq, batch).messages.size();
      seq += static_cast<uint32_t>(batch.size());
      ASSERT_LE(f.counts().bytesHeld, TcpFollower::kMaxHeld);
    }
    EXPECT_EQ(messages, 30u * 200);
    EXPECT_EQ(feed(f, s, seq - static_cast<uint32_t>(batch.size()), batch).verdict, Segment::kTaken);
    EXPECT_EQ(feed(f, s, 1, batch).verdict, Segment::kConflict);
  }
  {
    // A full table drops the connection seen least recently.
    TcpFollower f(true);
    std::vector<Sender> senders;
    for (size_t i = 0; i < TcpFollower::kMaxConnections; ++i) {
      Sender c{i % 2 == 1, static_cast<uint16_t>(1024 + i), static_cast<uint8_t>(i % 7)};
      ASSERT_EQ(feed(f, c, 10, {}, kSyn).verdict, Segment::kTaken);
      ASSERT_TRUE(f.resets().empty());
      senders.push_back(c);
    }
    feed(f, senders[0], 11, Bytes{0});  // seen again: now the newest
    const Sender late{false, 65000, 1};
    feed(f, late, 10, {}, kSyn);
    ASSERT_EQ(f.resets().size(), 1u);
    EXPECT_EQ(f.resets()[0].askerPort, senders[1].port);
    EXPECT_EQ(f.resets()[0].serverNext, 11u);
    EXPECT_EQ(f.counts().droppedTableFull, 1u);
    EXPECT_EQ(f.counts().connections, TcpFollower::kMaxConnections);
    EXPECT_EQ(feed(f, senders[1], 11, Bytes{0}).verdict, Segment::kUnfollowed);
    // Every other connection is still found.
    for (size_t i = 2; i < senders.size(); i += 97)
      EXPECT_EQ(feed(f, senders[i], 11, Bytes{0}).verdict, Segment::kTaken);
    EXPECT_EQ(feed(f, senders[0], 12, Bytes{0}).verdict, Segment::kTaken);
  }
}

TEST(TcpFollowerTest, ADroppedConnectionIsResetWhereTheServerStopped) {
  const Bytes a = framedQuery("allowed.example.com"), b = framedQuery("ads.example.org");
  TcpFollower f(true);
  Sender s;
  feed(f, s, 100, {}, kSyn);
  feed(f, s, 101, slice(b, 0, 3));
  // The segment that completes b, repeating one byte the server has.
  ASSERT_EQ(feed(f, s, 103, slice(b, 2, b.size())).messages.size(), 1u);
  const TcpReset r = f.dropCurrent();
  EXPECT_EQ(r.serverNext, 104u);
  EXPECT_EQ(r.askerNext, 9000u);
  EXPECT_EQ(f.counts().connections, 0u);
  EXPECT_EQ(feed(f, s, 104, a).verdict, Segment::kUnfollowed);
}

}  // namespace
}  // namespace quelvane
