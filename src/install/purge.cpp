/*
 * Deletes a kit's data in two steps: plan_purge only lists paths, and carry_out_purge removes
 * them, gathering failures instead of stopping at the first. other_kits_share_data_dir sets how
 * far the plan reaches: while another kit shows, it covers this kit's setup folder and receipt and
 * the leftovers, and nothing else shared.
 */
#include "install/purge.h"

#include "core/data_files.h"
#include "core/kit_identity.h"
#include "core/run_logs.h"
#include "install/kept_setup.h"
#include "platform/deployment.h"
#include "platform/files.h"
#include "platform/os.h"
#include "status/install_lock.h"
#include "status/leftovers.h"

namespace corvane {

namespace fs = std::filesystem;

// One sign is enough: another kit's setup folder with a manifest in it, another kit's receipt, or
// a legacy copy that is not this kit's.
bool other_kits_share_data_dir(const SetupContext& context) {
  const std::string own_slug = kit_slug_of(context.collection);
  for (const fs::path& folder : os::list_directory(kept_setup_dir(context.data_dir)))
    if (os::is_directory(folder) && os::name_text(folder) != own_slug && os::exists(folder / KEPT_MANIFEST_NAME)) return true;
  const std::string own_receipt = os::name_text(kit_receipt_path(context));
  for (const fs::path& file : os::list_directory(context.data_dir)) {
    const std::string name = os::name_text(file);
    if (name != own_receipt && is_kit_receipt_name(name)) return true;
  }
  return os::exists(kept_setup_dir(context.data_dir) / KEPT_MANIFEST_NAME) && !legacy_setup_is_this_kits(context);
}

PurgePlan plan_purge(const SetupContext& context) {
  const fs::path& data = context.data_dir;
  PurgePlan plan;
  plan.after_exit.push_back(kit_setup_folder(data, context.collection));
  plan.now.push_back(kit_receipt_path(context));
  for (const Leftover& leftover : find_leftovers(data)) plan.now.push_back(leftover.path);
  // Returning here also leaves install_lock_of and if_empty unset, so the lock and the common
  // folders stay for the other kit.
  if (other_kits_share_data_dir(context)) return plan;

  for (const fs::path& shared : {shared_receipt_path(data), transactions_dir(data), recovery_dir(data), downloads_dir(data)})
    plan.now.push_back(shared);
  for (const fs::path& file : os::list_directory(data))
    if (is_recovered_lock_name(os::name_text(file))) plan.now.push_back(file);
  // The copy kept directly in "setup" before kits had their own is this kit's (no other kit's
  // shares the directory): its files go after exit with the folder, which may hold it running.
  for (const fs::path& file : os::list_directory(kept_setup_dir(data)))
    if (!os::is_directory(file)) plan.after_exit.push_back(file);
  plan.after_exit.push_back(logs_dir(data));
  // The data directory comes last because it can be empty only once the two folders inside it are
  // gone.
  plan.if_empty = {packages_dir(data), kept_setup_dir(data), data};
  plan.install_lock_of = data;
  return plan;
}

Result<std::uint64_t> carry_out_purge(const PurgePlan& plan) {
  std::uint64_t freed = 0;
  std::string failures;
  for (const fs::path& path : plan.now) {
    if (!os::exists(path)) continue;
    if (os::is_directory(path)) {
      if (auto removed = os::remove_tree(path)) freed += *removed;
      else failures += (failures.empty() ? "" : "; ") + os::path_to_text(path) + ": " + removed.error();
      continue;
    }
    // The size is taken before the file goes; one that cannot be read adds 0 to the total.
    const std::uint64_t bytes = os::read_file(path).value_or(std::string()).size();
    if (auto removed = os::remove_file(path)) freed += bytes;
    else failures += (failures.empty() ? "" : "; ") + os::path_to_text(path) + ": " + removed.error();
  }
  if (plan.install_lock_of) {
    if (auto removed = remove_install_lock_file(*plan.install_lock_of); !removed)
      failures += (failures.empty() ? "" : "; ") + os::path_to_text(install_lock_file_path(*plan.install_lock_of)) +
                  ": " + removed.error();
  }
  // Files among the trees (a kept copy from before kits had their own) go the same way.
  std::vector<fs::path> trees;
  for (const fs::path& path : plan.after_exit) {
    if (os::is_directory(path)) trees.push_back(path);
    else if (os::exists(path) && !os::remove_file(path)) trees.push_back(path);
  }
  if (auto handed = os::remove_after_exit(trees, plan.if_empty); !handed)
    failures += (failures.empty() ? "" : "; ") + handed.error();
  // One failure replaces the freed count with the joined messages, although the other paths have
  // already been removed.
  if (!failures.empty()) return fail(failures);
  return freed;
}

}  // namespace corvane
