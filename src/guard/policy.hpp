// Policy evaluation: the first matching rule decides an event's verdict.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/json/value.hpp>

#include "guard/records.hpp"

namespace quelvane {

// A numeric rule constraint: `present` is false when the value constrains
// nothing.
struct NumberConstraint {
  int64_t number = 0;
  bool present = false;
};

// Reads a numeric constraint from a rule value (nullptr: the key is missing).
NumberConstraint numberRule(const boost::json::value* value);

// Parses a decimal integer from the start of `text` (leading white space and
// one sign allowed, reading stops at the first non-digit). Writes `out` and
// returns true on success only.
bool fmtSscanf(std::string_view text, int64_t& out);

// True when `rule` matches `event` (an absent rule matches every event).
// The literal reading of the matching rules: the agent judges with the
// compiled PolicySnapshot, and the tests hold that to this function.
bool ruleMatches(const RuleObject& rule, const Event& event);

// Fills in what a client left empty: mode "monitor", default action "allow".
void completePolicy(Policy& policy);

// A stored policy together with its rules prepared for evaluation. Immutable
// once built, so evaluations share it by pointer without holding a lock.
class PolicySnapshot {
 public:
  explicit PolicySnapshot(Policy policy);
  ~PolicySnapshot();
  PolicySnapshot(const PolicySnapshot&) = delete;
  PolicySnapshot& operator=(const PolicySnapshot&) = delete;

  const Policy& policy() const { return policy_; }

  // Sets event.Action to the verdict and, when a rule matched, event.Rule to
  // its label. `runModeLower` is the agent's run mode, lower-cased.
  void judge(Event& event, std::string_view runModeLower) const;

 private:
  struct Compiled;
  Policy policy_;
  std::unique_ptr<const Compiled> compiled_;
};

}  // namespace quelvane
