#include "platform/started_owners.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quelvane {
namespace {

ProcessOwner owner(uint32_t pid, const std::string& process) {
  ProcessOwner o;
  o.pid = pid;
  o.process = process;
  o.user = "root";
  o.userId = "0";
  return o;
}

// A pid that another process took is never named after the process kept
// for it: a live process whose start time differs gets nothing, and the
// new process's start replaces the old owner.
TEST(StartedOwners, ReusedPidNeverGetsTheOldOwner) {
  StartedOwners owners(16, 1 << 20);
  owners.started(owner(700, "/usr/bin/dig"), 1000);
  const struct {
    std::optional<uint64_t> live;
    bool named;
  } cases[] = {
      {1000, true},          // still the process read as it started (not waited for yet)
      {std::nullopt, true},  // ended and waited for: the last one that started with the pid
      {1001, false},         // a later process took the pid
      {0, false},
  };
  for (const auto& c : cases) {
    const std::optional<ProcessOwner> found = owners.find(700, c.live);
    EXPECT_EQ(found.has_value(), c.named) << (c.live ? std::to_string(*c.live) : "ended");
    if (found) {
      EXPECT_EQ(found->process, "/usr/bin/dig");
    }
  }
  owners.started(owner(700, "/usr/bin/curl"), 1500);
  EXPECT_FALSE(owners.find(700, 1000));
  EXPECT_EQ(owners.find(700, std::nullopt)->process, "/usr/bin/curl");
  EXPECT_EQ(owners.size(), 1u);
}

// Bounded in owners and in bytes; the owner kept longest goes first, and a
// pid started over and over does not push the others out.
TEST(StartedOwners, BoundedByOwnersAndBytesOldestFirst) {
  StartedOwners owners(3, 1 << 20);
  for (uint32_t pid = 1; pid <= 5; ++pid) owners.started(owner(pid, "/bin/sh"), pid);
  EXPECT_EQ(owners.size(), 3u);
  EXPECT_FALSE(owners.find(1, std::nullopt));
  EXPECT_FALSE(owners.find(2, std::nullopt));
  for (uint64_t start = 10; start < 10'000; ++start) owners.started(owner(5, "/bin/sh"), start);
  EXPECT_TRUE(owners.find(3, std::nullopt));
  EXPECT_TRUE(owners.find(4, std::nullopt));
  EXPECT_EQ(owners.size(), 3u);

  const std::string longPath = "/opt/" + std::string(200, 'p') + "/program";
  const uint64_t each = StartedOwners::sizeOf(owner(1, longPath));
  StartedOwners small(100, 2 * each);
  for (uint32_t pid = 1; pid <= 10; ++pid) {
    small.started(owner(pid, longPath), pid);
    EXPECT_LE(small.bytes(), 2 * each);
  }
  EXPECT_EQ(small.size(), 2u);
  EXPECT_TRUE(small.find(10, std::nullopt));
  // An owner larger than the whole bound is not kept.
  StartedOwners tiny(100, each - 1);
  tiny.started(owner(1, longPath), 1);
  EXPECT_EQ(tiny.size(), 0u);
  EXPECT_EQ(tiny.bytes(), 0u);
}

}  // namespace
}  // namespace quelvane
