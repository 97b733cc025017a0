#include "install/repair_job.h"

#include "collection/manifest.h"
#include "collection/package_cleanup.h"
#include "host/host_entry.h"
#include "install/host_write.h"
#include "install/kit_files.h"
#include "install/transaction.h"
#include "platform/os.h"
#include "status/classification.h"

namespace corvane {
namespace {

// The digests the manifest lists for the tool's files: enough to judge a copy without reading
// (or, for an online kit, downloading) the kit's own files.
Result<VerifiedFiles> listed_digests(const Json& tool) {
  const Json& files = member(tool, "files");
  if (!files.is_array()) return fail("Missing files");
  VerifiedFiles listed;
  listed.reserve(files.size());
  for (const Json& file : files) {
    auto path = required_string(file, "path");
    if (!path) return fail(path.error());
    auto sha256 = required_string(file, "sha256");
    if (!sha256) return fail(sha256.error());
    listed.push_back({std::move(*path), {}, std::move(*sha256), false});
  }
  return listed;
}

// Where the tool stands for a repair: none when the host lists this setup's own installation of
// this kit's version; else the complete result of a tool repair leaves alone.
std::optional<ToolResult> left_alone(const SetupContext& context, const Json& list, const Json& tool,
                                     const std::string& id) {
  switch (classify_tool(list, tool)) {
    case ToolState::available:
    case ToolState::host_missing:
      return ToolResult::complete(REASON_NOT_INSTALLED, REPAIR_NOT_INSTALLED_MESSAGE);
    case ToolState::legacy:
      return ToolResult::complete(REASON_FOREIGN_PRESERVED, REPAIR_LEGACY_MESSAGE);
    case ToolState::update:
    case ToolState::newer:
    case ToolState::conflict:
      return ToolResult::complete(REASON_FOREIGN_PRESERVED, REPAIR_OTHER_VERSION_MESSAGE);
    case ToolState::installed:
    case ToolState::disabled:
      break;
  }
  const Json* entry = find_host_entry(list, tool);
  const std::optional<std::string> root = entry ? marketplace_source_path(*entry) : std::nullopt;
  if (!root || !is_own_package_copy(context.data_dir, id, *root))
    return ToolResult::complete(REASON_FOREIGN_PRESERVED, REPAIR_FOREIGN_MESSAGE);
  return std::nullopt;
}

// Builds the copy again from the kit's checked files.
Result<void> rebuild_copy(SetupContext& context, const Json& tool, const std::string& id) {
  append_working_event(context, id, "Rebuilding the package copy from the kit…");
  auto files = obtain_verified_files(context, tool, id);
  if (!files) return fail(files.error());
  auto rebuilt = rebuild_package_copy(context.data_dir, tool, id, *files);
  if (!rebuilt) return fail(rebuilt.error());
  return {};
}

bool points_at(const std::string& root, const std::filesystem::path& package_folder) {
  // Both are this setup's copies of the tool (checked before), so they differ by name only.
  return os::path_from_text(root).filename() == package_folder.filename();
}

// The forward step: the marketplace moved to the copy when it pointed elsewhere, the plugin added
// again when it was enabled, and a fresh list that shows the kit's version, the same enabled
// choice and the copy as the marketplace.
Result<void> repair_in_host(const HostCli& host, const Json& tool, const std::string& marketplace, bool move,
                            const std::filesystem::path& package_folder, bool enabled) {
  if (move) {
    if (auto removed = host.remove_marketplace(marketplace); !removed) return fail(removed.error());
    if (auto added = host.add_marketplace(package_folder); !added) return fail(added.error());
  }
  const Json& version = member(tool, "version");
  if (enabled) {
    auto added = host.add_plugin(tool);
    if (!added) return fail(added.error());
    if (!json_equal(member(*added, "version"), version)) return fail("Host installed an unexpected version");
  }
  auto list = host.list();
  if (!list) return fail(list.error());
  const Json* entry = find_host_entry(*list, tool);
  if (!entry) return fail("Host did not report the repaired plugin");
  const std::optional<std::string> root = marketplace_source_path(*entry);
  if (!json_equal(member(*entry, "version"), version) || !json_equal(member(*entry, "enabled"), Json(enabled)) ||
      !root || !points_at(*root, package_folder))
    return fail("Host did not confirm the repaired installation");
  return {};
}

// The undo: the previous marketplace registered again (and an enabled plugin added again) when the
// forward step moved it; a registration that stayed where it was has nothing to put back.
Result<std::string> put_back(const HostCli& host, const Json& tool, const std::string& marketplace, bool moved,
                             const std::string& previous_root, bool enabled) {
  if (!moved) return std::string("The host's marketplace registration was not changed.");
  (void)host.remove_marketplace(marketplace);
  auto restored = host.add_marketplace(os::path_from_text(previous_root));
  if (restored && enabled) restored = host.add_plugin(tool);
  if (!restored) return "Rollback needs attention: " + restored.error();
  return std::string(RESTORED_NOTE);
}

std::string repaired_message(CopyCondition found, bool moved) {
  std::string message;
  if (found == CopyCondition::damaged) message = COPY_SET_ASIDE_NOTE;
  else if (found == CopyCondition::missing) message = COPY_REBUILT_NOTE;
  if (moved) message += std::string(message.empty() ? "" : " ") + REPOINTED_NOTE;
  return message + " " + REPAIRED_END;
}

ToolResult repair_tool(SetupContext& context, const std::string& id) {
  auto found = find_tool(context.collection, id);
  if (!found) return ToolResult::failure(found.error());
  const Json& tool = found->get();
  append_working_event(context, id, "Checking package copy and current host state…");
  auto host = host_cli(context);
  if (!host) return ToolResult::failure(HOST_NOT_FOUND_MESSAGE);
  const RepairPreparation prepared = prepare_repair(context, *host, tool, id);
  if (prepared.result) return *prepared.result;
  return with_host_write_lock(context, id, [&] {
    auto list = host->list();
    if (!list) return ToolResult::failure(list.error());
    return repair_host_phase(context, *host, *list, tool, id, prepared);
  });
}

std::vector<std::string> repair_work(const std::vector<std::string>& ids, bool /*all*/) { return ids; }

}  // namespace

RepairPreparation prepare_repair(SetupContext& context, const HostCli& host, const Json& tool, const std::string& id) {
  RepairPreparation prepared;
  auto package_folder = package_copy_folder(context.data_dir, tool, id);
  auto listed = listed_digests(tool);
  if (!package_folder || !listed) {
    prepared.result = ToolResult::failure(!package_folder ? package_folder.error() : listed.error());
    return prepared;
  }
  prepared.package_folder = *package_folder;
  prepared.found = inspect_package_copy(*package_folder, *listed);
  bool rebuilt = false;

  auto list = host.list();
  if (!list && prepared.found != CopyCondition::intact) {
    // A host whose registered marketplace folder lost its catalog cannot list at all; when that
    // may be this tool's copy, the copy comes back first.
    if (auto done = rebuild_copy(context, tool, id); !done) {
      prepared.result = ToolResult::failure(done.error());
      return prepared;
    }
    rebuilt = true;
    list = host.list();
  }
  if (!list) {
    prepared.result = ToolResult::failure(list.error());
    return prepared;
  }
  if (auto alone = left_alone(context, *list, tool, id)) {
    prepared.result = std::move(alone);
    return prepared;
  }
  if (!rebuilt && prepared.found != CopyCondition::intact) {
    if (auto done = rebuild_copy(context, tool, id); !done) prepared.result = ToolResult::failure(done.error());
  }
  return prepared;
}

ToolResult repair_host_phase(const SetupContext& context, const HostCli& host, const Json& list, const Json& tool,
                             const std::string& id, const RepairPreparation& prepared) {
  // Another setup changed the tool since the first list: it is left as that setup made it.
  if (left_alone(context, list, tool, id)) return ToolResult::host_changed(tool_state_text(classify_tool(list, tool)));
  const Json entry = *find_host_entry(list, tool);
  const std::string root = *marketplace_source_path(entry);
  const bool move = !points_at(root, prepared.package_folder);
  if (!move && prepared.found == CopyCondition::intact) return ToolResult::complete(REASON_INTACT, INTACT_MESSAGE);
  auto marketplace = required_string(entry, "marketplaceName");
  if (!marketplace) return ToolResult::failure(marketplace.error());
  const bool enabled = json_equal(member(entry, "enabled"), Json(true));

  TransactionRecord record;
  record.kind = REPAIR_JOB.transaction_kind;
  record.id = id;
  record.selector = member(tool, "selector");
  record.previous = entry;
  record.previous_root = root;
  record.staged_root = os::path_to_text(prepared.package_folder);
  const HostChange change{
      [&] { return repair_in_host(host, tool, *marketplace, move, prepared.package_folder, enabled); },
      [&] { return put_back(host, tool, *marketplace, move, root, enabled); }};
  return run_transaction(context.data_dir, std::move(record), change, TRANSACTION_REPAIRED,
                         ToolResult::complete(REASON_REPAIRED, repaired_message(prepared.found, move)));
}

JobSummary repair_tools(SetupContext& context, std::vector<std::string> ids, bool all, BusyClaim busy) {
  return run_job(context, REPAIR_JOB, std::move(ids), all, std::move(busy));
}

const JobKind REPAIR_JOB{
    .name = JOB_REPAIR,
    .transaction_kind = TRANSACTION_REPAIR,
    .work = repair_work,
    .step = repair_tool,
    .receipt = ReceiptExclusions::kept,
    .empty_selection_allowed = false,
    .directory_tool_only_with_all = false,
    .kit_entry = KitEntryRule::unchanged,
    .flag = "--repair",
    .directory_tool_refusal = "",
    .start_failure = "Setup could not start the repair. Try again.",
};

}  // namespace corvane
