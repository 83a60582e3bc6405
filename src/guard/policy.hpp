// Policy evaluation: the first matching rule decides an event's verdict.
//
// A stored policy is a PolicySnapshot: its JSON text exactly as GET /policy
// echoes it, plus an index of its rules that finds the first matching rule
// without scanning the list. PolicyBuilder makes one, rule by rule, from the
// policy reader or from a Policy record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "guard/records.hpp"
#include "platform/process_owner.hpp"

namespace quelvane {

class ListSet;  // guard/name_lists.hpp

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
// The rules read word for word: the agent judges through PolicySnapshot's
// index, and the tests check that index against this reference.
// Rules on "process" and "user" compare as `naming` says (the platform's
// way unless told).
bool ruleMatches(const RuleObject& rule, const Event& event);
// The same with the block lists in force, which "dns_list" rules name (none:
// such a rule matches nothing).
bool ruleMatches(const RuleObject& rule, const Event& event, const ListSet* lists,
                 OwnerNaming naming = platformOwnerNaming());
bool ruleMatches(const RuleObject& rule, const Event& event, OwnerNaming naming);

// Fills in what a client left empty: mode "monitor", default action "allow".
void completePolicy(Policy& policy);

class PolicySnapshot;

// The parts of a captured packet that a policy's enforced blocking looks
// at beyond its addresses: the transport header (protocol, ports, ICMP type
// and code) and a DNS query's question (name and type). A packet the
// capture cannot read as far is not passed in block mode.
enum PacketFields : uint8_t { kFieldTransport = 1, kFieldQuestion = 2 };

// How a DNS query that a rule blocks is answered: kDrop sends nothing (the
// asker waits out its timeout); the others answer at once with NXDOMAIN, a
// null address (0.0.0.0 or ::) or REFUSED. Over TCP every answer but kDrop
// resets the connection.
enum class DnsAnswer : uint8_t { kDrop, kNxdomain, kNull, kRefused };

// Collects a policy's rules in list order: each rule's JSON text as the
// writer writes it, and, for the rules that can decide a verdict, what the
// index needs. Nothing is kept of the rule objects themselves, so a policy
// costs about the size of its JSON.
class PolicyBuilder {
 public:
  // `naming`: how rules on "process" and "user" compare (see ruleMatches).
  explicit PolicyBuilder(OwnerNaming naming = platformOwnerNaming());
  ~PolicyBuilder();
  PolicyBuilder(PolicyBuilder&&) noexcept;
  PolicyBuilder& operator=(PolicyBuilder&&) noexcept;

  // Appends a rule; nullptr is an absent rule (JSON null).
  void addRule(const boost::json::object* rule);
  void addRule(const RuleObject& rule) { addRule(rule ? &*rule : nullptr); }

  size_t ruleCount() const { return ends_.size(); }
  // Room for rule texts of about `bytes` in all (a hint; they may grow beyond).
  void reserveText(size_t bytes) { text_.reserve(bytes); }
  // The JSON text of rule `i`, "null" for an absent rule.
  std::string_view ruleText(size_t i) const;
  // Forgets every rule collected so far.
  void clear();

  // The snapshot of a policy with these rules. Mode and default action are
  // stored as given (complete them first where the policy is to be stored).
  // The builder is left empty.
  std::shared_ptr<const PolicySnapshot> build(std::string_view mode, std::string_view defaultAction);

  struct Compiled;  // what the index is made from (policy.cpp)

 private:
  friend class PolicySnapshot;
  struct Parts;
  Parts finish(std::string_view mode, std::string_view defaultAction);

  std::string text_;            // the rules' JSON texts, separated by commas
  std::vector<uint32_t> ends_;  // where each rule's text ends in text_
  std::unique_ptr<Compiled> compiled_;
};

// A stored policy: immutable once built, so evaluations share it by pointer
// without holding a lock.
class PolicySnapshot {
 public:
  // The snapshot of a policy record (its mode and default action as given).
  explicit PolicySnapshot(const Policy& policy, OwnerNaming naming = platformOwnerNaming());
  ~PolicySnapshot();
  PolicySnapshot(const PolicySnapshot&) = delete;
  PolicySnapshot& operator=(const PolicySnapshot&) = delete;

  // The policy's JSON, as GET /policy writes it (without the final line feed).
  std::string_view json() const { return std::string_view(*body_).substr(0, body_->size() - 1); }
  // The same followed by a line feed, to be shared by responses.
  const std::shared_ptr<const std::string>& body() const { return body_; }
  size_t ruleCount() const { return ruleCount_; }

  // Sets event.Action to the verdict and, when a rule matched, event.Rule to
  // its label. `runModeLower` is the agent's run mode, lower-cased. Returns
  // how a DNS query is to be answered if the verdict blocks it: the
  // deciding rule's "dns_answer", or its default (kNxdomain for a rule that
  // constrains the DNS name, type or list, kDrop otherwise, and kDrop when no
  // rule matched). A "dns_list" rule looks its list up in `lists` (none, or
  // a list not in it: the rule matches nothing); when such a rule decides,
  // event.List is set to the list's name and the list's hits are counted.
  DnsAnswer judge(Event& event, std::string_view runModeLower, const ListSet* lists = nullptr) const;

  // The PacketFields that a blocking rule of this policy, or its default
  // action "block", looks at; none when the policy's mode does not block.
  // A rule on addresses alone counts as one on the transport header: the
  // capture judges only packets whose transport header it read.
  uint8_t blockFields() const;

  struct Index;  // policy.cpp

 private:
  friend class PolicyBuilder;
  explicit PolicySnapshot(PolicyBuilder::Parts parts);

  std::shared_ptr<const std::string> body_;
  size_t ruleCount_ = 0;
  std::unique_ptr<const Index> index_;
};

}  // namespace quelvane
