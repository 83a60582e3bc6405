#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/dynamic_library.hpp"
#include "platform/service.hpp"
#include "platform/service_folder_windows.hpp"
#include "platform/signals.hpp"
#include "platform/wide_text_windows.hpp"

namespace quelvane {
namespace {

// Set by runAgent before the dispatcher starts, read by serviceMain.
AgentMain agentMain = nullptr;
int agentArgc = 0;
char** agentArgv = nullptr;
bool asService = false;

// The status last reported; the control handler (on the dispatcher's thread)
// and the agent's threads report through it one at a time.
std::mutex statusMu;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
SERVICE_STATUS status{};

void reportLocked(DWORD state, DWORD waitHint) {
  if (statusHandle == nullptr || status.dwCurrentState == SERVICE_STOPPED) return;
  status.dwCurrentState = state;
  status.dwWaitHint = waitHint;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      {
        std::lock_guard lock(statusMu);
        if (status.dwCurrentState != SERVICE_RUNNING) return NO_ERROR;
        // The orderly shutdown waits up to 3 s for requests in progress.
        reportLocked(SERVICE_STOP_PENDING, 10000);
      }
      requestShutdown();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

std::filesystem::path serviceFolder();

// Tells whoever looks after the machine why the service stops, where no
// local user can have put words of their own: the system's event log (and
// standard error, for a service host that keeps it).
void reportToEventLog(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  const std::wstring wide = std::filesystem::path(std::u8string(line.begin(), line.end())).wstring();
  if (HANDLE source = RegisterEventSourceW(nullptr, L"quelvane")) {
    const wchar_t* strings[] = {wide.c_str()};
    ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
  }
}

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  // The first argument is the service's name; its start parameters that
  // follow are not used: options come from its command line (the binary
  // path it was created with), as on a console.
  {
    std::lock_guard lock(statusMu);
    statusHandle = RegisterServiceCtrlHandlerExW(argc > 0 ? argv[0] : L"", onControl, nullptr);
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    reportLocked(SERVICE_START_PENDING, 10000);
  }
  // The log and the policy live in the service's folder: one it cannot keep
  // to itself is one it does not use.
  std::filesystem::path dir = serviceFolder();
  if (dir.empty()) {
    reportToEventLog("quelvane: cannot find %ProgramData%, the service's folder is not there");
    endProcess(1);
  }
  if (const std::string why = secureServiceFolder(dir); !why.empty()) {
    const std::u8string name = dir.u8string();
    reportToEventLog("quelvane: the service's folder " + std::string(name.begin(), name.end()) +
                     " is not used: " + why);
    endProcess(1);
  }
  endProcess(agentMain(agentArgc, agentArgv));
}

// Whether the parent process is the service control manager (services.exe),
// which starts every service. Only then is the dispatcher worth asking:
// from a console it fails at once on Windows, but under wine it may wait
// seconds for a control pipe first.
bool startedByServiceManager() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return true;  // let the dispatcher decide
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  std::wstring parentName;
  std::vector<std::pair<DWORD, std::wstring>> processes;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    processes.emplace_back(entry.th32ProcessID, entry.szExeFile);
  }
  CloseHandle(snapshot);
  for (const auto& [pid, name] : processes) {
    if (pid == parent && parent != 0) parentName = name;
  }
  return _wcsicmp(parentName.c_str(), L"services.exe") == 0;
}

}  // namespace

int runAgent(AgentMain agent, int argc, char** argv) {
  agentMain = agent;
  agentArgc = argc;
  agentArgv = argv;
  asService = startedByServiceManager();
  SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L""), serviceMain}, {nullptr, nullptr}};
  // Blocks while the service runs; the service's thread ends the process.
  if (asService && StartServiceCtrlDispatcherW(table)) return 0;
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: not started by the service
  // control manager, so a console program (or a child of any other).
  asService = false;
  return agent(argc, argv);
}

bool runningAsService() { return asService; }

namespace {

// %ProgramData%\quelvane; empty when the shell cannot say where
// %ProgramData% is. Asked of the shell rather than of the environment, where
// a service may lack it (wine's services do). The service made it its own
// before the agent started (serviceMain).
std::filesystem::path serviceFolder() {
  wchar_t* programData = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData))) return {};
  const std::filesystem::path dir = std::filesystem::path(programData) / L"quelvane";
  CoTaskMemFree(programData);
  return dir;
}

// The DACL of the service's folder: SYSTEM and Administrators full control,
// inherited by every file and folder inside; protected, so that nothing of
// %ProgramData%'s own permissions comes in.
constexpr const wchar_t* kFolderDacl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

