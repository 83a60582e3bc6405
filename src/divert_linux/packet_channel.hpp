// The netlink socket that the guard's packets arrive on: the NFQUEUE queue
// of the divert rules, where each packet waits for a verdict, or the NFLOG
// group of the sniff rules, which delivers copies.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct mnl_socket;
struct nlmsghdr;

namespace quelvane::nfdivert {

enum class ChannelKind { kQueue, kLog };

struct ChannelPacket {
  const uint8_t* data = nullptr;  // from the IP header on
  uint32_t length = 0;            // bytes at `data` (the copy may be shorter than the packet)
  uint32_t id = 0;                // queue only: the id a verdict names
  uint8_t hook = 0;               // netfilter hook: 1 input, 3 output
  uint32_t inInterface = 0;       // the interface it arrived on (input), 0 if none
  uint32_t outInterface = 0;      // the interface it leaves by (output), 0 if none
};

class PacketChannel {
 public:
  // Opens the socket and binds the queue (kQueueNumber, full copies, accept
  // when the queue is full) or the log group (kLogGroup, full copies).
  // Returns null with `error` set to an errno value; EBUSY means another
  // process holds the queue or group.
  static std::unique_ptr<PacketChannel> open(ChannelKind kind, int& error);

  ~PacketChannel();  // closing the socket unbinds; the kernel drops what is still held
  PacketChannel(const PacketChannel&) = delete;
  PacketChannel& operator=(const PacketChannel&) = delete;

  // Waits for the next packet. Returns 0 or an errno value. On success
  // `packet` points into this channel's buffer until the next call.
  // REQUIRES: one caller at a time.
  int next(ChannelPacket& packet);

  // Queue only: gives packet `id` its verdict. Returns 0 or an errno value.
  // May be called while another thread waits in next().
  int verdict(uint32_t id, bool accept);

 private:
  PacketChannel(ChannelKind kind, mnl_socket* socket);
  int configure(nlmsghdr* request);
  // For a refused bind: null, with `error` turned into EBUSY when another
  // socket holds the queue or group.
  static std::unique_ptr<PacketChannel> busyOr(ChannelKind kind, int& error);
  // Takes the packet out of one message; false for any other message.
  bool parse(const nlmsghdr* message, ChannelPacket& packet) const;

  const ChannelKind kind_;
  mnl_socket* const socket_;
  std::vector<uint8_t> buffer_;  // the last datagram read
  size_t length_ = 0;            // bytes of it held
  size_t offset_ = 0;            // where its next unread message starts
  uint32_t configSeq_ = 0;
};

}  // namespace quelvane::nfdivert
