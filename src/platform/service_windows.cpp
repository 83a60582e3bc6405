#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/service.hpp"
#include "platform/signals.hpp"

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

// %ProgramData%\quelvane, created if missing; empty when the shell cannot
// say where %ProgramData% is. Asked of the shell rather than of the
// environment, where a service may lack it (wine's services do).
std::filesystem::path serviceFolder() {
  wchar_t* programData = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &programData))) return {};
  const std::filesystem::path dir = std::filesystem::path(programData) / L"quelvane";
  CoTaskMemFree(programData);
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir;
}

}  // namespace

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
