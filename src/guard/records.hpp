// The plain records passed between the agent's parts. They are values: copied
// when they cross threads, never shared by pointer into another part's copy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace quelvane {

// One observed packet or one synthetic event. Field order is the JSON order.
struct Event {
  double TS = 0;          // seconds since the Unix epoch
  std::string Direction;  // "inbound", "outbound", "local" or "unknown"
  std::string Src;        // address text
  std::string Dst;        // address text
  std::string Protocol;   // "icmp", "tcp", "udp" or empty
  int64_t SrcPort = 0;
  int64_t DstPort = 0;
  int64_t Type = 0;  // ICMP type, 0 for TCP and UDP
  int64_t Code = 0;  // ICMP code, 0 for TCP and UDP
  std::string Action;    // verdict once the policy has run
  std::string Provider;  // "windivert" or "agent-skeleton"
  std::string Rule;      // label of the deciding rule, or empty
  // The block list whose rule decided the verdict, or empty. Written to the
  // stream and the event file only, after "rule".
  std::string List{};
  // The first question of a DNS query, when it could be read: the name in
  // presentation form and the type's mnemonic (or TYPE<n>). Both empty
  // otherwise; written to JSON only when set.
  std::string DnsName{};
  std::string DnsType{};
  // The program on this host that sent the packet, when it could be told:
  // its process id (0: no owner), the full path of its executable, the user
  // it runs as, and the system service it hosts where that service is the
  // one that asked (Windows' DNS Client). Written to the stream and the event
  // file only, after "dns_type"; GET /events stays as it was.
  uint32_t Pid = 0;
  std::string Process{};
  std::string User{};
  std::string Service{};
  // The user's id (Linux: the numeric uid; Windows: the SID string), which
  // rules on "user" may name instead of the name. Not written to JSON.
  std::string UserId{};

  bool operator==(const Event&) const = default;
};

// A rule as the client sent it: any JSON object, kept whole so that keys the
// evaluation does not read are echoed back. A JSON null element is an absent
// rule (nullopt): written back as null, evaluated as an object with no keys.
using RuleObject = std::optional<boost::json::object>;

// The policy a client installs. Mode and DefaultAction are kept exactly as
// written; they are lower-cased only when evaluated.
struct Policy {
  std::string Mode;
  std::string DefaultAction;
  std::vector<RuleObject> Rules;

  bool operator==(const Policy&) const = default;
};

// The policy the agent starts with.
Policy defaultPolicy();

// What a capture engine reports about itself.
struct CaptureStatus {
  bool Enabled = false;      // capture open and its loop reading packets
  bool DriverLevel = false;  // running through the kernel packet driver
  std::string Provider;      // "windivert" once the library loaded, else "fallback"
  std::string LastError;     // last failure or state change; empty when none

  bool operator==(const CaptureStatus&) const = default;
};

// Current wall-clock time as Event.TS: whole nanoseconds since the epoch,
// as a double, divided by 1e9.
double eventTimeNow();

}  // namespace quelvane
