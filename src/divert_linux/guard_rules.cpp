#include "divert_linux/guard_rules.hpp"

// glibc's socket headers come before the kernel's, which then leave out
// their own copies of the same definitions.
#include <netinet/in.h>
#include <sys/socket.h>
// (the kernel's and the libraries' headers)
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/table.h>
#include <linux/if_arp.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/xt_NFQUEUE.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace quelvane::nfdivert {
namespace {

// The chains run after the host's own filter chains of the same hooks, so a
// packet the host drops anyway is never held for the guard, and after the
// kernel's defragmenting hook (priority -400), so that the guard reads whole
// datagrams (defragmentRule says how it is made to run).
constexpr int32_t kChainPriority = 10;
constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kDnsOverTlsPort = 853;

// How the divert rules hand a packet to the queue. The xtables NFQUEUE target
// (through nftables' compatibility layer) comes first: it works on kernels
// built without the native queue expression as well as on stock ones. The
// native expression serves kernels that lack the compatibility layer.
enum class QueueVerdict { kXtablesTarget, kNative };

struct Family {
  uint16_t nfproto;
  bool icmp;  // the guard matches ICMP over IPv4 only
};
constexpr Family kFamilies[] = {{NFPROTO_IPV4, true}, {NFPROTO_IPV6, false}};

struct Hook {
  const char* chain;
  uint32_t hooknum;
  bool skipLoopback;
};
constexpr Hook kHooks[] = {{"input", NF_INET_LOCAL_IN, true}, {"output", NF_INET_LOCAL_OUT, false}};

template <typename T>
T* checked(T* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

struct RuleDeleter {
  void operator()(nftnl_rule* r) const { nftnl_rule_free(r); }
};
using Rule = std::unique_ptr<nftnl_rule, RuleDeleter>;

// One nfnetlink transaction: the batch begin and end markers around the
// messages, every message asking for an acknowledgement.
class Batch {
 public:
  explicit Batch(uint32_t& seq) : seq_(seq), buf_(kBufferSize) {
    batch_ = checked(mnl_nlmsg_batch_start(buf_.data(), kBufferSize / 2));
    nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(batch_)), seq_++);
    mnl_nlmsg_batch_next(batch_);
  }
  ~Batch() { mnl_nlmsg_batch_stop(batch_); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void table(uint16_t type, uint16_t family, uint16_t flags, const uint32_t* tableFlags) {
    nftnl_table* t = checked(nftnl_table_alloc());
    nftnl_table_set_str(t, NFTNL_TABLE_NAME, kTableName);
    if (tableFlags != nullptr) nftnl_table_set_u32(t, NFTNL_TABLE_FLAGS, *tableFlags);
    nftnl_table_nlmsg_build_payload(header(type, family, flags), t);
    nftnl_table_free(t);
    mnl_nlmsg_batch_next(batch_);
  }

  void chain(uint16_t family, const Hook& hook) {
    nftnl_chain* c = checked(nftnl_chain_alloc());
    nftnl_chain_set_str(c, NFTNL_CHAIN_TABLE, kTableName);
    nftnl_chain_set_str(c, NFTNL_CHAIN_NAME, hook.chain);
    nftnl_chain_set_str(c, NFTNL_CHAIN_TYPE, "filter");
    nftnl_chain_set_u32(c, NFTNL_CHAIN_HOOKNUM, hook.hooknum);
    nftnl_chain_set_s32(c, NFTNL_CHAIN_PRIO, kChainPriority);
    nftnl_chain_set_u32(c, NFTNL_CHAIN_POLICY, NF_ACCEPT);
    nftnl_chain_nlmsg_build_payload(header(NFT_MSG_NEWCHAIN, family, NLM_F_CREATE), c);
    nftnl_chain_free(c);
    mnl_nlmsg_batch_next(batch_);
  }

  void rule(uint16_t family, const Rule& r) {
    nftnl_rule_nlmsg_build_payload(header(NFT_MSG_NEWRULE, family, NLM_F_CREATE | NLM_F_APPEND), r.get());
    mnl_nlmsg_batch_next(batch_);
  }

  // Sends the transaction and reads every answer. Returns 0 or the errno
  // value of the first message the kernel refused; a refused transaction
  // changes nothing.
  int send(mnl_socket* socket) {
    nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(batch_)), seq_++);
    mnl_nlmsg_batch_next(batch_);
    if (mnl_socket_sendto(socket, mnl_nlmsg_batch_head(batch_), mnl_nlmsg_batch_size(batch_)) < 0) {
      return errno;
    }
    // The kernel handles the whole transaction inside the send, so every
    // answer is already queued on the socket.
    int first = 0;
    std::vector<char> answer(kAnswerBufferSize);
    const int fd = mnl_socket_get_fd(socket);
    const unsigned portid = mnl_socket_get_portid(socket);
    for (;;) {
      const ssize_t n = recv(fd, answer.data(), answer.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK && first == 0) first = errno;
        break;
      }
      if (mnl_cb_run(answer.data(), static_cast<size_t>(n), 0, portid, nullptr, nullptr) < 0 && first == 0) {
        first = errno;
      }
    }
    return first;
  }

 private:
  static constexpr size_t kBufferSize = 2 * 65536;
  static constexpr size_t kAnswerBufferSize = 65536;

  nlmsghdr* header(uint16_t type, uint16_t family, uint16_t flags) {
    return nftnl_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(batch_)), type, family,
                                 flags | NLM_F_ACK, seq_++);
  }

  uint32_t& seq_;
  std::vector<char> buf_;
  mnl_nlmsg_batch* batch_;
};