class LocalMemory {
 public:
  LocalMemory() = default;
  ~LocalMemory() { LocalFree(p_); }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  void** out() { return &p_; }
  void* get() const { return p_; }

 private:
  void* p_ = nullptr;
};

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  std::string out = toUtf8(text);
  LocalFree(text);
  return out;
}

// Whether `sid` is the account this process runs as (SYSTEM for a service
// of the LocalSystem account).
bool isOwnAccount(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  std::vector<unsigned char> user(256);
  DWORD size = 0;
  bool own = false;
  if (GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size)) {
    own = EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  }
  CloseHandle(token);
  return own;
}

}  // namespace

std::string secureServiceFolder(const std::filesystem::path& dir) {
  // Created owned by Administrators, whichever account the service runs as
  // (one that may not give that ownership cannot keep the folder either).
  LocalMemory created;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW((std::wstring(L"O:BA") + kFolderDacl).c_str(),
                                                            SDDL_REVISION_1, created.out(), nullptr)) {
    return "cannot make its permissions: " + lastErrorText();
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, created.get(), FALSE};
  // Only where nothing is: wine "creates" a folder over a link to one.
  const DWORD byName = GetFileAttributesW(dir.c_str());
  if (byName == INVALID_FILE_ATTRIBUTES && !CreateDirectoryW(dir.c_str(), &attributes) &&
      GetLastError() != ERROR_ALREADY_EXISTS) {
    return "cannot create it: " + lastErrorText();
  }

  // Whether made just now or there already, looked at through a handle on
  // the name itself, never on what a junction or link leads to.
  HANDLE h = CreateFileW(dir.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "cannot open it: " + lastErrorText();
  std::string why;
  BY_HANDLE_FILE_INFORMATION info{};
  PSID owner = nullptr;
  LocalMemory descriptor;
  if (!GetFileInformationByHandle(h, &info)) {
    why = "cannot look at it: " + lastErrorText();
  } else if (((info.dwFileAttributes | (byName == INVALID_FILE_ATTRIBUTES ? 0 : byName)) &
              FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // Asked of the name before it was opened as well: wine tells a link by
    // that alone.
    why = "it is a junction or other reparse point, not a plain folder";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    why = "it is not a folder";
  } else if (const DWORD err = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                               nullptr, nullptr, descriptor.out());
             err != ERROR_SUCCESS) {
    SetLastError(err);
    why = "cannot read its owner: " + lastErrorText();
  } else if (!IsWellKnownSid(owner, WinLocalSystemSid) &&
             !IsWellKnownSid(owner, WinBuiltinAdministratorsSid) && !isOwnAccount(owner)) {
    // The service's own account made it, or may do all it could do anyway.
    why = "it is owned by " + sidText(owner) + ", not by SYSTEM or Administrators";
  } else {
    LocalMemory wanted;
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderDacl, SDDL_REVISION_1, wanted.out(),
                                                              nullptr) ||
        !GetSecurityDescriptorDacl(wanted.get(), &present, &dacl, &defaulted)) {
      why = "cannot make its permissions: " + lastErrorText();
    } else if (const DWORD set = SetSecurityInfo(
                   h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                   nullptr, nullptr, dacl, nullptr);
               set != ERROR_SUCCESS) {
      SetLastError(set);
      why = "cannot set its permissions: " + lastErrorText();
    }
  }
  CloseHandle(h);
  return why;
}

std::FILE* openServiceLog() {
  if (!asService) return nullptr;
  const std::filesystem::path dir = serviceFolder();
  if (dir.empty()) return nullptr;
  // Binary: the lines are UTF-8 and end with a line feed, as on the console.
  return _wfopen((dir / L"quelvane.log").c_str(), L"ab");
}

std::string servicePolicyFile() {
  if (!asService) return {};
  const std::filesystem::path dir = serviceFolder();
  if (dir.empty()) return {};
  const std::u8string text = (dir / L"policy.json").u8string();
  return std::string(text.begin(), text.end());
}

std::string serviceEventFile() {
  if (!asService) return {};
  const std::filesystem::path dir = serviceFolder();
  if (dir.empty()) return {};
  const std::u8string text = (dir / L"events.json").u8string();
  return std::string(text.begin(), text.end());
}

void reportServing() {
  std::lock_guard lock(statusMu);
  reportLocked(SERVICE_RUNNING, 0);
}

void endProcess(int exitStatus) {
  std::fflush(nullptr);
  {
    std::lock_guard lock(statusMu);
    status.dwWin32ExitCode = exitStatus == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(exitStatus);
    reportLocked(SERVICE_STOPPED, 0);
  }
  std::_Exit(exitStatus);
}

}  // namespace quelvane
