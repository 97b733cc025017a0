#include "install/repair_job.h"

#include "collection/listed_files.h"
#include "collection/manifest.h"
#include "collection/package_cleanup.h"
#include "host/host_entry.h"
#include "install/host_mend.h"
#include "install/kit_files.h"
#include "install/transaction.h"
#include "platform/os.h"
#include "status/classification.h"

namespace corvane {
namespace {

// The digests the manifest lists for the tool's files: enough to judge a copy without reading
// (or, for an online kit, downloading) the kit's own files.
Result<VerifiedFiles> listed_digests(const Json& tool) {
  if (!lists_files(tool)) return fail("Missing files");
  VerifiedFiles listed;
  listed.reserve(listed_file_count(tool));
  auto visited = for_each_listed_file(tool, [&](const ListedFile& file) -> Result<void> {
    auto path = file.path();
    if (!path) return fail(path.error());
    auto sha256 = file.sha256();
    if (!sha256) return fail(sha256.error());
    listed.push_back({std::move(*path), {}, std::move(*sha256), false});
    return {};
  });
  if (!visited) return fail(visited.error());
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

// Under the lock, with the job's first list: a tool repair leaves alone ends here.
std::optional<ToolResult> classify_repair(SetupContext& context, const std::string& id, const Json& list) {
  auto found = find_tool(context.collection, id);
  if (!found) return ToolResult::failure(found.error());
  return left_alone(context, list, found->get(), id);
}

// On the preparing worker: the copy checked against the manifest and rebuilt when damaged or
// missing.
PreparedTool prepare_repair_step(SetupContext& context, const std::string& id) {
  auto found = find_tool(context.collection, id);
  if (!found) return {ToolResult::failure(found.error()), {}};
  RepairPreparation prepared = prepare_repair(context, found->get(), id);
  if (prepared.result) return {std::move(prepared.result), {}};
  return {std::nullopt, std::move(prepared)};
}

HostStep repair_step(SetupContext& context, const HostCli& host, const std::string& id, const Json& first_list,
                     PreparedTool& prepared) {
  auto found = find_tool(context.collection, id);
  if (!found) return {ToolResult::failure(found.error()), std::nullopt};
  const auto& preparation = std::any_cast<const RepairPreparation&>(prepared.made);
  return {repair_host_phase(context, host, first_list, found->get(), id, preparation), std::nullopt};
}

// The repair's steps: the ids as given (every kit tool for "all"); the receipt keeps the
// previous choice.
JobSteps repair_steps(SetupContext& /*context*/, std::vector<std::string> ids, bool /*all*/) {
  JobSteps steps;
  steps.kind = JOB_REPAIR;
  steps.work = ids;
  steps.requested = std::move(ids);
  steps.checking_message = "Checking package copy and current host state…";
  steps.receipt = ReceiptExclusions::kept;
  steps.classify = classify_repair;
  steps.prepare = prepare_repair_step;
  steps.host_phase = repair_step;
  return steps;
}

}  // namespace

RepairPreparation prepare_repair(SetupContext& context, const Json& tool, const std::string& id) {
  RepairPreparation prepared;
  auto package_folder = package_copy_folder(context.data_dir, tool, id);
  auto listed = listed_digests(tool);
  if (!package_folder || !listed) {
    prepared.result = ToolResult::failure(!package_folder ? package_folder.error() : listed.error());
    return prepared;
  }
  prepared.package_folder = *package_folder;
  prepared.found = inspect_package_copy(*package_folder, *listed);
  if (prepared.found != CopyCondition::intact) {
    if (auto done = rebuild_copy(context, tool, id); !done) prepared.result = ToolResult::failure(done.error());
  }
  return prepared;
}

bool installed_from_this_kits_copy(const SetupContext& context, const Json& list, const Json& tool,
                                   const std::string& id) {
  if (left_alone(context, list, tool, id)) return false;
  const std::optional<std::string> root = marketplace_source_path(*find_host_entry(list, tool));
  auto package_folder = package_copy_folder(context.data_dir, tool, id);
  return root && package_folder && points_at(*root, *package_folder);
}

ToolResult repair_host_phase(const SetupContext& context, const HostCli& host, const Json& list, const Json& tool,
                             const std::string& id, const RepairPreparation& prepared) {
  // Another setup changed the tool since the first list: it is left as that setup made it.
  if (left_alone(context, list, tool, id)) return ToolResult::host_changed(tool_state_text(classify_tool(list, tool)));
  const Json entry = *find_host_entry(list, tool);
  const std::string root = *marketplace_source_path(entry);
  const bool move = !points_at(root, prepared.package_folder);
  // The job's first list could not load without this copy: it was rebuilt there, and the plugin
  // is added again from it as after any rebuild.
  const CopyCondition found =
      prepared.found == CopyCondition::intact && mended_in_this_job(context, id) ? CopyCondition::missing : prepared.found;
  if (!move && found == CopyCondition::intact) return ToolResult::complete(REASON_INTACT, INTACT_MESSAGE);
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
                         ToolResult::complete(REASON_REPAIRED, repaired_message(found, move)));
}

JobSummary repair_tools(SetupContext& context, std::vector<std::string> ids, bool all, BusyClaim busy) {
  return run_job(context, REPAIR_JOB, std::move(ids), all, std::move(busy));
}

const JobKind REPAIR_JOB{
    .name = JOB_REPAIR,
    .transaction_kind = TRANSACTION_REPAIR,
    .steps = repair_steps,
    .empty_selection_allowed = false,
    .directory_tool_only_with_all = false,
    .flag = "--repair",
    .directory_tool_refusal = "",
    .start_failure = "Setup could not start the repair. Try again.",
};

}  // namespace corvane
