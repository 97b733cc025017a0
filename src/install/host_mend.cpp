#include "install/host_mend.h"

#include <algorithm>
#include <vector>

#include "collection/manifest.h"
#include "collection/package_cleanup.h"
#include "collection/package_copy.h"
#include "core/data_files.h"
#include "install/kit_files.h"
#include "platform/files.h"
#include "platform/os.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A folder compared by its resolved path when it exists, else as written.
fs::path comparable_parent(const fs::path& folder) {
  auto resolved = os::canonical_path(folder);
  return resolved ? *resolved : folder.lexically_normal();
}

// Whether `root` (as the host wrote it) names a folder directly inside the data directory's
// packages folder: setup made everything there. The root itself is gone, and the packages
// folder may be gone with it.
bool in_packages_folder(const fs::path& data_dir, const std::string& root) {
  const fs::path folder = os::path_from_text(root);
  if (folder.filename().empty() || !folder.is_absolute()) return false;
  return comparable_parent(folder.parent_path()) == comparable_parent(packages_dir(data_dir));
}

std::vector<BrokenMarketplace> own_broken_marketplaces(const fs::path& data_dir, std::string_view list_error) {
  std::vector<BrokenMarketplace> own;
  for (BrokenMarketplace& broken : broken_marketplaces(list_error))
    if (in_packages_folder(data_dir, broken.root)) own.push_back(std::move(broken));
  return own;
}

// The kit tool `root` is a copy of, with its id; none when no tool of the kit claims it.
const Json* kit_tool_of_copy(const SetupContext& context, const std::string& root, std::string* id) {
  auto tools = collection_tools(context.collection);
  if (!tools) return nullptr;
  for (const Json& tool : tools->get()) {
    const Json& tool_id = member(tool, "id");
    if (!tool_id.is_string()) continue;
    if (is_own_package_copy(context.data_dir, tool_id.get<std::string>(), root)) {
      *id = tool_id.get<std::string>();
      return &tool;
    }
  }
  return nullptr;
}

// Mends one broken registration; gives what was done, for the working event. `rebuilt` names the
// tool whose copy was rebuilt, when one was.
Result<std::string> mend(SetupContext& context, const HostCli& host, const BrokenMarketplace& broken,
                         std::string& rebuilt) {
  const std::string copy_name = os::path_to_text(os::path_from_text(broken.root).filename());
  std::string tool_id;
  if (const Json* tool = kit_tool_of_copy(context, broken.root, &tool_id)) {
    // Only the very copy this kit builds can be put back; an earlier version's cannot. A copy
    // still there without its catalog is damaged: it is set aside (never deleted) and rebuilt.
    auto folder = package_copy_folder(context.data_dir, *tool, tool_id);
    if (folder && os::name_text(*folder) == copy_name) {
      const bool damaged = os::exists(*folder);
      auto files = obtain_verified_files(context, *tool, tool_id);
      if (!files) return fail(files.error());
      auto rebuilt_copy = rebuild_package_copy(context.data_dir, *tool, tool_id, *files);
      if (!rebuilt_copy) return fail(rebuilt_copy.error());
      rebuilt = tool_id;
      return "The host could not list its plugins: the package copy " + copy_name + " of its marketplace " +
             broken.name + (damaged ? " was damaged. It was rebuilt from the kit; the damaged one was kept aside."
                                    : " was missing. It was rebuilt from the kit.");
    }
  }
  if (auto removed = host.remove_marketplace(broken.name); !removed) return fail(removed.error());
  return "The host could not list its plugins: the package copy " + copy_name + " of its marketplace " +
         broken.name + " was missing and this kit does not hold it. The marketplace was unregistered.";
}

}  // namespace

bool host_list_mendable(const fs::path& data_dir, std::string_view list_error) {
  return !own_broken_marketplaces(data_dir, list_error).empty();
}

Result<Json> list_mending_host(SetupContext& context, const HostCli& host, std::string_view id) {
  auto list = host.list();
  if (list) return list;
  const std::vector<BrokenMarketplace> own = own_broken_marketplaces(context.data_dir, list.error());
  if (own.empty()) return list;
  for (const BrokenMarketplace& broken : own) {
    std::string rebuilt;
    auto mended = mend(context, host, broken, rebuilt);
    if (!mended) return fail(mended.error());
    // A rebuilt copy is told on its tool's own row: a repair of that tool then knows it was mended.
    append_job_event(context, rebuilt.empty() ? id : std::string_view(rebuilt), EVENT_WORKING, REASON_HOST_MENDED,
                     *mended);
  }
  return host.list();
}

bool mended_in_this_job(const SetupContext& context, std::string_view id) {
  const Json record = context.job.copy();
  for (const Json& event : member(record, "events"))
    if (member(event, "id") == Json(id) && member(event, "reason") == Json(REASON_HOST_MENDED)) return true;
  return false;
}

}  // namespace corvane
