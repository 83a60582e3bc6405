#include <fcntl.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/bpf_linux.hpp"
#include "platform/process_owner.hpp"
#include "platform/started_owners.hpp"

namespace quelvane {

namespace {

// What else a read of a process told.
struct ProcessRead {
  std::optional<uint64_t> startTime;  // nullopt when it could not be read
  bool thread = false;                // the pid is a thread's, not a process's
};

// The owner as /proc tells it now; nullopt when the process is gone.
std::optional<ProcessOwner> readProcessOwner(uint32_t pid, ProcessRead* read = nullptr);

// What /proc/<pid>/status tells: the effective uid ("Uid:\treal\teffective
// ...") and the thread group ("Tgid:\t...").
struct Status {
  std::optional<uid_t> uid;
  uint32_t tgid = 0;
};

// Opens `name` under the process folder `dir` for reading.
FILE* openIn(int dir, const char* name) {
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "re");
  if (!f) ::close(fd);
  return f;
}

Status readStatus(int dir) {
  Status status;
  FILE* f = openIn(dir, "status");
  if (!f) return status;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long real = 0, effective = 0, tgid = 0;
    if (std::sscanf(line, "Tgid:\t%lu", &tgid) == 1) {
      status.tgid = static_cast<uint32_t>(tgid);
    } else if (std::sscanf(line, "Uid:\t%lu\t%lu", &real, &effective) == 2) {
      status.uid = static_cast<uid_t>(effective);
      break;
    }
  }
  std::fclose(f);
  return status;
}

// The start time of the process (field 22 of its stat, in clock ticks
// since boot); nullopt when it is gone. The name (field 2) may hold any
// character: the fields are counted from its closing parenthesis.
std::optional<uint64_t> readStartTime(int dir) {
  const int fd = openat(dir, "stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buffer[n] = 0;
  const char* p = std::strrchr(buffer, ')');
  if (!p) return std::nullopt;
  // After ") " come fields 3 onwards; field 22 is the 20th of them.
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p + 1, ' ');
    if (!p) return std::nullopt;
  }
  unsigned long long start = 0;
  if (std::sscanf(p + 1, "%llu", &start) != 1) return std::nullopt;
  return start;
}

// The folder of process `pid`, open: reads through it name that process
// only, never one that took its pid after it ended. -1 when it is gone.
int openProcess(uint32_t pid) {
  return ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The user name of `uid`, or empty when the user database has none.
std::string userName(uid_t uid) {
  std::vector<char> buffer(1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    return rc == 0 && found && found->pw_name ? std::string(found->pw_name) : std::string();
  }
}

constexpr std::chrono::seconds kRecentFor{2};
constexpr size_t kRecentOwners = 4096;
constexpr uint64_t kRecentOwnerBytes = uint64_t{2} << 20;

// The owners of the processes read lately, for a process that ended since:
// a program that opens two sockets (glibc's resolver asks for A and AAAA on
// two) may be gone by the time the second is asked about. A process that
// runs is always read afresh, so a reused pid never gets an old owner
// while its process runs; one that ended is named from here for
// kRecentFor. Bounded by kRecentOwners owners and kRecentOwnerBytes.
class RecentOwners {
 public:
  using Clock = std::chrono::steady_clock;

  void keep(const ProcessOwner& owner) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    // The size a copy takes (texts of up to 15 bytes live inside the string).
    const uint64_t size = sizeof(Entry) + 4 * sizeof(void*) + textBytes(owner.process) +
                          textBytes(owner.user) + textBytes(owner.userId) + textBytes(owner.service);
    if (auto it = owners_.find(owner.pid); it != owners_.end()) {
      bytes_ -= it->second.bytes;
      owners_.erase(it);
    }
    if (owners_.size() >= kRecentOwners || bytes_ + size > kRecentOwnerBytes) {
      std::erase_if(owners_, [&](const auto& entry) {
        const bool old = now - entry.second.at >= kRecentFor;
        if (old) bytes_ -= entry.second.bytes;
        return old;
      });
      // Still full of owners read in the last moments: none is kept.
      if (owners_.size() >= kRecentOwners || bytes_ + size > kRecentOwnerBytes) return;
    }
    try {
      owners_.emplace(owner.pid, Entry{owner, now, size});
      bytes_ += size;
    } catch (const std::bad_alloc&) {
    }
  }

  std::optional<ProcessOwner> ended(uint32_t pid) {
    std::lock_guard lock(mu_);
    const auto it = owners_.find(pid);
    if (it == owners_.end() || Clock::now() - it->second.at >= kRecentFor) return std::nullopt;
    return it->second.owner;
  }

  uint64_t bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  struct Entry {
    ProcessOwner owner;
    Clock::time_point at;
    uint64_t bytes;  // counted in bytes_
  };
  static uint64_t textBytes(const std::string& s) { return s.size() > 15 ? s.size() + 1 : 0; }

  std::mutex mu_;
  std::unordered_map<uint32_t, Entry> owners_;
  uint64_t bytes_ = 0;
};

