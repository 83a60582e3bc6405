// A stand-in for the packet-divert library, for tests of the capture engine.
// It exports the library's four C entry points and plays a script named by
// the environment variable QUELVANE_FAKE_DIVERT_SCRIPT, read at each open.
//
// Script lines (blank lines and lines starting with '#' are skipped):
//   log <path>         append one line per call to <path> (any position)
//   open-fail <code>   the open fails with that last-error code (any position)
//   addr <hex>         the address record of the receives after it (up to
//                      128 bytes, the rest zero) instead of a fill byte
//   packet <hex>       the next receive returns these bytes
//   repeat <n> <hex>   the next n receives return these bytes (logged once)
//   recv-fail <code>   the next receive fails with that last-error code
//   send-fail <code>   the next send fails with that last-error code
//   wait-file <path>   the receive waits until <path> exists, then goes on
//   block              the receive never returns
//   touch <path>       create <path> and go on (the packets before it are
//                      handled by then: the next receive has been asked for)
// Receives walk through the lines in order; once they run out, every
// receive fails with ENODATA / ERROR_NO_DATA.
//
// A handle opened at the flow layer (layer 2) plays the lines that start
// with "flow" instead, and the network layer's handle skips them:
//   flow log <path>        the flow handle's log: its open and each event
//   flow-open-fail <code>  the flow layer's open fails with that code
//   flow established|deleted <pid> <protocol> <local a.b.c.d> <local port>
//                          <remote a.b.c.d> <remote port> <endpoint id>
//                          the next flow receive returns this event; <pid>
//                          is a number, "self" (the process that loaded the
//                          stand-in) or "image:<file name>" (the first other
//                          process whose executable has that file name)
//   flow wait-file <path>  the flow receive waits until <path> exists
//   flow touch <path>      create <path> (the events before it are handled)
// Once its lines run out, a flow receive never returns, as a driver's waits
// for the next flow. A script without flow lines (other than the log) has
// no flow layer: its open fails with EINVAL / ERROR_INVALID_PARAMETER.
//
// Log lines:
//   open layer=<n> priority=<n> flags=<n> filter=<text>
//   recv buf=<buffer length> <hex> | repeat <n> <hex> | recv-fail <code> | wait-file <path> | block | end
//   send <hex> addr=ok|bad   (addr=ok: the address record of the last receive)
//   send <hex> addr=<hex>    (after an addr line: the record sent, when it is
//                            not that of the last receive)
//   send-fail <code> <hex>
//   close
//
// Without a readable script the open fails with ENOENT / ERROR_FILE_NOT_FOUND.
// Built without WinDivertSend when FAKE_DIVERT_WITHOUT_SEND is defined.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/divert_interface.hpp"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which declares what it uses.
#include <tlhelp32.h>
#define FAKE_EXPORT extern "C" __declspec(dllexport)
namespace {
constexpr uint32_t kNoData = ERROR_NO_DATA;
constexpr uint32_t kNoScript = ERROR_FILE_NOT_FOUND;
constexpr uint32_t kTooSmall = ERROR_INSUFFICIENT_BUFFER;
constexpr uint32_t kNoFlowLayer = ERROR_INVALID_PARAMETER;
void setLastError(uint32_t code) { SetLastError(code); }
[[maybe_unused]] std::string scriptPath() {
  char buf[4096];
  const DWORD n = GetEnvironmentVariableA("QUELVANE_FAKE_DIVERT_SCRIPT", buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}
uint32_t ownPid() { return GetCurrentProcessId(); }
uint32_t pidOfImage(const std::string& name) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const std::wstring wide(name.begin(), name.end());  // an ASCII file name
  uint32_t found = 0;
  for (BOOL more = Process32FirstW(snap, &entry); more && found == 0; more = Process32NextW(snap, &entry)) {
    if (_wcsicmp(entry.szExeFile, wide.c_str()) == 0 && entry.th32ProcessID != ownPid()) {
      found = entry.th32ProcessID;
    }
  }
  CloseHandle(snap);
  return found;
}
}  // namespace
#else
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
namespace {
constexpr uint32_t kNoData = ENODATA;
constexpr uint32_t kNoScript = ENOENT;
constexpr uint32_t kTooSmall = ENOBUFS;
constexpr uint32_t kNoFlowLayer = EINVAL;
void setLastError(uint32_t code) { errno = static_cast<int>(code); }
[[maybe_unused]] std::string scriptPath() {
  const char* p = std::getenv("QUELVANE_FAKE_DIVERT_SCRIPT");
  return p ? p : "";
}
uint32_t ownPid() { return static_cast<uint32_t>(getpid()); }
uint32_t pidOfImage(const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoul(pid) == ownPid()) continue;
    std::error_code ignored;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ignored);
    if (exe.filename() == name) return static_cast<uint32_t>(std::stoul(pid));
  }
  return 0;
}
}  // namespace
#endif

