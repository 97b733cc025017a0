#include "app/unattended.h"

#include <algorithm>

#include "app/startup.h"
#include "collection/manifest.h"
#include "core/context.h"
#include "host/plugin_commands.h"
#include "install/install_job.h"
#include "install/remove_job.h"
#include "platform/os.h"
#include "status/recovery.h"
#include "status/state_snapshot.h"
#include "status/support_report.h"

namespace corvane {
namespace {

std::string member_text(const Json& value, const char* key) {
  const Json& found = member(value, key);
  return found.is_string() ? found.get<std::string>() : compact_text(found);
}

[[noreturn]] void end_with_message(const std::string& message, int code) {
  os::write_stderr(message + "\n");
  os::exit_process(code);
}

SharedContext start_or_end(VerifiedKit kit) {
  auto context = prepare_context(std::move(kit));
  if (!context) end_with_message(context.error(), EXIT_START_FAILED);
  return std::move(*context);
}

[[noreturn]] void run_job_front(const CommandLine& command, VerifiedKit kit) {
  const bool removal = command.mode == RunMode::uninstall;
  // The ids are checked against the kit before the data directory is made: a mistyped command
  // changes nothing.
  auto selection = removal ? uninstall_selection(command, kit.collection) : install_selection(command, kit.collection);
  if (!selection) end_with_message(selection.error(), EXIT_USAGE);
  SharedContext context = start_or_end(std::move(kit));
  // Without a host nothing could be installed or removed; the page would say the same.
  if (!context->host_program) end_with_message(HOST_NOT_FOUND_MESSAGE, EXIT_START_FAILED);

  const bool json_lines = command.json_lines;
  context->job.observe_events([json_lines](const Json& event) { os::write_stdout(event_line(event, json_lines)); });
  // The same job the page starts, run on this thread; nothing else in this process claims `busy`.
  auto claim = BusyClaim::try_claim(context->busy);
  const JobSummary summary = removal ? remove_tools(*context, std::move(*selection), command.all_tools, std::move(*claim))
                                     : install_tools(*context, std::move(*selection), std::move(*claim));
  os::exit_process(job_exit_code(summary));
}

[[noreturn]] void run_status(VerifiedKit kit) {
  SharedContext context = start_or_end(std::move(kit));
  const Json snapshot = build_state_snapshot(*context);
  os::write_stdout(compact_text(snapshot) + "\n");
  os::exit_process(snapshot_detects_kit(snapshot) ? EXIT_DONE : EXIT_NOT_DETECTED);
}

[[noreturn]] void run_recover(VerifiedKit kit) {
  SharedContext context = start_or_end(std::move(kit));
  auto answer = recover_interrupted_lock(*context);
  if (!answer) end_with_message(answer.error(), EXIT_START_FAILED);
  const Json& message = member(*answer, "message");
  os::write_stdout((message.is_string() ? message.get<std::string>() : compact_text(*answer)) + "\n");
  os::exit_process(EXIT_DONE);
}

[[noreturn]] void run_report(VerifiedKit kit) {
  SharedContext context = start_or_end(std::move(kit));
  os::write_stdout(build_support_report(*context));
  os::exit_process(EXIT_DONE);
}

}  // namespace

Result<std::vector<std::string>> install_selection(const CommandLine& command, const Json& collection) {
  std::vector<std::string> ids;
  if (command.all_tools) {
    auto tools = collection_tools(collection);
    if (!tools) return fail(tools.error());
    for (const Json& tool : tools->get()) {
      auto id = required_string(tool, "id");
      if (!id) return fail(id.error());
      ids.push_back(std::move(*id));
    }
    return ids;
  }
  if (command.tool_ids.size() > COLLECTION_TOOL_COUNT)
    return fail("Too many tool ids: at most " + std::to_string(COLLECTION_TOOL_COUNT));
  for (const std::string& id : command.tool_ids)
    if (!find_tool(collection, id)) return fail("Unknown tool id: " + id);
  return command.tool_ids;
}

Result<std::vector<std::string>> uninstall_selection(const CommandLine& command, const Json& collection) {
  if (!command.all_tools && std::ranges::find(command.tool_ids, DIRECTORY_TOOL_ID) != command.tool_ids.end())
    return fail(std::string(DIRECTORY_TOOL_ID) + " is removed only with --uninstall all");
  return install_selection(command, collection);
}

int job_exit_code(const JobSummary& summary) {
  bool failed = !summary.receipt_saved;
  bool only_another_setup = summary.receipt_saved;
  for (const ToolOutcome& outcome : summary.outcomes) {
    if (outcome.kind == OutcomeKind::complete) continue;
    failed = true;
    if (outcome.kind != OutcomeKind::another_setup) only_another_setup = false;
  }
  if (!failed) return EXIT_DONE;
  return only_another_setup ? EXIT_RETRY_LATER : EXIT_INSTALL_FAILED;
}

std::string event_line(const Json& event, bool json_lines) {
  if (json_lines) return compact_text(event) + "\n";
  return member_text(event, "id") + ": " + member_text(event, "status") + ": " + member_text(event, "message") + "\n";
}

bool snapshot_detects_kit(const Json& snapshot) {
  const Json& tools = member(snapshot, "tools");
  if (!tools.is_array() || tools.empty()) return false;
  for (const Json& tool : tools) {
    const std::string state = member_text(tool, "state");
    if (state != "installed" && state != "newer" && state != "disabled") return false;
  }
  return true;
}

void run_unattended(const CommandLine& command, std::string_view collection_sha256) {
  auto kit = load_verified_kit(collection_sha256);
  if (!kit) end_with_message(kit.error(), EXIT_START_FAILED);
  switch (command.mode) {
    case RunMode::install:
    case RunMode::uninstall: run_job_front(command, std::move(*kit));
    case RunMode::status: run_status(std::move(*kit));
    case RunMode::recover: run_recover(std::move(*kit));
    case RunMode::report: run_report(std::move(*kit));
    case RunMode::page: break;
  }
  end_with_message("Nothing to run", EXIT_USAGE);
}

}  // namespace corvane
