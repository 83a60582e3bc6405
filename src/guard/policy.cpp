// Placeholder: every event is allowed. Replaced by the real evaluation.
#include "guard/policy.hpp"

namespace quelvane {

struct PolicySnapshot::Compiled {};

NumberConstraint numberRule(const boost::json::value*) { return {}; }
bool fmtSscanf(std::string_view, int64_t&) { return false; }
bool ruleMatches(const RuleObject&, const Event&) { return true; }

void completePolicy(Policy& policy) {
  if (policy.Mode.empty()) policy.Mode = "monitor";
  if (policy.DefaultAction.empty()) policy.DefaultAction = "allow";
}

PolicySnapshot::PolicySnapshot(Policy policy) : policy_(std::move(policy)) {}
PolicySnapshot::~PolicySnapshot() = default;

void PolicySnapshot::judge(Event& event, std::string_view) const { event.Action = "allow"; }

}  // namespace quelvane
