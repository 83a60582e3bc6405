// A stand-in for the host of the DNS Client service, for the end-to-end test
// under wine, which has no such service: built as svchost.exe, registered
// with the service control manager (as "Dnscache", or under another name for
// a host of some other service) and started by it. Once it reports itself
// running it writes its process id to a file, so that the test can name that
// process in the stand-in divert library's flow events; then it waits to be
// stopped.
//
//   svchost.exe <service name> <pid file>
#include <windows.h>

#include <string>

namespace {

std::wstring serviceName;
std::wstring pidFile;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopRequested = nullptr;

void report(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = NO_ERROR;
  SetServiceStatus(statusHandle, &status);
}

// Writes the pid to a file beside the pid file and renames it into place,
// so that the test never reads it half written.
bool writePid() {
  const std::wstring partial = pidFile + L".partial";
  const HANDLE file =
      CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const std::string text = std::to_string(GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  const bool wrote = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                     written == text.size();
  CloseHandle(file);
  return wrote && MoveFileExW(partial.c_str(), pidFile.c_str(), MOVEFILE_REPLACE_EXISTING);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  if (code == SERVICE_CONTROL_STOP || code == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING);
    SetEvent(stopRequested);
  }
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  statusHandle = RegisterServiceCtrlHandlerExW(serviceName.c_str(), control, nullptr);
  if (!statusHandle) return;
  stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Running before the pid is written: once the test sees the file, the
  // service manager reports this process as the service's.
  report(SERVICE_RUNNING);
  if (stopRequested && writePid()) WaitForSingleObject(stopRequested, INFINITE);
  report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  serviceName = argv[1];
  pidFile = argv[2];
  SERVICE_TABLE_ENTRYW table[] = {{serviceName.data(), serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