namespace {

constexpr size_t kAddrSize = sizeof(quelvane::divert::DivertAddress);

struct Line {
  std::string verb;
  std::string arg;
};

// One open capture: the script and how far the receives have got.
struct Session {
  std::vector<Line> lines;
  size_t next = 0;
  std::string logPath;
  uint32_t openFail = 0;
  uint32_t sendFail = 0;  // set by a send-fail line, used by the next send
  uint8_t addrTag = 0;    // fill byte of the last receive's address record
  bool scriptedAddr = false;  // an addr line gave the records
  unsigned char addr[kAddrSize] = {};  // the last receive's record
  bool endLogged = false;
  std::vector<uint8_t> repeated;  // the bytes of a repeat line, while it lasts
  size_t repeatsLeft = 0;
  bool flowLayer = false;  // opened at the flow layer: plays the "flow" lines
};

// Unused in the build without WinDivertSend.
[[maybe_unused]] std::string toHex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

uint32_t toCode(const std::string& s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10)); }

void log(const Session& s, const std::string& line) {
  if (s.logPath.empty()) return;
  if (FILE* f = std::fopen(s.logPath.c_str(), "ab")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

void touch(const std::string& path) {
  if (FILE* f = std::fopen(path.c_str(), "ab")) std::fclose(f);
}

bool fileExists(const std::string& path) {
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fclose(f);
    return true;
  }
  return false;
}

// Writes the record of one receive into `addr` and keeps it.
void fillAddress(Session& s, void* addr) {
  if (!s.scriptedAddr) std::memset(s.addr, ++s.addrTag, kAddrSize);
  std::memcpy(addr, s.addr, kAddrSize);
}

// Fails the current call with `code`; the last thing a failing call does, so
// that nothing it called afterwards changes the code.
int fail(uint32_t code) {
  setLastError(code);
  return 0;
}

}  // namespace

FAKE_EXPORT void* WinDivertOpen(const char* filter, int layer, int16_t priority, uint64_t flags) {
  auto* s = new Session;
  std::ifstream in(scriptPath());
  if (!in) {
    delete s;
    setLastError(kNoScript);
    return nullptr;
  }
  s->flowLayer = layer == quelvane::divert::kLayerFlow;
  for (std::string text; std::getline(in, text);) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty() || text[0] == '#') continue;
    const bool flowLine = text.rfind("flow", 0) == 0;
    if (flowLine != s->flowLayer) continue;
    if (flowLine) {
      if (text.rfind("flow-open-fail ", 0) == 0) {
        s->openFail = toCode(text.substr(15));
        continue;
      }
      text = text.substr(text.find(' ') + 1);
    }
    const size_t space = text.find(' ');
    Line line{text.substr(0, space), space == std::string::npos ? "" : text.substr(space + 1)};
    if (line.verb == "log") {
      s->logPath = line.arg;
    } else if (line.verb == "open-fail") {
      s->openFail = toCode(line.arg);
    } else {
      s->lines.push_back(line);
    }
  }
  // A script of no flow line plays a library without the flow layer, so
  // that packets never wait for flows it would not report.
  if (s->flowLayer && s->lines.empty() && s->openFail == 0) s->openFail = kNoFlowLayer;
  std::ostringstream msg;
  msg << "open layer=" << layer << " priority=" << priority << " flags=" << flags
      << " filter=" << filter;
  log(*s, msg.str());
  if (s->openFail != 0) {
    const uint32_t code = s->openFail;
    delete s;
    setLastError(code);
    return nullptr;
  }
  return s;
}

