// The packet-divert library (WinDivert.dll on Windows, libwindivert.so
// elsewhere), loaded at run time from the agent's own directory, and its four
// C entry points. All four are looked up when the library is loaded: a
// library without one of them is no library at all, since a capture that
// could receive but not re-inject would lose every diverted packet. Every
// failing call hands back the last-error text taken right after the
// failure, so callers never deal with the system's last-error code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "capture/divert_interface.hpp"
#include "platform/dynamic_library.hpp"

namespace quelvane {

class DivertLibrary {
 public:
  // The library's file name on this platform.
  static const char* const kFileName;

  // Loads the library from `dir`, or from the agent's own directory when
  // `dir` is empty, and looks up its four entry points. Returns null with
  // `error` set on failure: "Failed to load <kFileName>: <system message>",
  // or "Failed to load <kFileName>: <entry point> not found" for a library
  // that lacks one.
  static std::unique_ptr<DivertLibrary> load(const std::filesystem::path& dir, std::string& error);

  DivertLibrary(const DivertLibrary&) = delete;
  DivertLibrary& operator=(const DivertLibrary&) = delete;

  // The entry points. Each returns what the C call returns; on failure
  // `error` receives the last-error text.

  // Returns null on failure (the library's invalid handle value included).
  void* open(const char* filter, int layer, int16_t priority, uint64_t flags, std::string& error);
  bool recv(void* handle, uint8_t* packet, uint32_t packetLen, uint32_t* recvLen,
            divert::DivertAddress* addr, std::string& error);
  // REQUIRES: `addr` is the record filled by the packet's receive.
  bool send(void* handle, const uint8_t* packet, uint32_t packetLen, uint32_t* sendLen,
            const divert::DivertAddress* addr, std::string& error);
  void close(void* handle);

 private:
  // The entry points' addresses, each cast to its declared type where it is
  // called.
  struct EntryPoints {
    void* open;
    void* recv;
    void* send;
    void* close;
  };
  explicit DivertLibrary(const EntryPoints& entries) : entries_(entries) {}

  const EntryPoints entries_;
};

}  // namespace quelvane
