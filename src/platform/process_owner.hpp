// Who a process is: the full path of its executable and the user it runs
// as, told from its process id. The packet capture names the program behind
// a packet with it once per socket or flow, not once per packet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quelvane {

struct ProcessOwner {
  uint32_t pid = 0;
  std::string process;  // full path of the executable
  // Linux: the user name, or the numeric uid when it has none. Windows:
  // DOMAIN\name, or the SID string when it has none.
  std::string user;
  // Linux: the numeric uid. Windows: the SID string. Rules on "user" match
  // either this or `user`.
  std::string userId;
  // Windows: "Dnscache" when the process is the svchost.exe that runs the
  // DNS Client service; empty otherwise and on Linux.
  std::string service;
};

// The owner of process `pid`; nullopt when the process is gone or cannot be
// read (no access). Costs a few system calls: callers keep the result for
// the life of the socket or flow it was asked for. Linux: a process read
// while it ran is still named for 2 seconds after it ended, from a table
// of at most 4,096 owners and 2 MiB; with process starts watched (below),
// one that ended is named as it was read when it started, until its pid
// starts another process or the table (4,096 owners, 2 MiB) drops it.
std::optional<ProcessOwner> lookUpProcessOwner(uint32_t pid);

// Linux: reads every process as it starts (exec, and new processes), so
// that a program that ends right after sending is still named. Started by
// the first call of this or lookUpProcessOwner; where the kernel refuses
// (no tracefs, no right), says so once on standard error and lookups read
// processes when asked, as without it. Returns whether starts are watched
// (always false on Windows, where it does nothing).
bool watchProcessStarts();

// The bytes the owners of ended processes take, and their bound (both 0 on
// Windows, which keeps none).
uint64_t recentProcessOwnerBytes();
uint64_t recentProcessOwnerBytesLimit();

// How the platform compares a rule's program and user with an owner: POSIX
// paths and names are exact; Windows ignores case, takes "/" for a backslash, and
// a program's file name without ".exe" for the one with it.
enum class OwnerNaming : uint8_t { kPosix, kWindows };
OwnerNaming platformOwnerNaming();

}  // namespace quelvane
