#include "platform/process_owner.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "temp_folder.hpp"
#endif

namespace quelvane {
namespace {

uint32_t ownPid() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return static_cast<uint32_t>(getpid());
#endif
}

// The test program's own executable, as the system names it.
std::filesystem::path ownExecutable() {
#ifdef _WIN32
  wchar_t path[32768];
  const DWORD n = GetModuleFileNameW(nullptr, path, 32768);
  return std::filesystem::path(std::wstring(path, n));
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

TEST(ProcessOwner, OwnProcess) {
  const std::optional<ProcessOwner> owner = lookUpProcessOwner(ownPid());
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->pid, ownPid());
  const std::u8string want = ownExecutable().u8string();
  EXPECT_EQ(owner->process, std::string(want.begin(), want.end()));
  EXPECT_FALSE(owner->user.empty());
  EXPECT_FALSE(owner->userId.empty());
  EXPECT_TRUE(owner->service.empty());
#ifdef _WIN32
  EXPECT_TRUE(owner->userId.starts_with("S-1-")) << owner->userId;
  // DOMAIN\name, or the SID itself when the account has no name.
  EXPECT_TRUE(owner->user.find('\\') != std::string::npos || owner->user == owner->userId) << owner->user;
#else
  EXPECT_EQ(owner->userId, std::to_string(geteuid()));
  const passwd* entry = getpwuid(geteuid());
  EXPECT_EQ(owner->user, entry ? std::string(entry->pw_name) : owner->userId);
#endif
}

TEST(ProcessOwner, NoOwnerForPidsWithoutAProgram) {
  // 0 is no process; the other is beyond every pid either system hands out.
  for (const uint32_t pid : {0u, 4'000'000'000u}) EXPECT_FALSE(lookUpProcessOwner(pid)) << pid;
}

#ifndef _WIN32

// Reads one byte or the end of the pipe `fd`; false at the end.
bool readByte(int fd) {
  char c;
  ssize_t n;
  while ((n = read(fd, &c, 1)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

// The owner of `pid` once `done` holds for it (lookups are answered from
// what the process start reader has read so far); the last lookup's answer
// after 10 seconds otherwise.
template <typename Done>
std::optional<ProcessOwner> waitForOwner(uint32_t pid, Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<ProcessOwner> owner;
  while (!((owner = lookUpProcessOwner(pid)) && done(*owner)) && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  return owner;
}
std::optional<ProcessOwner> waitForOwner(uint32_t pid) {
  return waitForOwner(pid, [](const ProcessOwner&) { return true; });
}

// A child process that runs `setup`, then lives until the test lets it end.
class Child {
 public:
  // Returns once the child has run `setup`; pid() is -1 when that failed.
  template <typename Setup>
  explicit Child(Setup setup) {
    int hold[2], ready[2];
    if (pipe(hold) != 0 || pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(hold[1]);
      close(ready[0]);
      if (!setup()) _exit(1);
      if (write(ready[1], "r", 1) != 1) _exit(1);
      readByte(hold[0]);
      _exit(0);
    }
    close(hold[0]);
    close(ready[1]);
    hold_ = hold[1];
    const bool set = readByte(ready[0]);
    close(ready[0]);
    if (!set) reap();
  }
  ~Child() { reap(); }
  pid_t pid() const { return pid_; }
  // Lets the child end and waits for it; returns its exit status.
  int reap() {
    if (hold_ >= 0) close(hold_);
    hold_ = -1;
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

TEST(ProcessOwner, ProcessOfAnotherUser) {
  ASSERT_EQ(geteuid(), 0u) << "needs root to start a process as another user";
  constexpr uid_t kNobody = 65534;
  Child child([] { return setgid(kNobody) == 0 && setuid(kNobody) == 0; });
  ASSERT_GT(child.pid(), 0);
  const std::optional<ProcessOwner> owner = lookUpProcessOwner(static_cast<uint32_t>(child.pid()));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->userId, "65534");
  const passwd* entry = getpwuid(kNobody);
  EXPECT_EQ(owner->user, entry ? std::string(entry->pw_name) : "65534");
  const std::u8string want = ownExecutable().u8string();
  EXPECT_EQ(owner->process, std::string(want.begin(), want.end()));
  EXPECT_EQ(child.reap(), 0);
}

// A process read while it ran is still named once it has ended (a copy of
// its packet may be read after it): the owner it had. One never read while
// it ran has none, unless process starts are watched: then it has the
// owner read as it started (a forked child runs its parent's executable).
TEST(ProcessOwner, EndedProcessKeepsOnlyTheOwnerReadWhileItRanOrAsItStarted) {
  Child read([] { return true; });
  const uint32_t pid = static_cast<uint32_t>(read.pid());
  const std::optional<ProcessOwner> running = lookUpProcessOwner(pid);
  ASSERT_TRUE(running);
  read.reap();
  const std::optional<ProcessOwner> ended = lookUpProcessOwner(pid);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->pid, pid);
  EXPECT_EQ(ended->process, running->process);
  EXPECT_EQ(ended->userId, running->userId);
  EXPECT_GT(recentProcessOwnerBytes(), 0u);
  EXPECT_LE(recentProcessOwnerBytes(), recentProcessOwnerBytesLimit());

  Child unread([] { return true; });
  const uint32_t other = static_cast<uint32_t>(unread.pid());
  unread.reap();
  if (!watchProcessStarts()) {
    EXPECT_FALSE(lookUpProcessOwner(other));
    return;
  }
  const std::optional<ProcessOwner> started = waitForOwner(other);
  ASSERT_TRUE(started);
  EXPECT_EQ(started->pid, other);
  EXPECT_EQ(started->process, running->process);
}

// A program that ran another executable and ended before anyone asked is
// named by that executable as /proc told it (the link resolved), once its
// start has been read. The program runs for a second: the start is read
// within a millisecond or so, but a sanitizer build's reader on a busy
// machine may take far longer than /bin/true lives.
TEST(ProcessOwner, ProgramThatEndedBeforeItWasAskedForIsNamedFromItsStart) {
  if (!watchProcessStarts()) GTEST_SKIP() << "process starts are not watched here";
  const std::filesystem::path want = std::filesystem::canonical("/bin/sleep");
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sleep", "sleep", "1", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(status, 0);
  // The start is read as the program runs; the fork's report names it
  // after this test first, the exec's after /bin/sleep.
  std::optional<ProcessOwner> owner;
  waitForOwner(static_cast<uint32_t>(pid), [&](const ProcessOwner& o) { return o.process == want.string(); });
  owner = lookUpProcessOwner(static_cast<uint32_t>(pid));
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->process, want.string());
  EXPECT_EQ(owner->userId, std::to_string(geteuid()));
}

class ProcessOwnerFiles : public testing_support::TempFolderTest {};

// A program whose file was removed while it runs (replaced by an upgrade)
// is named by the path it was started from.
TEST_F(ProcessOwnerFiles, DeletedExecutableKeepsItsPath) {
  const std::filesystem::path copy = dir_ / "asker";
  std::filesystem::copy_file("/bin/sleep", copy);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    execl(copy.c_str(), "asker", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  // The pipe's write end closes with the exec: the program runs from then on.
  close(fds[1]);
  ASSERT_FALSE(readByte(fds[0]));
  close(fds[0]);
  std::filesystem::remove(copy);
  const std::optional<ProcessOwner> owner = lookUpProcessOwner(static_cast<uint32_t>(pid));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->process, copy.string());
}

#endif

}  // namespace
}  // namespace quelvane