void addExpr(const Rule& r, nftnl_expr* e) { nftnl_rule_add_expr(r.get(), e); }

// reg1 = meta `key`
void loadMeta(const Rule& r, uint32_t key) {
  nftnl_expr* e = checked(nftnl_expr_alloc("meta"));
  nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
  nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
  addExpr(r, e);
}

// reg1 = the transport header's destination port
void loadDestinationPort(const Rule& r) {
  nftnl_expr* e = checked(nftnl_expr_alloc("payload"));
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, NFT_PAYLOAD_TRANSPORT_HEADER);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, 2);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, 2);
  addExpr(r, e);
}

// The rule goes on only when reg1 equals `data`.
void compareEqual(const Rule& r, const void* data, uint32_t len) {
  nftnl_expr* e = checked(nftnl_expr_alloc("cmp"));
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
  nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, len);
  addExpr(r, e);
}

void matchProtocol(const Rule& r, uint8_t protocol) {
  loadMeta(r, NFT_META_L4PROTO);
  compareEqual(r, &protocol, sizeof protocol);
}

void matchDestinationPort(const Rule& r, uint16_t port) {
  const uint16_t wire = htons(port);
  loadDestinationPort(r);
  compareEqual(r, &wire, sizeof wire);
}

void acceptVerdict(const Rule& r) {
  nftnl_expr* e = checked(nftnl_expr_alloc("immediate"));
  nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
  nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, NF_ACCEPT);
  addExpr(r, e);
}

void queueVerdict(const Rule& r, QueueVerdict how) {
  if (how == QueueVerdict::kNative) {
    nftnl_expr* e = checked(nftnl_expr_alloc("queue"));
    nftnl_expr_set_u16(e, NFTNL_EXPR_QUEUE_NUM, kQueueNumber);
    nftnl_expr_set_u16(e, NFTNL_EXPR_QUEUE_TOTAL, 1);
    nftnl_expr_set_u16(e, NFTNL_EXPR_QUEUE_FLAGS, NFT_QUEUE_FLAG_BYPASS);
    addExpr(r, e);
    return;
  }
  nftnl_expr* e = checked(nftnl_expr_alloc("target"));
  nftnl_expr_set_str(e, NFTNL_EXPR_TG_NAME, "NFQUEUE");
  nftnl_expr_set_u32(e, NFTNL_EXPR_TG_REV, 3);
  // The kernel wants the target's data padded to 8 bytes; libnftnl takes
  // ownership of the malloc'ed buffer.
  constexpr size_t kInfoSize = 8;
  static_assert(sizeof(xt_NFQ_info_v3) <= kInfoSize);
  auto* info = static_cast<xt_NFQ_info_v3*>(std::calloc(1, kInfoSize));
  if (info == nullptr) {
    nftnl_expr_free(e);
    throw std::bad_alloc();
  }
  info->queuenum = kQueueNumber;
  info->queues_total = 1;
  info->flags = NFQ_FLAG_BYPASS;
  nftnl_expr_set(e, NFTNL_EXPR_TG_INFO, info, kInfoSize);
  addExpr(r, e);
}

void logVerdict(const Rule& r) {
  nftnl_expr* e = checked(nftnl_expr_alloc("log"));
  nftnl_expr_set_u16(e, NFTNL_EXPR_LOG_GROUP, kLogGroup);
  addExpr(r, e);
}

// The kernel defragments before the filter hooks only in a namespace where
// connection tracking is in use for the family; a rule that reads the
// tracking state makes nftables take it into use for as long as the rule
// exists. The rule decides nothing: it has no verdict.
void defragmentRule(const Rule& r) {
  nftnl_expr* e = checked(nftnl_expr_alloc("ct"));
  nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, NFT_CT_STATE);
  nftnl_expr_set_u32(e, NFTNL_EXPR_CT_DREG, NFT_REG_1);
  addExpr(r, e);
}

