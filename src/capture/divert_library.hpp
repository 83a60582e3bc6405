// The packet-divert library (WinDivert.dll on Windows, libwindivert.so
// elsewhere), loaded at run time from the agent's own directory, and its four
// C entry points. Each entry point is looked up by name when it is first
// called; every failing call hands back the last-error text taken right after
// the failure, so callers never deal with the system's last-error code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "capture/divert_interface.hpp"
#include "platform/dynamic_library.hpp"

namespace quelvane {

class DivertLibrary {
 public:
  // The library's file name on this platform.
  static const char* const kFileName;

  // Loads the library from `dir`, or from the agent's own directory when
  // `dir` is empty. Returns null with `error` set to the load error text
  // ("Failed to load <kFileName>: <system message>") on failure.
  static std::unique_ptr<DivertLibrary> load(const std::filesystem::path& dir, std::string& error);

  DivertLibrary(const DivertLibrary&) = delete;
  DivertLibrary& operator=(const DivertLibrary&) = delete;

  // The entry points. Each returns what the C call returns; on failure
  // `error` receives the last-error text. An entry point the library does not
  // export fails every call, with a text that names it.

  // Returns null on failure (the library's invalid handle value included).
  void* open(const char* filter, int layer, int16_t priority, uint64_t flags, std::string& error);
  bool recv(void* handle, uint8_t* packet, uint32_t packetLen, uint32_t* recvLen,
            divert::DivertAddress* addr, std::string& error);
  // REQUIRES: `addr` is the record filled by the packet's receive.
  bool send(void* handle, const uint8_t* packet, uint32_t packetLen, uint32_t* sendLen,
            const divert::DivertAddress* addr, std::string& error);
  void close(void* handle);

 private:
  // One entry point, looked up on its first call.
  struct Entry {
    explicit Entry(const char* n) : name(n) {}
    const char* name;
    std::once_flag once;
    void* fn = nullptr;
    std::string lookupError;  // set when `fn` stays null
  };

  explicit DivertLibrary(DynamicLibrary library);
  // The entry's function, or null with `error` naming the missing entry.
  void* resolve(Entry& entry, std::string& error);

  const DynamicLibrary library_;
  Entry open_, recv_, send_, close_;
};

}  // namespace quelvane
