#include <windows.h>

#include <string_view>

#include "platform/wide_text_windows.hpp"
#include "platform/dynamic_library.hpp"

namespace quelvane {
namespace {

// The system's message for `code` in `lang`, or empty when it has none.
std::wstring systemMessage(DWORD code, DWORD lang) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, lang, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text;
  if (n != 0 && buf != nullptr) text.assign(buf, n);
  if (buf != nullptr) LocalFree(buf);
  return text;
}

std::string messageFor(DWORD code) {
  std::wstring text = systemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (text.empty()) text = systemMessage(code, 0);
  if (text.empty()) return "winapi error #" + std::to_string(code);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  return toUtf8(text);
}

}  // namespace

std::optional<DynamicLibrary> DynamicLibrary::load(const std::filesystem::path& dir,
                                                   const std::string& fileName, std::string& error) {
  // A full path, and no search of the current directory or PATH for the
  // library's dependencies: the default search order would let a planted
  // DLL in the working directory be loaded in place of the real one.
  const std::filesystem::path file = dir / std::u8string(fileName.begin(), fileName.end());
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr,
                                  LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    const std::string why = lastErrorText();
    error = "Failed to load " + fileName + ": " + why;
    return std::nullopt;
  }
  return DynamicLibrary(module);
}

void* DynamicLibrary::symbol(const char* name, std::string& error) const {
  FARPROC fn = GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (fn == nullptr) error = lastErrorText();
  return reinterpret_cast<void*>(fn);
}

std::filesystem::path executableDirectory() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf).parent_path();
    }
    buf.resize(buf.size() * 2);
  }
}

uint32_t lastErrorCode() { return GetLastError(); }

void setLastErrorCode(uint32_t code) { SetLastError(code); }

std::string lastErrorText() { return messageFor(GetLastError()); }

}  // namespace quelvane
