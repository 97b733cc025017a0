#pragma once
// What a deployment needs from the system: whether this process runs as the local system account
// (the tools are per user, so such a run must not install), and the per-user entry in the
// system's list of installed apps. POSIX has neither: no account stands in for the system
// account there (uid 0 is an ordinary user of the host for this purpose), and there is no
// registry, so the entry calls succeed without writing anything.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
  std::string install_date;  // YYYYMMDD
  std::uint32_t estimated_size_kb = 0;
  std::string uninstall_string;        // a whole command line
  std::string quiet_uninstall_string;  // a whole command line
};

// Creates or replaces the entry's values (NoModify and NoRepair set to 1). Windows: the
// registry; failure: the system error text. POSIX: nothing, success.
Result<void> write_uninstall_entry(const UninstallEntry& entry);

// The text value `name` of the entry `key`; none when the entry or value is not there or is not
// text. POSIX: always none.
std::optional<std::string> read_uninstall_value(const std::string& key, const std::string& name);

// Removes each of `trees` (folders, with everything in them) and then each of `if_empty` that is
// empty by then, once this process has ended: the program deleting its own folder (Windows does
// not delete an executable while it runs, nor a file another handle holds open). Windows: starts
// the system's command interpreter by its full path in the system folder, never found on PATH,
// with no window, detached, and outside the caller's job object where that job allows it (so a
// deployment tool ending our job does not end it); it tries once a second for up to a minute. A
// path the interpreter would read as more than a name (holding `"`, `%`, `^`, `!`, `&`, `|`, `<`
// or `>`) is refused. POSIX: removed now (a running program's file can be unlinked).
// Failure: the reason; nothing was started.
Result<void> remove_after_exit(const std::vector<std::filesystem::path>& trees,
                               const std::vector<std::filesystem::path>& if_empty);

// Removes the entry named `key` with its values; an entry that is not there is no error.
// POSIX: nothing, success.
Result<void> remove_uninstall_entry(const std::string& key);

}  // namespace corvane::os
