#include "capture/ip_reassembly.hpp"

#include <algorithm>
#include <cstring>

namespace quelvane {
namespace {

constexpr size_t kIPv6Header = 40;
constexpr uint32_t kMaxIpLength = 65535;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void putBe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

IpReassembly::IpReassembly() { datagram_.reserve(kIPv6Header + kMaxIpLength); }

void IpReassembly::giveUp(Iterator it, Outcome why) {
  ++counts_.datagrams[why];
  counts_.heldBytes -= it->bytes;
  --counts_.heldDatagrams;
  byKey_.erase(it->key);
  datagrams_.erase(it);
}

void IpReassembly::expire(Clock::time_point now) {
  if (now < nextExpiry_) return;
  nextExpiry_ = Clock::time_point::max();
  for (auto it = datagrams_.begin(); it != datagrams_.end();) {
    const auto here = it++;
    if (here->deadline <= now) {
      giveUp(here, kTimeout);
    } else {
      nextExpiry_ = std::min(nextExpiry_, here->deadline);
    }
  }
}

void IpReassembly::release() {
  counts_.heldBytes -= wholeBytes_;
  wholeBytes_ = 0;
  whole_.clear();
  datagram_.clear();
}

IpReassembly::Result IpReassembly::add(std::span<const uint8_t> packet, const FragmentView& view,
                                       const divert::DivertAddress& addr, Clock::time_point now) {
  release();
  expire(now);

  Key key{};
  key[0] = view.ipv6 ? 6 : 4;
  key[1] = view.protocol;
  for (int i = 0; i < 4; ++i) key[2 + i] = static_cast<uint8_t>(view.id >> (24 - 8 * i));
  if (view.ipv6) {
    std::memcpy(&key[6], &packet[8], 32);
  } else {
    std::memcpy(&key[6], &packet[12], 8);
  }
  auto found = byKey_.find(key);

  // The kernels' checks of a fragment on its own: a fragment that is not
  // the last carries a multiple of 8 bytes, and the datagram stays within
  // the largest IP length. Either failing gives up the datagram.
  const uint32_t length = static_cast<uint32_t>(view.end - view.data);
  const uint32_t end = view.offset + length;
  const size_t unfragmentable = view.ipv6 ? view.headerEnd - kIPv6Header : view.headerEnd;
  const bool invalid = (view.more && (length == 0 || length % 8 != 0)) || end + unfragmentable > kMaxIpLength;
  if (found != byKey_.end()) {
    Datagram& d = *found->second;
    // A second end, or data past the end, contradicts the last fragment.
    const bool badEnd = view.more
                            ? d.last && end > d.total
                            : (d.last && end != d.total) ||
                                  std::any_of(d.fragments.begin(), d.fragments.end(),
                                              [end](const Fragment& f) { return f.offset + f.length > end; });
    if (invalid || badEnd) {
      giveUp(found->second, kInvalid);
      return Result::kDropped;
    }
    for (const Fragment& f : d.fragments) {
      const uint32_t fEnd = f.offset + f.length;
      if (end <= f.offset || view.offset >= fEnd) continue;
      if (view.offset >= f.offset && end <= fEnd) {
        ++counts_.duplicates;  // the kernel keeps the copy it had
        return Result::kHeld;
      }
      giveUp(found->second, kOverlap);
      return Result::kDropped;
    }
  } else if (invalid) {
    ++counts_.datagrams[kInvalid];
    return Result::kDropped;
  }

  const size_t cost = packet.size() + kFragmentOverhead;
  // Room for the fragment: the oldest datagrams (other than its own) go.
  const bool isNew = found == byKey_.end();
  const Iterator own = isNew ? datagrams_.end() : found->second;
  while (counts_.heldBytes + cost > kMaxBytes || (isNew && counts_.heldDatagrams >= kMaxDatagrams)) {
    auto oldest = datagrams_.begin();
    if (oldest == own) ++oldest;
    if (oldest == datagrams_.end()) {
      // Its own datagram alone fills the room.
      giveUp(own, kEvicted);
      return Result::kDropped;
    }
    giveUp(oldest, kEvicted);
  }

  Iterator it = own;
  if (isNew) {
    Datagram d;
    d.key = key;
    d.deadline = now + (view.ipv6 ? kIPv6Timeout : kIPv4Timeout);
    nextExpiry_ = std::min(nextExpiry_, d.deadline);
    datagrams_.push_back(std::move(d));
    it = std::prev(datagrams_.end());
    byKey_.emplace(key, it);
    ++counts_.heldDatagrams;
  }
  Datagram& d = *it;
  d.fragments.push_back(Fragment{std::vector<uint8_t>(packet.begin(), packet.end()), addr, view.offset,
                                 length, view.data, view.headerEnd, view.nextField, view.protocol});
  d.bytes += cost;
  counts_.heldBytes += cost;
  d.received += length;
  if (!view.more) {
    d.last = true;
    d.total = end;
  }
  // No two fragments overlap, so the data is complete once its bytes add
  // up to the datagram's length and the fragment at offset 0 is there.
  if (!d.last || d.received != d.total ||
      std::none_of(d.fragments.begin(), d.fragments.end(), [](const Fragment& f) { return f.offset == 0; })) {
    return Result::kHeld;
  }
  assemble(d);
  ++counts_.datagrams[kWhole];
  --counts_.heldDatagrams;
  wholeBytes_ = d.bytes;  // held until the next add
  whole_ = std::move(d.fragments);
  byKey_.erase(d.key);
  datagrams_.erase(it);
  return Result::kWhole;
}

void IpReassembly::assemble(Datagram& d) {
  const Fragment& first =
      *std::find_if(d.fragments.begin(), d.fragments.end(), [](const Fragment& f) { return f.offset == 0; });
  // The first fragment's headers up to its fragment fields, then the data.
  datagram_.assign(first.bytes.begin(), first.bytes.begin() + static_cast<ptrdiff_t>(first.headerEnd));
  const size_t header = datagram_.size();
  datagram_.resize(header + d.total);
  for (const Fragment& f : d.fragments) {
    std::memcpy(&datagram_[header + f.offset], &f.bytes[f.data], f.length);
  }
  uint8_t* p = datagram_.data();
  if (p[0] >> 4 == 6) {
    // The header before the fragment header now names what followed it.
    p[first.nextField] = first.protocol;
    putBe16(p + 4, static_cast<uint32_t>(datagram_.size() - kIPv6Header));
    return;
  }
  putBe16(p + 2, static_cast<uint32_t>(datagram_.size()));
  putBe16(p + 6, be16(p + 6) & 0x4000);  // don't fragment stays; no offset, no more fragments
  putBe16(p + 10, 0);
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < header; i += 2) sum += be16(p + i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  putBe16(p + 10, ~sum & 0xffff);
}

}  // namespace quelvane