RecentOwners& recentOwners() {
  static RecentOwners* r = new RecentOwners;  // never destroyed: lookups may run at exit
  return *r;
}

constexpr size_t kStartedOwners = 4096;
constexpr uint64_t kStartedOwnerBytes = uint64_t{2} << 20;

// The owners of processes read as they started, for those that ended before
// their packet's owner was asked for.
StartedOwners& startedOwners() {
  static StartedOwners* s = new StartedOwners(kStartedOwners, kStartedOwnerBytes);  // never destroyed
  return *s;
}

// Where a tracepoint's field sits in the record its programs are given,
// from the event's format file ("field:pid_t pid;\toffset:12;..."); -1 when
// the event or the field is not there.
int fieldOffset(const std::string& event, const std::string& field) {
  std::ifstream in("/sys/kernel/tracing/events/" + event + "/format");
  for (std::string line; std::getline(in, line);) {
    const size_t name = line.find(" " + field + ";");
    const size_t at = line.find("offset:");
    if (name == std::string::npos || at == std::string::npos || name > at) continue;
    return std::atoi(line.c_str() + at + 7);
  }
  return -1;
}

int eventId(const std::string& event) {
  std::ifstream in("/sys/kernel/tracing/events/" + event + "/id");
  int id = -1;
  return in >> id ? id : -1;
}

// What the programs write to the ring: the parent and the new process for
// a new process, 0 and the process for an exec.
struct StartRecord {
  uint32_t parent;
  uint32_t pid;
};

// At sched_process_exec: {0, pid}.
std::vector<bpf_insn> execProgram(int ring, int pidAt) {
  using namespace bpf;
  Program p;
  p << load(BPF_W, r2, r1, static_cast<int16_t>(pidAt)) << store(BPF_W, r10, -4, r2)
    << storeImm(BPF_W, r10, -8, 0);
  p.map(r1, ring) << movReg(r2, r10) << addImm(r2, -8) << movImm(r3, sizeof(StartRecord)) << movImm(r4, 0)
                  << call(BPF_FUNC_ringbuf_output) << movImm(r0, 0) << exitInsn();
  return p.finish();
}

// At task_newtask, for a new process (not a thread): {the calling process,
// the new one}. The new process runs the caller's executable until it execs.
std::vector<bpf_insn> newTaskProgram(int ring, int pidAt, int flagsAt) {
  using namespace bpf;
  constexpr int32_t kCloneThread = 0x00010000;
  Program p;
  p << movReg(r6, r1) << load(BPF_DW, r2, r6, static_cast<int16_t>(flagsAt)) << andImm(r2, kCloneThread);
  p.jump(BPF_JNE, r2, 0, "out");
  p << load(BPF_W, r2, r6, static_cast<int16_t>(pidAt)) << store(BPF_W, r10, -4, r2)
    << call(BPF_FUNC_get_current_pid_tgid) << rshImm(r0, 32) << store(BPF_W, r10, -8, r0);
  p.map(r1, ring) << movReg(r2, r10) << addImm(r2, -8) << movImm(r3, sizeof(StartRecord)) << movImm(r4, 0)
                  << call(BPF_FUNC_ringbuf_output);
  p.label("out") << movImm(r0, 0) << exitInsn();
  return p.finish();
}

