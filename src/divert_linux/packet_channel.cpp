#include "divert_linux/packet_channel.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <libnetfilter_log/libnetfilter_log.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "divert_linux/guard_rules.hpp"

namespace quelvane::nfdivert {
namespace {

constexpr uint32_t kCopyRange = 0xffff;
// One datagram holds one packet of at most kCopyRange bytes and its
// attributes.
constexpr size_t kReceiveBufferSize = kCopyRange + 8192;
// Room for a burst of packets in the socket before the kernel has to let
// them pass unqueued.
constexpr int kSocketBufferBytes = 8 << 20;

// True when the kernel lists `number` among this network namespace's queues
// or log groups, that is, another socket has bound it.
bool boundElsewhere(ChannelKind kind, uint16_t number) {
  std::ifstream in(kind == ChannelKind::kQueue ? "/proc/thread-self/net/netfilter/nfnetlink_queue"
                                               : "/proc/thread-self/net/netfilter/nfnetlink_log");
  for (std::string line; std::getline(in, line);) {
    unsigned listed = 0;
    if (std::istringstream(line) >> listed && listed == number) return true;
  }
  return false;
}

}  // namespace

PacketChannel::PacketChannel(ChannelKind kind, mnl_socket* socket)
    : kind_(kind), socket_(socket), buffer_(kReceiveBufferSize) {}

PacketChannel::~PacketChannel() { mnl_socket_close(socket_); }

std::unique_ptr<PacketChannel> PacketChannel::open(ChannelKind kind, int& error) {
  mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (socket == nullptr) {
    error = errno;
    return nullptr;
  }
  std::unique_ptr<PacketChannel> channel;
  try {
    channel.reset(new PacketChannel(kind, socket));
  } catch (const std::bad_alloc&) {
    mnl_socket_close(socket);
    error = ENOMEM;
    return nullptr;
  }
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    error = errno;
    return nullptr;
  }
  // A full socket must not turn into receive errors: the kernel accepts
  // what it cannot deliver (queue) or drops the copy (log).
  int one = 1;
  mnl_socket_setsockopt(socket, NETLINK_NO_ENOBUFS, &one, sizeof one);
  const int fd = mnl_socket_get_fd(socket);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBufferBytes, sizeof kSocketBufferBytes) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
  }

  alignas(nlmsghdr) char request[1024];
  if (kind == ChannelKind::kQueue) {
    nlmsghdr* bind = nfq_nlmsg_put(request, NFQNL_MSG_CONFIG, kQueueNumber);
    nfq_nlmsg_cfg_put_cmd(bind, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
    if ((error = channel->configure(bind)) != 0) return busyOr(kind, error);
    nlmsghdr* params = nfq_nlmsg_put(request, NFQNL_MSG_CONFIG, kQueueNumber);
    nfq_nlmsg_cfg_put_params(params, NFQNL_COPY_PACKET, kCopyRange);
    // When the queue is full the kernel accepts the packet instead of
    // dropping it: a slow guard never cuts the host off.
    mnl_attr_put_u32(params, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_FAIL_OPEN));
    mnl_attr_put_u32(params, NFQA_CFG_MASK, htonl(NFQA_CFG_F_FAIL_OPEN));
    if ((error = channel->configure(params)) != 0) return nullptr;
  } else {
    nlmsghdr* bind = nflog_nlmsg_put_header(request, NFULNL_MSG_CONFIG, AF_UNSPEC, kLogGroup);
    nflog_attr_put_cfg_cmd(bind, NFULNL_CFG_CMD_BIND);
    if ((error = channel->configure(bind)) != 0) return busyOr(kind, error);
    nlmsghdr* mode = nflog_nlmsg_put_header(request, NFULNL_MSG_CONFIG, AF_UNSPEC, kLogGroup);
    nflog_attr_put_cfg_mode(mode, NFULNL_COPY_PACKET, kCopyRange);
    // Each copy is sent at once rather than gathered with others for up to
    // a second: the program that sent a packet is then still there to be
    // found (flow_layer.hpp).
    mnl_attr_put_u32(mode, NFULA_CFG_QTHRESH, htonl(1));
    if ((error = channel->configure(mode)) != 0) return nullptr;
  }
  return channel;
}

std::unique_ptr<PacketChannel> PacketChannel::busyOr(ChannelKind kind, int& error) {
  // The kernel refuses a queue or group that another socket holds with the
  // same EPERM as a caller without the privilege; tell the two apart.
  if (error == EPERM && boundElsewhere(kind, kind == ChannelKind::kQueue ? kQueueNumber : kLogGroup)) {
    error = EBUSY;
  }
  return nullptr;
}

