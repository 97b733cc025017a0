#include "install/install_job.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "collection/manifest.h"
#include "collection/package_copy.h"
#include "collection/payload.h"
#include "collection/relative_path.h"
#include "core/json_file.h"
#include "host/host_entry.h"
#include "host/plugin_commands.h"
#include "install/download.h"
#include "install/marketplace_catalog.h"
#include "install/receipt.h"
#include "install/tool_result.h"
#include "install/transaction.h"
#include "platform/os.h"
#include "status/classification.h"
#include "status/install_lock.h"

namespace corvane {
namespace {

// What the first host list says about a tool: go on with the install, or end with a result.
std::optional<ToolResult> preserved_result(ToolState state) {
  switch (state) {
    case ToolState::installed:
      return ToolResult::complete("Already installed; existing source and enabled choice preserved.");
    case ToolState::newer:
      return ToolResult::complete("A newer version is installed; preserved.");
    case ToolState::disabled:
      return ToolResult::complete("Disabled in the host; preserved. Enable it in plugin settings when wanted.");
    case ToolState::legacy:
      return ToolResult::failure(
          "An installation with the same name uses a different identity. Keep it, or remove that plugin in the "
          "host before installing this release. Saved records are separate; setup has not changed them.");
    case ToolState::conflict:
      return ToolResult::failure("Installed version could not be compared safely; unchanged.");
    case ToolState::available:
    case ToolState::update:
    case ToolState::host_missing:
      break;
  }
  return std::nullopt;
}

// The package's checked bytes: from the kit folder for a full offline kit, else downloaded.
Result<VerifiedFiles> obtain_verified_files(SetupContext& context, const Json& tool, std::string_view id) {
  auto payload = required_string(tool, "payload");
  if (!payload) return fail(payload.error());
  auto relative = check_relative_path(*payload);
  if (!relative) return fail(relative.error());
  // The manifest's text is UTF-8; a plain string would be read in the C library's code page.
  if (os::is_directory(context.kit_dir / os::path_from_text(*relative))) return verify_payload(context.kit_dir, tool);
  return download_package(context, tool, id);
}

constexpr auto LOCK_RETRY_PAUSE = std::chrono::milliseconds(250);

// Whether the lock in place now is one its writer has provably left behind: waiting for it is
// pointless (recovery sets it aside). A lock that cannot be read or judged counts as held.
bool lock_left_behind(const std::filesystem::path& data_dir) {
  auto record = read_json_file(install_lock_path(data_dir));
  if (!record) return false;
  auto pid = lock_owner_pid(*record);
  if (!pid) return false;
  auto running = lock_writer_running(*pid, member(*record, "at"));
  return running && !*running;
}

// Takes the installation lock; while a running setup holds it, waits up to the context's lock
// wait (saying so once in a working event), trying again every LOCK_RETRY_PAUSE. Gives
// take_install_lock's last answer.
Result<void> take_install_lock_waiting(SetupContext& context, std::string_view id) {
  auto locked = take_install_lock(context.data_dir);
  if (locked || context.lock_wait_seconds == 0) return locked;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(context.lock_wait_seconds);
  append_job_event(context, id, EVENT_WORKING, "Waiting for another setup to finish…");
  while (!locked && std::chrono::steady_clock::now() < deadline && !lock_left_behind(context.data_dir)) {
    std::this_thread::sleep_for(LOCK_RETRY_PAUSE);
    locked = take_install_lock(context.data_dir);
  }
  return locked;
}

// The host phase, with the installation lock held. The lock is removed whatever happens here,
// before the tool's final event; only a lock whose record could not be written stays.
ToolResult run_host_phase(SetupContext& context, const HostCli& host, const Json& tool,
                          std::string_view id, const std::filesystem::path& package_folder) {
  if (auto locked = take_install_lock_waiting(context, id); !locked) return ToolResult::failure(locked.error());
  struct LockRelease {
    const std::filesystem::path& data_dir;
    ~LockRelease() { release_install_lock(data_dir); }
  } release{context.data_dir};

  auto list = host.list();
  if (!list) return ToolResult::failure(list.error());
  const ToolState state = classify_tool(*list, tool);
  // Another setup reached the end this one wanted meanwhile.
  if (state == ToolState::installed) return *preserved_result(state);
  if (state != ToolState::available && state != ToolState::update)
    return ToolResult::failure(std::string(HOST_CHANGED_PREFIX) + std::string(tool_state_text(state)) +
                               "; preserved. Refresh before retrying.");

  std::optional<Json> previous_entry;
  std::optional<std::string> previous_root;
  if (const Json* entry = find_host_entry(*list, tool)) {
    previous_entry = *entry;
    previous_root = marketplace_source_path(*entry);
    if (auto checked = check_previous_marketplace(*previous_entry, previous_root, tool); !checked)
      return ToolResult::failure(checked.error());
  }
  return run_transaction(context.data_dir, host, tool, id, package_folder,
                         previous_entry ? &*previous_entry : nullptr, previous_root);
}

ToolResult install_tool(SetupContext& context, const std::string& work_id) {
  auto found = find_tool(context.collection, work_id);
  if (!found) return ToolResult::failure(found.error());
  const Json& tool = found->get();
  append_job_event(context, work_id, EVENT_WORKING, "Checking package and current host state…");

  auto id = required_string(tool, "id");
  if (!id) return ToolResult::failure(id.error());
  auto list = list_host_plugins(context);
  if (!list) return ToolResult::failure(list.error());
  if (auto preserved = preserved_result(classify_tool(*list, tool))) return *preserved;

  auto files = obtain_verified_files(context, tool, *id);
  if (!files) return ToolResult::failure(files.error());
  auto package_folder = ensure_package_copy(context.data_dir, tool, *id, *files);
  if (!package_folder) return ToolResult::failure(package_folder.error());
  // The bytes are on disk now; a package is not held in memory through the host phase.
  files->clear();
  files->shrink_to_fit();

  // The list above came from this program, so a host is known here.
  const HostCli host(*context.host_program);
  return run_host_phase(context, host, tool, *id, *package_folder);
}

}  // namespace

void run_install_job(SharedContext context, std::vector<std::string> selection, BusyClaim busy) {
  begin_job_record(*context);
  Json previous_receipt = read_json_file(context->data_dir / RECEIPT_FILE_NAME).value_or(Json::object());

  std::vector<std::string> work = selection;
  if (std::ranges::find(work, DIRECTORY_TOOL_ID) == work.end()) work.emplace_back(DIRECTORY_TOOL_ID);

  std::vector<ToolOutcome> outcomes;
  outcomes.reserve(work.size());
  for (const std::string& id : work) {
    ToolResult result;
    try {
      result = install_tool(*context, id);
    } catch (const std::exception& error) {
      // Nothing may end the process or the job: an unexpected failure is this tool's result.
      result = ToolResult::failure(std::string("Setup could not finish this tool: ") + error.what());
    }
    append_job_event(*context, id, result.status(), result.message);
    outcomes.push_back({id, std::string(result.status()), result.message});
  }

  if (auto written = write_receipt(*context, outcomes, selection, previous_receipt); !written)
    append_job_event(*context, "setup", EVENT_FAILED, "Could not save the receipt: " + written.error());

  finish_job_record(*context);
  // Last, after the record is complete: a reader that sees busy false sees the finished record.
  busy.release();
}

}  // namespace corvane