// Reads each process as it starts: two tracepoint programs (exec, and new
// processes, which run their parent's executable until they exec) report
// the pid on a ring buffer, and a thread of its own wakes on it and reads
// /proc at once, while the program has its whole run ahead of it. The
// programs stay attached for the life of the agent.
class ProcessStarts {
 public:
  // Attaches the programs and starts the thread; an empty text when that
  // worked, else why not.
  std::string start() {
    char ns[64] = {};
    // The tracepoints tell pids as the first pid namespace sees them.
    if (readlink("/proc/self/ns/pid", ns, sizeof ns - 1) <= 0 || std::string(ns) != "pid:[4026531836]")
      return "not in the first pid namespace";
    const int execPid = fieldOffset("sched/sched_process_exec", "pid");
    const int newPid = fieldOffset("task/task_newtask", "pid");
    const int newFlags = fieldOffset("task/task_newtask", "clone_flags");
    const int execId = eventId("sched/sched_process_exec");
    const int newId = eventId("task/task_newtask");
    if (execPid < 8 || newPid < 8 || newFlags < 8 || execId < 0 || newId < 0)
      return "the tracepoints are not readable under /sys/kernel/tracing";
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const int ringFd = bpf::createMap(BPF_MAP_TYPE_RINGBUF, 0, 0, kRingBytes, 0);
    if (ringFd < 0) return std::string("no ring buffer: ") + std::strerror(errno);
    if (!ring_.map(ringFd, kRingBytes, page)) {
      ::close(ringFd);
      return std::string("ring buffer not mapped: ") + std::strerror(errno);
    }
    // New processes first, so that no process is missed between the two.
    const struct {
      std::vector<bpf_insn> code;
      int id;
    } programs[2] = {{newTaskProgram(ring_.fd, newPid, newFlags), newId},
                     {execProgram(ring_.fd, execPid), execId}};
    for (const auto& program : programs) {
      const int fd =
          bpf::loadProgram(program.code, BPF_PROG_TYPE_TRACEPOINT, static_cast<bpf_attach_type>(0));
      if (fd < 0) return std::string("program refused: ") + std::strerror(errno);
      const std::string error = attachTracepoint(fd, program.id);
      ::close(fd);  // the events hold it
      if (!error.empty()) return error;
    }
    std::thread(&ProcessStarts::run, this).detach();
    return {};
  }

 private:
  static constexpr uint32_t kRingBytes = 256 * 1024;  // 16,384 reports of 16 bytes

  // A perf event for tracepoint `id` running `program`. The tracepoint's
  // programs run wherever it fires: one event, on the first CPU that takes
  // it, serves every CPU (the kernel refuses the same program twice).
  static std::string attachTracepoint(int program, int id) {
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    for (long cpu = 0; cpu < cpus; ++cpu) {
      perf_event_attr attr{};
      attr.type = PERF_TYPE_TRACEPOINT;
      attr.size = sizeof attr;
      attr.config = static_cast<uint64_t>(id);
      attr.sample_period = 1;
      attr.sample_type = PERF_SAMPLE_RAW;
      attr.wakeup_events = 1;
      const int fd = static_cast<int>(
          syscall(__NR_perf_event_open, &attr, -1, static_cast<int>(cpu), -1, PERF_FLAG_FD_CLOEXEC));
      if (fd < 0) {
        if (errno == ENODEV) continue;  // a CPU that is not online
        return std::string("perf event refused: ") + std::strerror(errno);
      }
      if (ioctl(fd, PERF_EVENT_IOC_SET_BPF, program) != 0 || ioctl(fd, PERF_EVENT_IOC_ENABLE, 0) != 0) {
        const int e = errno;
        ::close(fd);
        return std::string("program not attached: ") + std::strerror(e);
      }
      return {};  // the event stays open for the life of the agent
    }
    return "no CPU to attach to";
  }

