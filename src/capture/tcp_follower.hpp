// Follows the asker's side of TCP connections to port 53 (the side the
// capture sees) and hands out every complete DNS message on each, in order,
// whatever the segmenting: a message is its two-byte length and that many
// bytes, and a segment may hold part of one, one, or several.
//
// The follower reads a connection as its receiver will, by a simple
// normalisation that never lets a byte reach the server unjudged:
//   - bytes are taken only in order, from the next expected sequence number
//     on; a segment that starts beyond it (a gap) is not taken, and in block
//     mode not passed either: the sender sends the missing bytes again, and
//     the segments after them with them;
//   - a segment that repeats bytes already taken (a retransmission, an
//     overlap) must carry the same bytes: its repeated part is compared with
//     the bytes still held and its new part taken; one whose repeated part
//     differs, or reaches back before the bytes still held, is refused
//     (kConflict) and in block mode not passed;
//   - the connection starts at its SYN; in block mode a segment with data on
//     a connection whose SYN was not seen (the agent started after it, or
//     the connection was dropped) cannot be read from a message boundary and
//     is refused (kUnfollowed); in the other modes the follower picks the
//     connection up at that segment, as if a message started there;
//   - a RST, or a FIN in order, ends the connection's following;
//   - a segment flagged urgent ends it too (kUrgent): the server's reader
//     would take the urgent byte out of the stream and read other messages
//     than the ones judged.
// Sequence numbers are compared modulo 2^32 (wrap-around).
//
// Bounds: at most kMaxHeld bytes held per connection, of which every byte
// not yet part of a judged message counts against kMaxUnjudged (a
// connection that would pass it is dropped, kOverflow); the bytes of judged
// messages are kept only while there is room, to compare retransmissions
// with. At most kMaxConnections connections: a new one drops the connection
// least recently seen. A dropped connection is to be reset both ways
// (resets()). Every call runs on the capture thread; the counts are read
// from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "capture/divert_interface.hpp"
#include "guard/capture_engine.hpp"

namespace quelvane {

// What it takes to reset a followed connection both ways.
struct TcpReset {
  bool v6 = false;
  std::array<uint8_t, 16> asker{}, server{};  // the first 4 bytes for IPv4
  uint16_t askerPort = 0, serverPort = 0;
  uint32_t serverNext = 0;       // the sequence number the server expects next
  uint32_t askerNext = 0;        // the one the asker expects next (its acknowledgement)
  divert::DivertAddress addr{};  // the record of the asker's last segment
  std::span<const uint8_t> askerAddress() const { return {asker.data(), v6 ? 16u : 4u}; }
  std::span<const uint8_t> serverAddress() const { return {server.data(), v6 ? 16u : 4u}; }
};

class TcpFollower {
 public:
  static constexpr size_t kMaxUnjudged = 64 * 1024;
  static constexpr size_t kMaxHeld = 64 * 1024;
  static constexpr size_t kMaxConnections = 4096;

  enum class Segment : uint8_t {
    kTaken,       // read in order (or a repeat of held bytes, or no data)
    kGap,         // starts beyond the next expected byte: not taken
    kConflict,    // repeats bytes it does not match, or no longer held
    kUnfollowed,  // data on a connection whose start was not seen (block mode)
    kOverflow,    // would hold more than kMaxUnjudged unjudged bytes: dropped
    kUrgent,      // flagged urgent: dropped
    kNotTcp,      // not a readable TCP segment: nothing done
  };

  // `strict` is block mode: see kUnfollowed.
  explicit TcpFollower(bool strict);
  ~TcpFollower();
  TcpFollower(const TcpFollower&) = delete;
  TcpFollower& operator=(const TcpFollower&) = delete;

  // Feeds the IP packet `packet` whose TCP header starts at `tcpHeader`
  // (the segment's end is the IP datagram's, bounded by the packet), seen
  // with the address record `addr`. Afterwards nextMessage() hands out the
  // messages it completed, and resets() the connections to reset.
  Segment feed(std::span<const uint8_t> packet, size_t tcpHeader, const divert::DivertAddress& addr);

  // The next complete message of the connection of the last feed (without
  // its two-byte length), marked judged; false when there is none. The view
  // stays valid until the next call of any other member.
  bool nextMessage(std::span<const uint8_t>& message);

  // Forgets the connection of the last feed (its message was blocked) and
  // returns how to reset it: the server is reset at the first byte of the
  // last segment that it does not have.
  // REQUIRES: the last feed returned kTaken for a segment with data.
  TcpReset dropCurrent();

  // The connections the last feed dropped (one to make room, and the
  // connection itself when kOverflow, kUrgent or kUnfollowed).
  std::span<const TcpReset> resets() const { return {pending_.data(), pendingCount_}; }

  TcpFollowerCounts counts() const;

 private:
  struct Connection;
  struct Key;
  int find(const Key& key, size_t hash) const;
  int insert(const Key& key, size_t hash);
  void remove(int slot);
  void link(int slot);
  void touch(int slot);
  void unlink(int slot);
  void addPending(const Connection& c);
  size_t hashOf(const Key& key) const;

  const bool strict_;
  uint64_t seed_;
  std::unique_ptr<Connection[]> slots_;
  std::vector<int16_t> buckets_;   // slot of each bucket, -1 empty: linear probing
  std::vector<int16_t> bucketOf_;  // the bucket each slot sits in
  int freeHead_ = -1;
  int oldest_ = -1, newest_ = -1;  // the order in which connections were last seen
  int current_ = -1;               // the connection of the last feed
  uint32_t currentStart_ = 0;      // where the last feed's new bytes began
  std::array<TcpReset, 2> pending_{};
  size_t pendingCount_ = 0;
  size_t connections_ = 0;

  // Written by the capture thread only.
  std::atomic<uint64_t> connectionsTotal_{0}, bytesHeld_{0}, droppedTableFull_{0}, droppedUnjudged_{0},
      segmentsGap_{0}, segmentsConflict_{0}, segmentsUnfollowed_{0}, segmentsUrgent_{0}, connectionsNow_{0};
};

}  // namespace quelvane
