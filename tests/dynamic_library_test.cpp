/*
 * Checks DynamicLibrary loading from a named directory and symbol lookup against the fake divert
 * library beside the test executable, then the last-error helpers and their texts.
 */
#include "platform/dynamic_library.hpp"

#include <gtest/gtest.h>

#include "capture/divert_library.hpp"

namespace quelvane {
namespace {

const std::string kFile = DivertLibrary::kFileName;

TEST(DynamicLibrary, LoadsFromTheGivenDirectoryAndLooksUpByName) {
  std::string error;
  auto lib = DynamicLibrary::load(executableDirectory() / "fake_divert", kFile, error);
  ASSERT_TRUE(lib) << error;
  EXPECT_NE(lib->symbol("WinDivertRecv", error), nullptr);

  error.clear();
  // error was cleared first, so its being non-empty shows this failed lookup wrote it.
  EXPECT_EQ(lib->symbol("WinDivertNoSuchCall", error), nullptr);
  EXPECT_NE(error, "");
}

TEST(DynamicLibrary, MissingLibraryNamesTheFileAndTheSystemReason) {
  std::string error;
  EXPECT_FALSE(DynamicLibrary::load(executableDirectory() / "no_such_folder", kFile, error));
  const std::string prefix = "Failed to load " + kFile + ": ";
  ASSERT_GT(error.size(), prefix.size());
  EXPECT_EQ(error.substr(0, prefix.size()), prefix);
  EXPECT_NE(error.back(), '\n');
  EXPECT_NE(error.back(), '\r');
}

// Sets the calling thread's code, then reads its text.
std::string textFor(uint32_t code) {
  setLastErrorCode(code);
  return lastErrorText();
}

TEST(LastError, TextOfTheCallingThreadsCode) {
  setLastErrorCode(5);
  EXPECT_EQ(lastErrorCode(), 5u);

  for (uint32_t code : {2u, 5u}) {
    const std::string text = textFor(code);
    SCOPED_TRACE(text);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    // "error #" comes only in the fallback text for a code with no system message.
    EXPECT_EQ(text.find("error #"), std::string::npos);
  }
#ifdef _WIN32
  // A code the system has no message for.
  EXPECT_EQ(textFor(0x2fff0001), "winapi error #805240833");
#else
  // Off Windows the codes read as errno values.
  EXPECT_EQ(textFor(2), "No such file or directory");
#endif
}

}  // namespace
}  // namespace quelvane