  void run() {
    pollfd ready{ring_.fd, POLLIN, 0};
    for (;;) {
      StartRecord r;
      while (ring_.next(r, [](const unsigned char* p, uint32_t n, StartRecord& out) {
        if (n < sizeof out) return false;
        std::memcpy(&out, p, sizeof out);
        return true;
      }))
        read(r);
      if (poll(&ready, 1, -1) < 0 && errno != EINTR) return;
    }
  }

  static void read(const StartRecord& r) {
    ProcessRead how;
    std::optional<ProcessOwner> owner = readProcessOwner(r.pid, &how);
    if (how.thread) return;
    if (owner) {
      startedOwners().started(*owner, how.startTime.value_or(0));
      return;
    }
    if (r.parent == 0) return;
    // A new process that ended before it was read ran its parent's
    // executable as its parent's user, unless it exec'ed first (then its
    // exec's report names it, if it is read in time).
    std::optional<ProcessOwner> parent = readProcessOwner(r.parent);
    if (!parent) parent = startedOwners().find(r.parent, std::nullopt);
    if (!parent) return;
    parent->pid = r.pid;
    startedOwners().started(*parent, 0);
  }

  bpf::Ring ring_;
};

std::atomic<bool> watching{false};

void watchOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* starts = new ProcessStarts;  // never destroyed: its thread runs to the end
    const std::string error = starts->start();
    if (error.empty()) {
      watching.store(true, std::memory_order_release);
    } else {
      // The processes are then read when their packets are, as before.
      std::fprintf(stderr, "owners: process starts not watched (%s)\n", error.c_str());
    }
  });
}

}  // namespace

bool watchProcessStarts() {
  watchOnce();
  return watching.load(std::memory_order_acquire);
}

std::optional<ProcessOwner> lookUpProcessOwner(uint32_t pid) {
  if (pid == 0) return std::nullopt;
  watchOnce();
  // A process that runs is read afresh: its user may have changed since it
  // started.
  std::optional<ProcessOwner> owner = readProcessOwner(pid);
  if (owner) {
    recentOwners().keep(*owner);
    return owner;
  }
  if ((owner = recentOwners().ended(pid))) return owner;
  if (!watching.load(std::memory_order_acquire)) return std::nullopt;
  // Ended: named as it was read when it started. One that has not been
  // waited for yet still has its start time, which must be the kept one's;
  // one waited for is the last process that started with its pid.
  std::optional<uint64_t> live;
  if (const int dir = openProcess(pid); dir >= 0) {
    live = readStartTime(dir);
    ::close(dir);
  }
  return startedOwners().find(pid, live);
}

uint64_t recentProcessOwnerBytes() { return recentOwners().bytes() + startedOwners().bytes(); }
uint64_t recentProcessOwnerBytesLimit() { return kRecentOwnerBytes + kStartedOwnerBytes; }

namespace {

std::optional<ProcessOwner> readProcessOwner(uint32_t pid, ProcessRead* read) {
  const int dir = openProcess(pid);
  if (dir < 0) return std::nullopt;
  std::array<char, 4096> path;
  const ssize_t n = readlinkat(dir, "exe", path.data(), path.size());
  // A kernel thread has no executable; a path that fills the buffer may be cut.
  const Status status = n > 0 && static_cast<size_t>(n) < path.size() ? readStatus(dir) : Status{};
  if (read) {
    read->startTime = readStartTime(dir);
    read->thread = status.tgid != 0 && status.tgid != pid;
  }
  ::close(dir);
  if (!status.uid) return std::nullopt;  // gone between the reads, or no executable
  std::string_view exe(path.data(), static_cast<size_t>(n));
  // An executable removed or replaced since it started (an upgrade) is
  // still the program that runs: its path without the kernel's mark.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());

  ProcessOwner owner;
  owner.pid = pid;
  owner.process = exe;
  owner.userId = std::to_string(*status.uid);
  owner.user = userName(*status.uid);
  if (owner.user.empty()) owner.user = owner.userId;
  return owner;
}

}  // namespace

OwnerNaming platformOwnerNaming() { return OwnerNaming::kPosix; }

}  // namespace quelvane
