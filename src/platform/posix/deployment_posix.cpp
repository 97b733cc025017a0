#include "platform/deployment.h"

namespace corvane::os {

bool running_as_system_account(const std::filesystem::path&) { return false; }

Result<void> write_uninstall_entry(const UninstallEntry&) { return {}; }

Result<void> remove_uninstall_entry(const std::string&) { return {}; }

}  // namespace corvane::os
