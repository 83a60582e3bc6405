#include "platform/service_folder_windows.hpp"

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_folder.hpp"

namespace quelvane {
namespace {

namespace fs = std::filesystem;

using ServiceFolderTest = testing_support::TempFolderTest;

// An access-allowed entry of a DACL, as the tests compare them.
struct Entry {
  std::string sid;  // "S-1-5-18", ...
  ACCESS_MASK mask = 0;
  BYTE flags = 0;
};

struct Security {
  std::string owner;
  bool protectedDacl = false;
  std::vector<Entry> entries;  // every entry, any type (a type other than allowed fails the test)
};

std::string sidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  const std::string out = testing_support::utf8Path(fs::path(text));
  LocalFree(text);
  return out;
}

// The owner and DACL of `p` as the system keeps them.
Security securityOf(const fs::path& p) {
  Security out;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD err = GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT,
                                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                          &dacl, nullptr, &sd);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_SUCCESS)) << p;
  if (err != ERROR_SUCCESS) return out;
  out.owner = owner ? sidText(owner) : "";
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.protectedDacl = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    EXPECT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << p;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    out.entries.push_back(
        {sidText(const_cast<DWORD*>(&allowed->SidStart)), allowed->Mask, header->AceFlags});
  }
  LocalFree(sd);
  return out;
}

constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdministrators = "S-1-5-32-544";

// SYSTEM and Administrators with full control and nobody else, inherited
// (`inherited`) or set on the folder itself and passed on to what it holds.
void expectOnlySystemAndAdministrators(const Security& s, bool inherited, const fs::path& p) {
  ASSERT_EQ(s.entries.size(), 2u) << p;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(s.entries[i].sid, i == 0 ? kSystem : kAdministrators) << p;
    EXPECT_EQ(s.entries[i].mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) << p;
    if (inherited) {
      EXPECT_NE(s.entries[i].flags & INHERITED_ACE, 0) << p;
    } else {
      EXPECT_EQ(s.entries[i].flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
          << p;
    }
  }
}

// A folder made with the security descriptor `sddl`.
void makeFolder(const fs::path& p, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  const bool made = CreateDirectoryW(p.c_str(), &attributes);
  LocalFree(sd);
  ASSERT_TRUE(made) << p;
}

// Whether this system keeps what a program sets as a folder's owner and
// DACL. Wine does not: it makes both up from the Unix file's owner and mode
// bits each time they are read, so there the tests check what the calls
// return, not the permissions they leave.
bool keepsSecurityDescriptors(const fs::path& probe) {
  makeFolder(probe, L"O:BAD:P(A;OICI;FA;;;SY)");
  const Security s = securityOf(probe);
  return s.protectedDacl && s.entries.size() == 1 && s.owner == kAdministrators;
}

TEST_F(ServiceFolderTest, ANewFolderIsTheSystemsAndTheAdministratorsAlone) {
  const fs::path dir = dir_ / "quelvane";
  ASSERT_EQ(secureServiceFolder(dir), "");
  EXPECT_TRUE(fs::is_directory(dir));
  // Found again at the next start: kept.
  EXPECT_EQ(secureServiceFolder(dir), "");
  if (!keepsSecurityDescriptors(dir_ / "probe")) GTEST_SKIP() << "this system keeps no file permissions (wine)";

  const Security folder = securityOf(dir);
  EXPECT_EQ(folder.owner, kAdministrators);
  EXPECT_TRUE(folder.protectedDacl);
  expectOnlySystemAndAdministrators(folder, false, dir);
  // What the agent makes inside takes the folder's permissions.
  std::ofstream(dir / "quelvane.log") << "line\n";
  fs::create_directories(dir / "inside");
  for (const fs::path& p : {dir / "quelvane.log", dir / "inside"}) {
    expectOnlySystemAndAdministrators(securityOf(p), true, p);
  }
}

TEST_F(ServiceFolderTest, AnExistingFolderIsGivenThePermissions) {
  // Everyone may do anything in it, as %ProgramData%'s own permissions
  // let every user create a folder there.
  const fs::path dir = dir_ / "quelvane";
  makeFolder(dir, L"O:BAD:(A;OICI;FA;;;WD)");
  ASSERT_EQ(secureServiceFolder(dir), "");
  if (!keepsSecurityDescriptors(dir_ / "probe")) GTEST_SKIP() << "this system keeps no file permissions (wine)";
  const Security folder = securityOf(dir);
  EXPECT_TRUE(folder.protectedDacl);
  expectOnlySystemAndAdministrators(folder, false, dir);
}

TEST_F(ServiceFolderTest, AFolderSomeoneElseCouldHavePutThereIsRefused) {
  const fs::path file = dir_ / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(secureServiceFolder(file), "it is not a folder");

  // A link to a folder elsewhere, where the service would write.
  const fs::path target = dir_ / "elsewhere", link = dir_ / "link";
  fs::create_directories(target);
  // Wine shows a link as one only now and then (its own attributes of the
  // name change once it has been opened), so only Windows is asked.
  const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (!wine && CreateSymbolicLinkW(link.c_str(), target.c_str(),
                                   SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    EXPECT_EQ(secureServiceFolder(link), "it is a junction or other reparse point, not a plain folder");
  } else {
    std::printf("skipped: no directory link that this system shows as a reparse point (wine)\n");
  }

  // Owned by Everyone, as only a user's doing could make it.
  if (!keepsSecurityDescriptors(dir_ / "probe")) GTEST_SKIP() << "this system keeps no file owners (wine)";
  const fs::path owned = dir_ / "owned";
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:WDD:(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                                   &sd, nullptr));
  fs::create_directories(owned);
  PSID everyone = nullptr;
  BOOL defaulted = FALSE;
  GetSecurityDescriptorOwner(sd, &everyone, &defaulted);
  // Giving a folder away needs the restore privilege, which administrators have.
  const DWORD given = SetNamedSecurityInfoW(const_cast<wchar_t*>(owned.c_str()), SE_FILE_OBJECT,
                                            OWNER_SECURITY_INFORMATION, everyone, nullptr, nullptr, nullptr);
  LocalFree(sd);
  if (given != ERROR_SUCCESS) GTEST_SKIP() << "cannot give a folder to Everyone here: " << given;
  EXPECT_EQ(secureServiceFolder(owned), "it is owned by S-1-1-0, not by SYSTEM or Administrators");
}

}  // namespace
}  // namespace quelvane
