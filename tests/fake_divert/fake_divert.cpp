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
// Receives walk through the lines in order; once they run out, every
// receive fails with ENODATA / ERROR_NO_DATA.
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
#define FAKE_EXPORT extern "C" __declspec(dllexport)
namespace {
constexpr uint32_t kNoData = ERROR_NO_DATA;
constexpr uint32_t kNoScript = ERROR_FILE_NOT_FOUND;
constexpr uint32_t kTooSmall = ERROR_INSUFFICIENT_BUFFER;
void setLastError(uint32_t code) { SetLastError(code); }
[[maybe_unused]] std::string scriptPath() {
  char buf[4096];
  const DWORD n = GetEnvironmentVariableA("QUELVANE_FAKE_DIVERT_SCRIPT", buf, sizeof buf);
  return n > 0 && n < sizeof buf ? std::string(buf, n) : std::string();
}
}  // namespace
#else
#include <cerrno>
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
namespace {
constexpr uint32_t kNoData = ENODATA;
constexpr uint32_t kNoScript = ENOENT;
constexpr uint32_t kTooSmall = ENOBUFS;
void setLastError(uint32_t code) { errno = static_cast<int>(code); }
[[maybe_unused]] std::string scriptPath() {
  const char* p = std::getenv("QUELVANE_FAKE_DIVERT_SCRIPT");
  return p ? p : "";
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
  for (std::string text; std::getline(in, text);) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty() || text[0] == '#') continue;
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

FAKE_EXPORT int WinDivertRecv(void* handle, void* packet, uint32_t packetLen, uint32_t* recvLen,
                              void* addr) {
  auto* s = static_cast<Session*>(handle);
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
