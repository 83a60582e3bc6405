// Puts IP fragments together into the datagram they make, so that the guard
// judges what the receiving host will read rather than each part alone. The
// Windows driver shows fragments as they come; the Linux layer lets the
// kernel do this before its queue, so there the agent sees whole datagrams.
//
// It keeps each fragment's own bytes and address record, so that a caller
// that holds fragments back (block mode) can pass every one of them
// unchanged once their datagram is judged. It reads as the kernels do:
// fragments that overlap give up the whole datagram (RFC 5722 for IPv6,
// Linux since 4.19 and Windows for IPv4); a fragment that lies within one
// already held is a duplicate and is left out. Bounded: kMaxBytes held in
// all and kMaxDatagrams datagrams, the oldest given up to make room; an
// incomplete datagram is given up after kIPv4Timeout / kIPv6Timeout (the
// Linux kernel's defaults), checked whenever a fragment arrives.
// Single-threaded: owned by the capture thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "capture/divert_interface.hpp"
#include "capture/packet_parser.hpp"

namespace quelvane {

class IpReassembly {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr size_t kMaxBytes = size_t{4} << 20;
  static constexpr size_t kMaxDatagrams = 1024;
  static constexpr std::chrono::seconds kIPv4Timeout{30};
  static constexpr std::chrono::seconds kIPv6Timeout{60};
  // What each held fragment counts against kMaxBytes besides its bytes: its
  // address record and its bookkeeping.
  static constexpr size_t kFragmentOverhead = 256;

  // What became of datagrams, for the metrics; by kOutcomes.
  enum Outcome : size_t { kWhole, kOverlap, kTimeout, kEvicted, kInvalid, kOutcomeCount };
  static constexpr std::array<std::string_view, kOutcomeCount> kOutcomes = {"whole", "overlap", "timeout",
                                                                            "evicted", "invalid"};
  struct Counts {
    std::array<uint64_t, kOutcomeCount> datagrams{};
    uint64_t duplicates = 0;  // fragments left out as duplicates
    uint64_t heldBytes = 0;   // as counted against kMaxBytes
    uint64_t heldDatagrams = 0;
  };

  enum class Result {
    kHeld,     // kept (or left out as a duplicate); the datagram is not whole yet
    kWhole,    // the datagram is whole: see datagram() and forEachFragment()
    kDropped,  // the datagram was given up with this fragment (overlap, invalid, too large)
  };

  IpReassembly();
  IpReassembly(const IpReassembly&) = delete;
  IpReassembly& operator=(const IpReassembly&) = delete;

  // Adds the fragment `packet`, as parseGuardPacket read it (`view`),
  // received with `addr` at `now`. Gives up the incomplete datagrams whose
  // time is out first. A kWhole result stays readable until release() or
  // the next add.
  // REQUIRES: `view` is the parser's fragment view of `packet`.
  Result add(std::span<const uint8_t> packet, const FragmentView& view, const divert::DivertAddress& addr,
             Clock::time_point now);

  // After kWhole: the datagram as one packet (header of the first fragment,
  // IPv4 without fragment fields, IPv6 without its fragment header).
  std::span<const uint8_t> datagram() const { return datagram_; }
  // After kWhole: calls `f(bytes, addr)` for every fragment of the datagram
  // as received, in the order they arrived.
  template <typename F>
  void forEachFragment(F&& f) const {
    for (const Fragment& x : whole_) f(std::span<const uint8_t>(x.bytes), x.addr);
  }

  // Frees the datagram completed last, once the caller is done with it.
  void release();

  const Counts& counts() const { return counts_; }

 private:
  struct Fragment {
    std::vector<uint8_t> bytes;
    divert::DivertAddress addr;
    uint32_t offset, length;  // of its data in the datagram
    size_t data;              // where its data starts in `bytes`
    size_t headerEnd, nextField;
    uint8_t protocol;
  };
  using Key = std::array<uint8_t, 40>;  // family, protocol, id, addresses
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<std::string_view>()(
          std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
    }
  };
  struct Datagram {
    Key key;
    Clock::time_point deadline;
    std::vector<Fragment> fragments;  // in arrival order, none overlapping
    size_t bytes = 0;                 // counted against kMaxBytes
    uint32_t received = 0;            // data bytes held
    uint32_t total = 0;               // the datagram's data length, once the last fragment came
    bool last = false;
  };
  using Iterator = std::list<Datagram>::iterator;

  void giveUp(Iterator it, Outcome why);
  void expire(Clock::time_point now);
  void assemble(Datagram& d);

  std::list<Datagram> datagrams_;  // oldest first
  std::unordered_map<Key, Iterator, KeyHash> byKey_;
  Clock::time_point nextExpiry_ = Clock::time_point::max();
  std::vector<Fragment> whole_;  // the fragments of the datagram completed last
  size_t wholeBytes_ = 0;
  std::vector<uint8_t> datagram_;
  Counts counts_;
};

}  // namespace quelvane