namespace {

void putWord(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// An IPv4 address as the flow record holds it: ::ffff:a.b.c.d in four
// 32-bit words, the lowest first.
void putIpv4(unsigned char* p, const std::string& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  putWord(p, a << 24 | b << 16 | c << 8 | d);
  putWord(p + 4, 0xffff);
  putWord(p + 8, 0);
  putWord(p + 12, 0);
}

// Plays the flow lines: fills `addr` with the next event's record.
int recvFlow(Session& s, uint32_t* recvLen, void* addr) {
  while (s.next < s.lines.size()) {
    const Line& line = s.lines[s.next++];
    if (line.verb == "wait-file") {
      while (!fileExists(line.arg)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (line.verb == "touch") {
      touch(line.arg);
      continue;
    }
    if (line.verb != "established" && line.verb != "deleted") continue;
    std::istringstream in(line.arg);
    std::string pid, local, remote;
    unsigned protocol = 0, localPort = 0, remotePort = 0;
    unsigned long long endpoint = 0;
    in >> pid >> protocol >> local >> localPort >> remote >> remotePort >> endpoint;
    unsigned char record[kAddrSize] = {};
    record[8] = quelvane::divert::kLayerFlow;
    record[9] = line.verb == "established" ? 1 : 2;
    record[10] = 1 << 1;  // outbound
    putWord(record + 16, static_cast<uint32_t>(endpoint));
    putWord(record + 20, static_cast<uint32_t>(endpoint >> 32));
    const uint32_t id = pid == "self"                 ? ownPid()
                        : pid.rfind("image:", 0) == 0 ? pidOfImage(pid.substr(6))
                                                      : toCode(pid);
    putWord(record + 32, id);
    putIpv4(record + 36, local);
    putIpv4(record + 52, remote);
    record[68] = static_cast<unsigned char>(localPort);
    record[69] = static_cast<unsigned char>(localPort >> 8);
    record[70] = static_cast<unsigned char>(remotePort);
    record[71] = static_cast<unsigned char>(remotePort >> 8);
    record[72] = static_cast<unsigned char>(protocol);
    std::memcpy(addr, record, kAddrSize);
    *recvLen = 0;
    log(s, "flow " + line.verb + " pid=" + std::to_string(id) + " " + line.arg);
    return 1;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

FAKE_EXPORT int WinDivertRecv(void* handle, void* packet, uint32_t packetLen, uint32_t* recvLen,
                              void* addr) {
  auto* s = static_cast<Session*>(handle);
  if (s->flowLayer) return recvFlow(*s, recvLen, addr);
  while (s->repeatsLeft > 0 || s->next < s->lines.size()) {
    if (s->repeatsLeft > 0) {
      if (s->repeated.size() > packetLen) return fail(kTooSmall);
      --s->repeatsLeft;
      std::memcpy(packet, s->repeated.data(), s->repeated.size());
      *recvLen = static_cast<uint32_t>(s->repeated.size());
      fillAddress(*s, addr);
      return 1;
    }
    const Line& line = s->lines[s->next++];
    if (line.verb == "repeat") {
      const size_t space = line.arg.find(' ');
      s->repeatsLeft = static_cast<size_t>(std::strtoull(line.arg.substr(0, space).c_str(), nullptr, 10));
      s->repeated = fromHex(space == std::string::npos ? "" : line.arg.substr(space + 1));
      log(*s, "repeat " + line.arg);
      continue;
    }
    if (line.verb == "packet") {
      const std::vector<uint8_t> bytes = fromHex(line.arg);
      if (bytes.size() > packetLen) return fail(kTooSmall);
      std::memcpy(packet, bytes.data(), bytes.size());
      *recvLen = static_cast<uint32_t>(bytes.size());
      fillAddress(*s, addr);
      log(*s, "recv buf=" + std::to_string(packetLen) + " " + line.arg);
      return 1;
    }
    if (line.verb == "recv-fail") {
      log(*s, "recv-fail " + line.arg);
      return fail(toCode(line.arg));
    }
    if (line.verb == "addr") {
      const std::vector<uint8_t> bytes = fromHex(line.arg);
      std::memset(s->addr, 0, kAddrSize);
      std::memcpy(s->addr, bytes.data(), std::min(bytes.size(), kAddrSize));
      s->scriptedAddr = true;
      continue;
    }
    if (line.verb == "send-fail") {
      s->sendFail = toCode(line.arg);
    } else if (line.verb == "touch") {
      touch(line.arg);
    } else if (line.verb == "wait-file") {
      log(*s, "wait-file " + line.arg);
      while (!fileExists(line.arg)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (line.verb == "block") {
      log(*s, "block");
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
  if (!s->endLogged) {
    s->endLogged = true;
    log(*s, "end");
  }
  return fail(kNoData);
}

#ifndef FAKE_DIVERT_WITHOUT_SEND
FAKE_EXPORT int WinDivertSend(void* handle, const void* packet, uint32_t packetLen,
                              uint32_t* sendLen, const void* addr) {
  auto* s = static_cast<Session*>(handle);
  const std::string hex = toHex(static_cast<const uint8_t*>(packet), packetLen);
  if (s->sendFail != 0) {
    const uint32_t code = s->sendFail;
    s->sendFail = 0;
    log(*s, "send-fail " + std::to_string(code) + " " + hex);
    return fail(code);
  }
  const bool sameAddr = std::memcmp(addr, s->addr, kAddrSize) == 0;
  log(*s, "send " + hex +
              (sameAddr            ? " addr=ok"
               : s->scriptedAddr ? " addr=" + toHex(static_cast<const uint8_t*>(addr), kAddrSize)
                                 : std::string(" addr=bad")));
  *sendLen = packetLen;
  return 1;
}
#endif

FAKE_EXPORT int WinDivertClose(void* handle) {
  auto* s = static_cast<Session*>(handle);
  log(*s, "close");
  delete s;
  return 1;
}
