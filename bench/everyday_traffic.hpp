// What the benchmarks feed the agent: the packets a desktop host's guard sees
// in a day (pings, DNS over UDP, TCP and TLS, and TCP the guard ignores), the
// host's own addresses, and a ten-rule policy of the kind a client installs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "guard/policy.hpp"
#include "guard/records.hpp"
#include "guard/state.hpp"

namespace quelvane::bench {

using Packet = std::vector<uint8_t>;

// A fixed mix of whole IPv4 and IPv6 packets with real-looking headers and
// payloads, in the order the benchmarks cycle through them.
std::vector<Packet> everydayPackets();

// The host's address texts: loopback, one IPv4 and two IPv6 interface
// addresses, and a container bridge.
AddressSet hostAddresses();

// Ten rules: blocks, logs, a disabled rule, and rules that the mix reaches
// only after testing all the others; mode "block", default "allow".
Policy tenRulePolicy();

// A State in run mode "block" holding the ten-rule policy, with its event
// list already full (1000 events) from the mix.
std::unique_ptr<State> everydayState(bool countFigures = true);

// The event the baseline appends: an outbound ping judged by a rule.
Event judgedPing();

// The `i`-th name of a large block list: 2 to 4 labels, distinct for each
// `i`, none of them equal to or below another, and none of them
// "example.org" or below it.
std::string blocklistName(int64_t i);

// An outbound UDP query for `name`, type A, as the packet parser reads it.
Event dnsQuery(std::string name);

}  // namespace quelvane::bench
