// Fuzz target: any bytes as a run of TCP segments on four connections to
// port 53 (numbers near the wrap-around, any flags, overlapping, repeated,
// out of order, differing), fed to the follower in block mode or not. A
// model kept here holds each connection's stream as the follower may take
// it: every byte the follower takes must sit in order at its place and
// match any byte taken there before, and the messages it hands out must be
// that stream, cut at its lengths. The bytes held stay within their bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "capture/tcp_follower.hpp"

namespace {

using quelvane::TcpFollower;
using Segment = TcpFollower::Segment;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10, kUrg = 0x20;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "tcp follower: %s\n", what);
  std::abort();
}
void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

struct Model {
  bool open = false;
  uint32_t isn = 0;
  std::string stream;   // the bytes taken, from isn + 1
  std::string yielded;  // the messages handed out, framed again
};

// Reads the input byte by byte; zeros once it runs out.
struct Input {
  std::span<const uint8_t> rest;
  uint8_t u8() {
    if (rest.empty()) return 0;
    const uint8_t v = rest[0];
    rest = rest.subspan(1);
    return v;
  }
};

std::vector<uint8_t> segment(int conn, uint32_t seq, uint8_t flags, std::span<const uint8_t> data) {
  std::vector<uint8_t> p = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 6, 0, 0, 192, 0, 2, 10, 198, 51, 100, 53};
  const size_t total = 20 + 20 + data.size();
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  const uint16_t port = static_cast<uint16_t>(40000 + conn);
  const uint8_t tcp[20] = {static_cast<uint8_t>(port >> 8),
                           static_cast<uint8_t>(port),
                           0,
                           53,
                           static_cast<uint8_t>(seq >> 24),
                           static_cast<uint8_t>(seq >> 16),
                           static_cast<uint8_t>(seq >> 8),
                           static_cast<uint8_t>(seq),
                           0,
                           0,
                           0,
                           1,
                           0x50,
                           flags,
                           0xff,
                           0xff,
                           0,
                           0,
                           0,
                           0};
  p.insert(p.end(), tcp, tcp + 20);
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{{data, size}};
  const bool strict = in.u8() & 1;
  TcpFollower follower(strict);
  Model models[4];
  quelvane::divert::DivertAddress addr{};
  while (!in.rest.empty()) {
    const uint8_t op = in.u8();
    const int conn = op & 3;
    Model& m = models[conn];
    uint8_t flags = kAck;
    if (op & 0x04) flags |= kSyn;
    if (op & 0x08) flags |= kFin;
    if ((op & 0x30) == 0x30) flags |= kRst;
    if ((op & 0x30) == 0x20 && (op & 0x80)) flags |= kUrg;
    // Numbers around where the connection stands, or a fresh start just
    // before the wrap-around.
    const int16_t delta = static_cast<int16_t>(in.u8() << 8 | in.u8());
    const uint32_t base = m.open ? m.isn + 1 + static_cast<uint32_t>(m.stream.size())
                                 : 0xFFFFFF00u + static_cast<uint32_t>(conn) * 0x40;
    const uint32_t seq = base + static_cast<uint32_t>(static_cast<int32_t>(delta) / 64);
    // The data: copied from what the model holds (a repeat) or taken from
    // the input (new bytes, or ones that differ).
    const size_t length = in.u8();
    std::vector<uint8_t> bytes(length);
    for (uint8_t& b : bytes) b = in.u8();
    if ((op & 0x40) && m.open) {
      const int64_t at = static_cast<int32_t>((flags & kSyn ? seq + 1 : seq) - (m.isn + 1));
      for (size_t i = 0; i < bytes.size(); ++i) {
        const int64_t pos = at + static_cast<int64_t>(i);
        if (pos >= 0 && pos < static_cast<int64_t>(m.stream.size()))
          bytes[i] = static_cast<uint8_t>(m.stream[pos]);
      }
    }

    const std::vector<uint8_t> packet = segment(conn, seq, flags, bytes);
    const Segment verdict = follower.feed(packet, 20, addr);
    check(verdict != Segment::kNotTcp, "a well-formed segment unread");

    // What the follower must have done, by its rules.
    bool closeAfter = false;
    if (flags & kRst) {
      check(verdict == Segment::kTaken, "a reset not taken");
      m = Model{};
      continue;
    }
    uint32_t dataSeq = seq;
    if (flags & kSyn) {
      dataSeq = seq + 1;
      if (!m.open || m.isn != seq) m = Model{true, seq, {}, {}};
    } else if (!m.open) {
      if (bytes.empty()) {
        check(verdict == Segment::kTaken, "a segment without data on no connection not taken");
        continue;
      }
      if (strict) {
        check(verdict == Segment::kUnfollowed, "data on a connection not seen starting taken in block mode");
        check(follower.resets().size() == 1, "a refused connection not to be reset");
        continue;
      }
      m = Model{true, seq - 1, {}, {}};
    }
    if (verdict == Segment::kTaken) {
      const int64_t at = static_cast<int32_t>(dataSeq - (m.isn + 1));
      for (size_t i = 0; i < bytes.size(); ++i) {
        const int64_t pos = at + static_cast<int64_t>(i);
        check(pos >= 0, "a byte taken from before the connection's start");
        check(pos <= static_cast<int64_t>(m.stream.size()), "a byte taken beyond a gap");
        if (pos < static_cast<int64_t>(m.stream.size())) {
          check(static_cast<uint8_t>(m.stream[pos]) == bytes[i],
                "a byte taken that differs from the one judged");
        } else {
          m.stream.push_back(static_cast<char>(bytes[i]));
        }
      }
      if ((flags & kFin) && at + static_cast<int64_t>(bytes.size()) == static_cast<int64_t>(m.stream.size()))
        closeAfter = true;
    } else {
      check(verdict != Segment::kUnfollowed, "a followed connection called unfollowed");
      check((verdict == Segment::kUrgent) == ((flags & kUrg) != 0), "an urgent segment not refused");
      if (verdict == Segment::kOverflow || verdict == Segment::kUrgent) closeAfter = true;
    }

    std::span<const uint8_t> message;
    size_t messages = 0;
    while (follower.nextMessage(message)) {
      check(verdict == Segment::kTaken, "a message from a segment not taken");
      ++messages;
      m.yielded.push_back(static_cast<char>(message.size() >> 8));
      m.yielded.push_back(static_cast<char>(message.size()));
      m.yielded.append(reinterpret_cast<const char*>(message.data()), message.size());
      check(m.yielded.size() <= m.stream.size() && m.stream.compare(0, m.yielded.size(), m.yielded) == 0,
            "the messages are not the stream taken");
    }
    // The whole stream, cut at its lengths, is handed out but for an
    // incomplete last message.
    size_t cut = 0;
    while (cut + 2 <= m.stream.size()) {
      const size_t length =
          static_cast<uint8_t>(m.stream[cut]) << 8 | static_cast<uint8_t>(m.stream[cut + 1]);
      if (cut + 2 + length > m.stream.size()) break;
      cut += 2 + length;
    }
    if (verdict == Segment::kTaken) check(m.yielded.size() == cut, "a complete message not handed out");
    check(m.stream.size() - m.yielded.size() <= TcpFollower::kMaxUnjudged || verdict == Segment::kOverflow,
          "more unjudged bytes held than the bound");
    if (verdict == Segment::kTaken && messages > 0 && !bytes.empty() && (op & 0x80)) {
      // The engine blocks the message: the connection is dropped.
      const quelvane::TcpReset reset = follower.dropCurrent();
      check(reset.serverPort == 53 && reset.askerPort == 40000 + conn, "a reset of another connection");
      closeAfter = true;
    }
    if (closeAfter) m = Model{};
    check(follower.counts().bytesHeld <= 4 * TcpFollower::kMaxHeld, "more bytes held than the bound");
  }
  return 0;
}
