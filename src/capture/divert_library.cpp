#include "capture/divert_library.hpp"

namespace quelvane {

#ifdef _WIN32
const char* const DivertLibrary::kFileName = "WinDivert.dll";
#else
const char* const DivertLibrary::kFileName = "libwindivert.so";
#endif

std::unique_ptr<DivertLibrary> DivertLibrary::load(const std::filesystem::path& dir,
                                                   std::string& error) {
  std::filesystem::path from = dir;
  if (from.empty()) {
    from = executableDirectory();
    if (from.empty()) {
      const std::string why = lastErrorText();
      error = std::string("Failed to load ") + kFileName + ": " + why;
      return nullptr;
    }
  }
  std::optional<DynamicLibrary> library = DynamicLibrary::load(from, kFileName, error);
  if (!library) return nullptr;
  return std::unique_ptr<DivertLibrary>(new DivertLibrary(*library));
}

DivertLibrary::DivertLibrary(DynamicLibrary library)
    : library_(library),
      open_("WinDivertOpen"),
      recv_("WinDivertRecv"),
      send_("WinDivertSend"),
      close_("WinDivertClose") {}

void* DivertLibrary::resolve(Entry& entry, std::string& error) {
  std::call_once(entry.once, [&] { entry.fn = library_.symbol(entry.name, entry.lookupError); });
  if (entry.fn == nullptr) {
    error = std::string(entry.name) + " not found in " + kFileName + ": " + entry.lookupError;
  }
  return entry.fn;
}

void* DivertLibrary::open(const char* filter, int layer, int16_t priority, uint64_t flags,
                          std::string& error) {
  auto fn = reinterpret_cast<decltype(&WinDivertOpen)>(resolve(open_, error));
  if (fn == nullptr) return nullptr;
  void* handle = fn(filter, layer, priority, flags);
  if (handle == nullptr || handle == divert::invalidHandle()) {
    error = lastErrorText();
    return nullptr;
  }
  return handle;
}

bool DivertLibrary::recv(void* handle, uint8_t* packet, uint32_t packetLen, uint32_t* recvLen,
                         divert::DivertAddress* addr, std::string& error) {
  auto fn = reinterpret_cast<decltype(&WinDivertRecv)>(resolve(recv_, error));
  if (fn == nullptr) return false;
  if (fn(handle, packet, packetLen, recvLen, addr) != 0) return true;
  error = lastErrorText();
  return false;
}

bool DivertLibrary::send(void* handle, const uint8_t* packet, uint32_t packetLen,
                         uint32_t* sendLen, const divert::DivertAddress* addr, std::string& error) {
  auto fn = reinterpret_cast<decltype(&WinDivertSend)>(resolve(send_, error));
  if (fn == nullptr) return false;
  if (fn(handle, packet, packetLen, sendLen, addr) != 0) return true;
  error = lastErrorText();
  return false;
}

void DivertLibrary::close(void* handle) {
  std::string ignored;
  if (auto fn = reinterpret_cast<decltype(&WinDivertClose)>(resolve(close_, ignored))) fn(handle);
}

}  // namespace quelvane
