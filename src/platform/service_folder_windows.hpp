// The Windows service's own folder, %ProgramData%\quelvane: where it keeps
// its log and its policy, which no one but the system and administrators
// may read, create or change.
#pragma once

#include <filesystem>
#include <string>

namespace quelvane {

// Makes `dir` a folder that SYSTEM and Administrators have full control of
// and nobody else any access to, with a protected DACL that everything made
// inside it inherits. A missing folder is created so (owned by
// Administrators); an existing one is given that DACL, but only when it is a
// plain directory (no junction or other reparse point) owned by SYSTEM,
// Administrators or the account the service runs as: anything else may have
// been put there by a user, to be written through or read from.
// Returns an empty string, or why the folder cannot be the service's.
std::string secureServiceFolder(const std::filesystem::path& dir);

}  // namespace quelvane
