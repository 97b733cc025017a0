/*
 * Deletes folders for remove_after_exit before that call returns; the other functions touch
 * nothing and give fixed answers.
 */
#include "platform/deployment.h"

#include "platform/files.h"
#include "platform/os.h"

namespace corvane::os {

bool running_as_system_account(const std::filesystem::path&) { return false; }

Result<void> write_uninstall_entry(const UninstallEntry&) { return {}; }

std::optional<std::string> read_uninstall_value(const std::string&, const std::string&) { return std::nullopt; }

Result<void> remove_after_exit(const std::vector<std::filesystem::path>& trees,
                               const std::vector<std::filesystem::path>& if_empty) {
  // A missing tree is skipped; the first failed removal returns at once, leaving later trees and
  // all `if_empty` folders alone.
  for (const auto& tree : trees)
    if (os::exists(tree))
      if (auto removed = os::remove_tree(tree); !removed) return fail(os::path_to_text(tree) + ": " + removed.error());
  // Runs after the trees, so a parent they emptied goes too; a failed removal here is not
  // reported.
  for (const auto& folder : if_empty)
    if (os::is_directory(folder) && os::list_directory(folder).empty()) (void)os::remove_tree(folder);
  return {};
}

Result<void> remove_uninstall_entry(const std::string&) { return {}; }

}  // namespace corvane::os