int PacketChannel::configure(nlmsghdr* request) {
  request->nlmsg_flags |= NLM_F_ACK;
  request->nlmsg_seq = ++configSeq_;
  if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) return errno;
  const unsigned portid = mnl_socket_get_portid(socket_);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    const int ret =
        mnl_cb_run(buffer_.data(), static_cast<size_t>(n), request->nlmsg_seq, portid, nullptr, nullptr);
    if (ret < 0) return errno;
    if (ret == MNL_CB_STOP) return 0;
  }
}

bool PacketChannel::parse(const nlmsghdr* message, ChannelPacket& packet) const {
  nlattr* payload = nullptr;
  if (kind_ == ChannelKind::kQueue) {
    if (message->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) return false;
    nlattr* attr[NFQA_MAX + 1] = {};
    if (nfq_nlmsg_parse(message, attr) < 0 || attr[NFQA_PACKET_HDR] == nullptr) return false;
    if (mnl_attr_get_payload_len(attr[NFQA_PACKET_HDR]) < sizeof(nfqnl_msg_packet_hdr)) return false;
    nfqnl_msg_packet_hdr header;
    std::memcpy(&header, mnl_attr_get_payload(attr[NFQA_PACKET_HDR]), sizeof header);
    packet.id = ntohl(header.packet_id);
    packet.hook = header.hook;
    packet.inInterface = attr[NFQA_IFINDEX_INDEV] ? ntohl(mnl_attr_get_u32(attr[NFQA_IFINDEX_INDEV])) : 0;
    packet.outInterface = attr[NFQA_IFINDEX_OUTDEV] ? ntohl(mnl_attr_get_u32(attr[NFQA_IFINDEX_OUTDEV])) : 0;
    payload = attr[NFQA_PAYLOAD];
  } else {
    if (message->nlmsg_type != ((NFNL_SUBSYS_ULOG << 8) | NFULNL_MSG_PACKET)) return false;
    nlattr* attr[NFULA_MAX + 1] = {};
    if (nflog_nlmsg_parse(message, attr) < 0) return false;
    packet.id = 0;
    packet.hook = 0;
    if (attr[NFULA_PACKET_HDR] != nullptr &&
        mnl_attr_get_payload_len(attr[NFULA_PACKET_HDR]) >= sizeof(nfulnl_msg_packet_hdr)) {
      nfulnl_msg_packet_hdr header;
      std::memcpy(&header, mnl_attr_get_payload(attr[NFULA_PACKET_HDR]), sizeof header);
      packet.hook = header.hook;
    }
    packet.inInterface = attr[NFULA_IFINDEX_INDEV] ? ntohl(mnl_attr_get_u32(attr[NFULA_IFINDEX_INDEV])) : 0;
    packet.outInterface =
        attr[NFULA_IFINDEX_OUTDEV] ? ntohl(mnl_attr_get_u32(attr[NFULA_IFINDEX_OUTDEV])) : 0;
    payload = attr[NFULA_PAYLOAD];
  }
  if (payload == nullptr) {
    packet.data = nullptr;
    packet.length = 0;
  } else {
    packet.data = static_cast<const uint8_t*>(mnl_attr_get_payload(payload));
    packet.length = mnl_attr_get_payload_len(payload);
  }
  return true;
}

int PacketChannel::next(ChannelPacket& packet) {
  for (;;) {
    while (offset_ < length_) {
      const auto* message = reinterpret_cast<const nlmsghdr*>(buffer_.data() + offset_);
      int left = static_cast<int>(length_ - offset_);
      if (!mnl_nlmsg_ok(message, left)) {
        offset_ = length_;
        break;
      }
      offset_ += NLMSG_ALIGN(message->nlmsg_len);
      // Anything else on the socket (the kernel's answer to a verdict that
      // named a packet no longer held) is of no use here.
      if (parse(message, packet)) return 0;
    }
    const ssize_t n = mnl_socket_recvfrom(socket_, buffer_.data(), buffer_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    length_ = static_cast<size_t>(n);
    offset_ = 0;
  }
}

int PacketChannel::verdict(uint32_t id, bool accept) {
  if (kind_ != ChannelKind::kQueue) return EINVAL;
  alignas(nlmsghdr) char request[256];
  nlmsghdr* message = nfq_nlmsg_put(request, NFQNL_MSG_VERDICT, kQueueNumber);
  nfq_nlmsg_verdict_put(message, static_cast<int>(id), accept ? NF_ACCEPT : NF_DROP);
  for (;;) {
    if (mnl_socket_sendto(socket_, message, message->nlmsg_len) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace quelvane::nfdivert
