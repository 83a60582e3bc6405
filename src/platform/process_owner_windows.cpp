#include <windows.h>
// After windows.h, whose types it uses.
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/process_owner.hpp"
#include "platform/wide_text_windows.hpp"

namespace quelvane {

namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct ServiceHandleCloser {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using UniqueServiceHandle = std::unique_ptr<SC_HANDLE__, ServiceHandleCloser>;

// The full Win32 path of the process's executable.
std::optional<std::string> imagePath(HANDLE process) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return toUtf8({buffer.data(), size});
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 4);
  }
}

// The SID string of `sid`, as S-1-5-21-...
std::string sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = toUtf8(text);
  LocalFree(text);
  return out;
}

// DOMAIN\name of `sid`, or empty when no account has it.
std::string accountName(PSID sid) {
  DWORD nameSize = 0, domainSize = 0;
  SID_NAME_USE use;
  LookupAccountSidW(nullptr, sid, nullptr, &nameSize, nullptr, &domainSize, &use);
  if (nameSize == 0) return {};
  std::wstring name(nameSize, L'\0'), domain(domainSize, L'\0');
  if (!LookupAccountSidW(nullptr, sid, name.data(), &nameSize, domain.data(), &domainSize, &use)) return {};
  name.resize(nameSize);
  domain.resize(domainSize);
  if (domain.empty()) return toUtf8(name);
  return toUtf8(domain + L"\\" + name);
}

// Fills the user of the process's token: its SID string and account name.
bool readTokenUser(HANDLE process, ProcessOwner& owner) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return false;
  const UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return false;
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  owner.userId = sidText(sid);
  if (owner.userId.empty()) return false;
  owner.user = accountName(sid);
  if (owner.user.empty()) owner.user = owner.userId;
  return true;
}

// True when the file name of `path` is svchost.exe, the host of the
// system's shared services.
bool isServiceHost(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  const std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  constexpr std::string_view kHost = "svchost.exe";
  if (name.size() != kHost.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != kHost[i]) return false;
  }
  return true;
}

// The process id of the DNS Client service ("Dnscache"), which sends the
// queries of most programs. Asked of the service manager again after a few
// seconds, and sooner when another service host is looked up, since the
// service may have been restarted in a new one; never more than once a
// second for that, as a host runs many services of its own.
class DnsClientService {
 public:
  bool runsIn(uint32_t pid, const std::string& path) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    const bool stale = !asked_ || now - askedAt_ > kKeep;
    const bool mismatch = pid != pid_ && now - askedAt_ > kRecheck && isServiceHost(path);
    if (stale || mismatch) {
      pid_ = ask();
      askedAt_ = now;
      asked_ = true;
    }
    return pid_ != 0 && pid == pid_;
  }

 private:
  static constexpr std::chrono::seconds kKeep{5};
  static constexpr std::chrono::seconds kRecheck{1};

  static uint32_t ask() {
    const UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return 0;
    const UniqueServiceHandle service(OpenServiceW(manager.get(), L"Dnscache", SERVICE_QUERY_STATUS));
    if (!service) return 0;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
      return 0;
    }
    return status.dwCurrentState == SERVICE_RUNNING ? status.dwProcessId : 0;
  }

  std::mutex mutex_;
  uint32_t pid_ = 0;
  bool asked_ = false;
  std::chrono::steady_clock::time_point askedAt_{};
};

}  // namespace

std::optional<ProcessOwner> lookUpProcessOwner(uint32_t pid) {
  // Pid 0 is the idle process and 4 the kernel ("System"): neither is a
  // program that sends through a socket of its own.
  if (pid == 0 || pid == 4) return std::nullopt;
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  // A process that has ended but is still held open by a handle keeps its
  // pid, so what is read of it is still that process's.
  ProcessOwner owner;
  owner.pid = pid;
  std::optional<std::string> path = imagePath(process.get());
  if (!path) return std::nullopt;
  owner.process = std::move(*path);
  if (!readTokenUser(process.get(), owner)) return std::nullopt;
  static DnsClientService dnsClient;
  if (dnsClient.runsIn(pid, owner.process)) owner.service = "Dnscache";
  return owner;
}

uint64_t recentProcessOwnerBytes() { return 0; }
uint64_t recentProcessOwnerBytesLimit() { return 0; }

bool watchProcessStarts() { return false; }

OwnerNaming platformOwnerNaming() { return OwnerNaming::kWindows; }

}  // namespace quelvane
