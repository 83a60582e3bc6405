#include "divert_linux/injected_packets.hpp"

#include <cstring>

namespace quelvane::nfdivert {
namespace {

constexpr uint8_t kIcmp = 1;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kIcmpV6 = 58;
constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kDnsOverTlsPort = 853;

// Equal bytes, but for the fields of an IPv4 header that a raw socket's
// send fills in: total length (2-3), identification (4-5, when zero) and
// header checksum (10-11). The lengths are equal already.
bool sameAsSent(const uint8_t* sent, const uint8_t* queued, size_t length) {
  if (length < 20 || (sent[0] >> 4) != 4) return std::memcmp(sent, queued, length) == 0;
  const bool idFilledIn = sent[4] == 0 && sent[5] == 0;
  return std::memcmp(sent, queued, 2) == 0 && (idFilledIn || std::memcmp(sent + 4, queued + 4, 2) == 0) &&
         std::memcmp(sent + 6, queued + 6, 4) == 0 && std::memcmp(sent + 12, queued + 12, length - 12) == 0;
}

}  // namespace

bool InjectedPackets::mayComeBack(const uint8_t* packet, uint32_t length) {
  if (length == 0) return false;
  uint8_t protocol = 0;
  size_t transport = 0;
  switch (packet[0] >> 4) {
    case 4:
      if (length < 20) return true;
      // A fragment: what the rules see of it depends on the kernel's
      // reassembly.
      if ((packet[6] & 0x3f) != 0 || packet[7] != 0) return true;
      protocol = packet[9];
      if (protocol == kIcmp) return true;
      transport = size_t{packet[0] & 0x0fu} * 4;
      break;
    case 6:
      if (length < 40) return true;
      protocol = packet[6];
      if (protocol == kIcmpV6) return false;
      // Extension headers: the kernel walks them, this does not.
      if (protocol != kTcp && protocol != kUdp) return true;
      transport = 40;
      break;
    default:
      return false;  // the injector refuses it
  }
  if (protocol != kTcp && protocol != kUdp) return false;
  if (length < transport + 4) return true;
  const uint16_t port = static_cast<uint16_t>(packet[transport + 2] << 8 | packet[transport + 3]);
  return port == kDnsPort || (protocol == kTcp && port == kDnsOverTlsPort);
}

void InjectedPackets::add(const uint8_t* packet, uint32_t length, Clock::time_point now) {
  expire(now);
  if (length > kMaxBytes) return;
  while (!packets_.empty() && (packets_.size() >= kMaxPackets || bytes_ + length > kMaxBytes)) {
    bytes_ -= packets_.front().bytes.size();
    packets_.pop_front();
  }
  packets_.push_back({now, std::vector<uint8_t>(packet, packet + length)});
  bytes_ += length;
}

bool InjectedPackets::take(const uint8_t* packet, uint32_t length, Clock::time_point now) {
  expire(now);
  for (auto it = packets_.begin(); it != packets_.end(); ++it) {
    if (it->bytes.size() != length || !sameAsSent(it->bytes.data(), packet, length)) continue;
    bytes_ -= length;
    packets_.erase(it);
    return true;
  }
  return false;
}

void InjectedPackets::expire(Clock::time_point now) {
  while (!packets_.empty() && now - packets_.front().added >= kLifetime) {
    bytes_ -= packets_.front().bytes.size();
    packets_.pop_front();
  }
}

}  // namespace quelvane::nfdivert
