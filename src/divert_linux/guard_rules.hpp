// The nftables rules that hand the guard's packets to user space: a table
// named "quelvane" in the ip family and one in the ip6 family, each with an
// input and an output chain. Nothing else of the host's firewall is read or
// changed. Every rule is built here from fixed values; no outside input ever
// reaches one.
#pragma once

#include <cstdint>
#include <memory>

struct mnl_socket;

namespace quelvane::nfdivert {

// Queue number of the divert rules and group number of the sniff rules.
inline constexpr uint16_t kQueueNumber = 24873;
inline constexpr uint16_t kLogGroup = 24873;
inline constexpr char kTableName[] = "quelvane";

enum class RuleKind {
  kDivert,  // matching packets go to queue kQueueNumber, accepted when nobody listens
  kSniff,   // copies of matching packets go to log group kLogGroup
};

// The guard's tables, installed for the lifetime of this object.
//
// Matching: IPv4 ICMP; UDP to port 53; TCP to ports 53 and 853; over IPv4 and
// IPv6. The input chains skip packets that arrive on a loopback device, so
// the host's loopback traffic is seen once, on the output path. No rule lets
// a packet through by its mark or by anything else a program can set on its
// own socket: what the layer injects itself is known again in the queue
// (injected_packets.hpp).
class GuardRules {
 public:
  // Installs the tables in one transaction that first removes a table of the
  // same name left by an earlier run that could not clean up. Where the
  // kernel supports it the tables belong to this object's netlink socket, so
  // the kernel removes them when the process ends, however it ends.
  // Returns null with `error` set to an errno value on failure; the host's
  // ruleset is then unchanged.
  static std::unique_ptr<GuardRules> install(RuleKind kind, int& error);

  ~GuardRules();  // same as remove(), errors ignored
  GuardRules(const GuardRules&) = delete;
  GuardRules& operator=(const GuardRules&) = delete;

  // Removes the tables. Returns 0 or an errno value; a table that is already
  // gone is not an error. Idempotent.
  int remove();

 private:
  explicit GuardRules(mnl_socket* socket) : socket_(socket) {}

  mnl_socket* socket_;  // owns the tables where the kernel supports owners
  uint32_t seq_ = 0;
  bool installed_ = true;
};

}  // namespace quelvane::nfdivert
