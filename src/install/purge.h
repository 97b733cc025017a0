#pragma once
// "--uninstall all --purge": once the kit is out of the host, nothing of that kit's setup stays in
// the data directory. What other kits sharing the directory still use stays with them.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "util/result.h"

namespace corvane {

// What a purge of this kit removes, split by when: `now` (removed by this process) and `after_exit`
// (removed once this process has ended: the folder of the running kept copy, the logs folder
// holding this run's open log), then `if_empty` (the folders that go when nothing is left in them,
// the data directory last).
struct PurgePlan {
  std::vector<std::filesystem::path> now;
  std::vector<std::filesystem::path> after_exit;
  std::vector<std::filesystem::path> if_empty;
  // The data directory whose "install.lock" goes too (removed under its own lock), when nothing
  // of setup is to stay there.
  std::optional<std::filesystem::path> install_lock_of;
};

// Whether another kit's setup shares `context`'s data directory: another kit's kept folder or
// receipt, or a copy kept before kits had their own that belongs to another kit.
bool other_kits_share_data_dir(const SetupContext& context);

// The plan for this kit. Always this kit's kept folder (after exit), its receipt and the
// leftovers (status/leftovers.h). When no other kit shares the directory, also the shared
// records (transactions, recovery, set-aside locks, the receipt from before kits had their own),
// the download cache, the logs (after exit), a copy kept before kits had their own, and the
// empty "packages", "setup" and data directory. Package copies the host may still use stay.
// Reads only names.
PurgePlan plan_purge(const SetupContext& context);

// Carries out `plan`: `now` removed at once, the rest handed to os::remove_after_exit. Gives the
// bytes freed now; failure: each path that could not go, with its reason, on one line.
Result<std::uint64_t> carry_out_purge(const PurgePlan& plan);

}  // namespace corvane
