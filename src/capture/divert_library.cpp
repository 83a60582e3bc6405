/*
 * Loads the packet-divert library and resolves its four C entry points into stored addresses, then
 * wraps each call so that a failure comes back as a bool or null plus the last-error text. A load
 * either finds all four entry points or returns null.
 */
#include "capture/divert_library.hpp"

#include <optional>

namespace quelvane {

#ifdef _WIN32
const char* const DivertLibrary::kFileName = "WinDivert.dll";
#else
const char* const DivertLibrary::kFileName = "libwindivert.so";
#endif

std::unique_ptr<DivertLibrary> DivertLibrary::load(const std::filesystem::path& dir,
                                                   std::string& error) {
  const std::string failed = std::string("Failed to load ") + kFileName + ": ";
  std::filesystem::path from = dir;
  // An empty `dir` falls back to the executable's directory; when even that cannot be found, the
  // system's last-error text explains why.
  if (from.empty()) {
    from = executableDirectory();
    if (from.empty()) {
      error = failed + lastErrorText();
      return nullptr;
    }
  }
  std::optional<DynamicLibrary> library = DynamicLibrary::load(from, kFileName, error);
  if (!library) return nullptr;

  EntryPoints entries{};
  // Pairs each exported name with the slot it fills, so one loop resolves all four and reports the
  // first one missing.
  const struct {
    const char* name;
    void** address;
  } wanted[] = {{"WinDivertOpen", &entries.open},
                {"WinDivertRecv", &entries.recv},
                {"WinDivertSend", &entries.send},
                {"WinDivertClose", &entries.close}};
  for (const auto& entry : wanted) {
    std::string ignored;  // the system's text adds nothing to the name
    *entry.address = library->symbol(entry.name, ignored);
    if (*entry.address == nullptr) {
      // The library stays loaded (see DynamicLibrary) but is never used.
      error = failed + entry.name + " not found";
      return nullptr;
    }
  }
  return std::unique_ptr<DivertLibrary>(new DivertLibrary(entries));
}

void* DivertLibrary::open(const char* filter, int layer, int16_t priority, uint64_t flags,
                          std::string& error) {
  // The stored address is cast to the declared type of WinDivertOpen, so the arguments pass
  // exactly as the C interface declares them.
  void* handle = reinterpret_cast<decltype(&WinDivertOpen)>(entries_.open)(filter, layer, priority, flags);
  // The library may signal failure with either null or all bits set; callers only ever see null.
  if (handle == nullptr || handle == divert::invalidHandle()) {
    error = lastErrorText();
    return nullptr;
  }
  return handle;
}

bool DivertLibrary::recv(void* handle, uint8_t* packet, uint32_t packetLen, uint32_t* recvLen,
                         divert::DivertAddress* addr, std::string& error) {
  // The C interface reports success as any nonzero return.
  if (reinterpret_cast<decltype(&WinDivertRecv)>(entries_.recv)(handle, packet, packetLen, recvLen, addr) !=
      0) {
    return true;
  }
  error = lastErrorText();
  return false;
}

bool DivertLibrary::send(void* handle, const uint8_t* packet, uint32_t packetLen, uint32_t* sendLen,
                         const divert::DivertAddress* addr, std::string& error) {
  if (reinterpret_cast<decltype(&WinDivertSend)>(entries_.send)(handle, packet, packetLen, sendLen, addr) !=
      0) {
    return true;
  }
  error = lastErrorText();
  return false;
}

void DivertLibrary::close(void* handle) {
  reinterpret_cast<decltype(&WinDivertClose)>(entries_.close)(handle);
}

}  // namespace quelvane
