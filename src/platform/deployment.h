#pragma once
// What a deployment needs from the system: whether this process runs as the local system account
// (the tools are per user, so such a run must not install), and the per-user entry in the
// system's list of installed apps. POSIX has neither: no account stands in for the system
// account there (uid 0 is an ordinary user of the host for this purpose), and there is no
// registry, so the entry calls succeed without writing anything.
#include <cstdint>
#include <filesystem>
#include <string>

#include "util/result.h"

namespace corvane::os {

// Whether this process runs as the local system account, or its data directory lies in that
// account's profile ("...\config\systemprofile\..."), where no user would ever find the tools.
// Windows: the process token's user is the well-known LocalSystem SID, or `data_dir` passes
// in_system_profile. POSIX: always false. Safe from several threads.
bool running_as_system_account(const std::filesystem::path& data_dir);

// A per-user uninstall entry: the key {key} below
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Uninstall.
struct UninstallEntry {
  std::string key;
  std::string display_name;
  std::string display_version;
  std::string publisher;
  std::filesystem::path install_location;
  std::filesystem::path display_icon;
  std::uint32_t estimated_size_kb = 0;
  std::string uninstall_string;        // a whole command line
  std::string quiet_uninstall_string;  // a whole command line
};

// Creates or replaces the entry's values (NoModify and NoRepair set to 1). Windows: the
// registry; failure: the system error text. POSIX: nothing, success.
Result<void> write_uninstall_entry(const UninstallEntry& entry);

// Removes the entry named `key` with its values; an entry that is not there is no error.
// POSIX: nothing, success.
Result<void> remove_uninstall_entry(const std::string& key);

}  // namespace corvane::os