Rule newRule(uint16_t family, const Hook& hook) {
  Rule r(checked(nftnl_rule_alloc()));
  nftnl_rule_set_u32(r.get(), NFTNL_RULE_FAMILY, family);
  nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, kTableName);
  nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, hook.chain);
  return r;
}

// Builds the whole install transaction for one way of queueing (ignored for
// sniff rules) and one choice of table ownership.
int installOnce(mnl_socket* socket, uint32_t& seq, RuleKind kind, QueueVerdict how, bool owned) {
  Batch batch(seq);
  const uint32_t ownerFlags = NFT_TABLE_F_OWNER;
  for (const Family& f : kFamilies) {
    // Creating the table first makes the delete valid whether or not a
    // leftover exists; the delete then takes the leftover with it.
    batch.table(NFT_MSG_NEWTABLE, f.nfproto, NLM_F_CREATE, nullptr);
    batch.table(NFT_MSG_DELTABLE, f.nfproto, 0, nullptr);
    batch.table(NFT_MSG_NEWTABLE, f.nfproto, NLM_F_CREATE, owned ? &ownerFlags : nullptr);
    for (const Hook& h : kHooks) {
      batch.chain(f.nfproto, h);
      if (h.skipLoopback) {
        Rule r = newRule(f.nfproto, h);
        loadMeta(r, NFT_META_IIFTYPE);
        const uint16_t loopback = ARPHRD_LOOPBACK;
        compareEqual(r, &loopback, sizeof loopback);
        acceptVerdict(r);
        batch.rule(f.nfproto, r);
      }
      struct Match {
        uint8_t protocol;
        uint16_t port;  // 0: any
      };
      std::vector<Match> matches;
      if (f.icmp) matches.push_back({IPPROTO_ICMP, 0});
      matches.push_back({IPPROTO_UDP, kDnsPort});
      matches.push_back({IPPROTO_TCP, kDnsPort});
      matches.push_back({IPPROTO_TCP, kDnsOverTlsPort});
      for (const Match& m : matches) {
        Rule r = newRule(f.nfproto, h);
        matchProtocol(r, m.protocol);
        if (m.port != 0) matchDestinationPort(r, m.port);
        if (kind == RuleKind::kDivert) {
          queueVerdict(r, how);
        } else {
          logVerdict(r);
        }
        batch.rule(f.nfproto, r);
      }
      {
        Rule r = newRule(f.nfproto, h);
        defragmentRule(r);
        batch.rule(f.nfproto, r);
      }
    }
  }
  return batch.send(socket);
}

}  // namespace

std::unique_ptr<GuardRules> GuardRules::install(RuleKind kind, int& error) {
  mnl_socket* socket = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (socket == nullptr) {
    error = errno;
    return nullptr;
  }
  if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) < 0) {
    error = errno;
    mnl_socket_close(socket);
    return nullptr;
  }
  std::unique_ptr<GuardRules> rules(new (std::nothrow) GuardRules(socket));
  if (!rules) {
    mnl_socket_close(socket);
    error = ENOMEM;
    return nullptr;
  }
  // Owned tables need Linux 5.12; an older kernel refuses the flag and gets
  // tables that a later run cleans up instead.
  struct Attempt {
    QueueVerdict how;
    bool owned;
  };
  const Attempt attempts[] = {{QueueVerdict::kXtablesTarget, true},
                              {QueueVerdict::kXtablesTarget, false},
                              {QueueVerdict::kNative, true},
                              {QueueVerdict::kNative, false}};
  int first = 0;
  for (const Attempt& a : attempts) {
    if (kind == RuleKind::kSniff && a.how == QueueVerdict::kNative) break;
    int err;
    try {
      err = installOnce(socket, rules->seq_, kind, a.how, a.owned);
    } catch (const std::bad_alloc&) {
      err = ENOMEM;
    }
    if (err == 0) return rules;
    if (first == 0) first = err;
    // Only a missing kernel feature is worth another way.
    if (err != EOPNOTSUPP && err != ENOENT && err != EINVAL && err != EAFNOSUPPORT) break;
  }
  rules->installed_ = false;
  error = first;
  return nullptr;
}

int GuardRules::remove() {
  if (!installed_) return 0;
  int err = 0;
  for (const Family& f : kFamilies) {
    // One transaction per family, so a missing ip6 table cannot keep the ip
    // one in place.
    try {
      Batch batch(seq_);
      batch.table(NFT_MSG_DELTABLE, f.nfproto, 0, nullptr);
      const int e = batch.send(socket_);
      if (e != 0 && e != ENOENT && err == 0) err = e;
    } catch (const std::bad_alloc&) {
      if (err == 0) err = ENOMEM;
    }
  }
  installed_ = false;
  return err;
}

GuardRules::~GuardRules() {
  remove();
  mnl_socket_close(socket_);
}

}  // namespace quelvane::nfdivert
