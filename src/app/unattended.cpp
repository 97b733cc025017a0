#include "app/unattended.h"

#include <algorithm>

#include "app/run_output.h"
#include "app/startup.h"
#include "collection/manifest.h"
#include "core/context.h"
#include "core/data_files.h"
#include "host/plugin_commands.h"
#include "install/job_selection.h"
#include "install/kept_setup.h"
#include "install/purge.h"
#include "collection/package_cleanup.h"
#include "platform/deployment.h"
#include "platform/os.h"
#include "status/install_lock.h"
#include "status/recovery.h"
#include "status/state_snapshot.h"
#include "status/support_report.h"

namespace corvane {
namespace {

std::string member_text(const Json& value, const char* key) {
  const Json& found = member(value, key);
  return found.is_string() ? found.get<std::string>() : compact_text(found);
}

// One unattended run: its command, its output and log.
class UnattendedRun {
 public:
  UnattendedRun(const CommandLine& command, std::string command_line_text)
      : command_(command), output_(std::move(command_line_text)) {}

  const CommandLine& command() const { return command_; }
  RunOutput& output() { return output_; }

  // Ends the run before or beside its work: the message on standard error (one closing JSON line
  // on standard output with --json), the log started in the data directory when it can be (a
  // malformed command's too: a deployment tool keeps no standard error), and the exit code.
  [[noreturn]] void end_early(const std::string& message, int code, std::string_view reason) {
    if (command_.json_lines) output_.out(closing_json_line(code, reason, Json{{"message", message}}));
    else output_.err(message + "\n");
    if (!output_.log_open())
      if (auto data_dir = resolve_data_dir()) (void)output_.open_run_log(*data_dir, log_group(code));
    output_.finish(code);
  }

  // The log group of this run: a job run's logs are kept apart from checks and refusals.
  std::string_view log_group(int code = EXIT_DONE) const {
    if (code == EXIT_USAGE) return "usage";
    switch (command_.mode) {
      case RunMode::job:
      case RunMode::recover: return {};
      case RunMode::status: return "status";
      case RunMode::report: return "report";
      case RunMode::page:
      case RunMode::help: break;
    }
    return "usage";
  }

  // The context, and the run's log started unless `log_later` (the caller opens it with
  // open_run_log).
  SharedContext start(VerifiedKit kit, bool log_later = false) {
    auto context = prepare_context(std::move(kit));
    if (!context) end_early(context.error(), EXIT_START_FAILED, "start-failed");
    if (!log_later) open_run_log(**context);
    return std::move(*context);
  }

  void open_run_log(const SetupContext& context) {
    // A log that cannot be written does not stop the run: its lines still reach the console.
    if (!output_.log_open()) (void)output_.open_run_log(context.data_dir, log_group());
  }

  // The tools are per user: a run as the system account would install them into a profile no
  // user sees, so it changes nothing.
  void refuse_system_account() {
    if (auto data_dir = resolve_data_dir(); data_dir && os::running_as_system_account(*data_dir))
      end_early(SYSTEM_ACCOUNT_MESSAGE, EXIT_START_FAILED, "system-account");
  }

  [[noreturn]] void finish_with_summary(int code, std::string_view reason, const Json& summary) {
    if (command_.json_lines) output_.out(closing_json_line(code, reason, summary));
    output_.finish(code);
  }

 private:
  const CommandLine& command_;
  RunOutput output_;
};

// A lock whose writer has provably ended is set aside before the first tool, with the usual
// recovery record; a live writer's lock stays and the host phase waits for it, and a lock
// recovery will not judge stays for a person.
void recover_left_behind_lock(UnattendedRun& run, SetupContext& context) {
  if (!os::exists(lock_record_path(context.data_dir))) return;
  if (!recover_interrupted_lock(context)) return;
  const Json event{{"at", unix_now()},
                   {"id", "setup"},
                   {"message", LEFT_BEHIND_LOCK_RECOVERED_MESSAGE},
                   {"reason", "lock-recovered"},
                   {"status", EVENT_WORKING}};
  run.output().out(event_line(event, run.command().json_lines));
}

const char* exit_reason(int code) {
  switch (code) {
    case EXIT_DONE: return "done";
    case EXIT_RETRY_LATER: return "retry-later";
    default: return "failed";
  }
}

Json job_summary(const JobSummary& job, int code, const std::vector<ToolOutcome>& after_job) {
  int complete = 0;
  int failed = 0;
  // Every failure that set the exit code, the tools' and setup's own, so the closing line alone
  // says why.
  Json failures = Json::array();
  for (const ToolOutcome& outcome : job.outcomes) {
    ++(outcome.kind == OutcomeKind::complete ? complete : failed);
    if (outcome.kind != OutcomeKind::complete)
      failures.push_back({{"id", outcome.id}, {"message", outcome.message}, {"reason", outcome.reason}});
  }
  for (const auto* list : {&job.setup_failures, &after_job})
    for (const ToolOutcome& outcome : *list)
      failures.push_back({{"id", outcome.id}, {"message", outcome.message}, {"reason", outcome.reason}});
  std::string message = std::to_string(complete) + " complete, " + std::to_string(failed) + " failed";
  if (!job.receipt_saved) message += "; the receipt was not saved";
  const std::size_t setup_failed = job.setup_failures.size() + after_job.size() - (job.receipt_saved ? 0 : 1);
  if (setup_failed > 0) message += "; setup's own steps failed (see failures)";
  if (code == EXIT_RETRY_LATER) message += "; another setup was in the way, retry later";
  return Json{{"complete", complete}, {"failed", failed}, {"failures", std::move(failures)}, {"message", message}};
}

// Every job kind: the page's job, on this thread.
[[noreturn]] void run_job_front(UnattendedRun& run, VerifiedKit kit) {
  const CommandLine& command = run.command();
  const JobKind& kind = *command.job;
  // The ids are checked against the kit before the data directory is made: a mistyped command
  // changes nothing.
  auto selection = check_selection(kind, kit.collection, command.tool_ids, command.all_tools);
  if (!selection) run.end_early(selection.error(), EXIT_USAGE, "usage");
  run.refuse_system_account();
  SharedContext context = run.start(std::move(kit));
  // Without a host nothing could be installed or removed; the page would say the same. The host
  // may arrive later (another assignment installs it): its own code, so a deployment tool can
  // retry.
  if (!context->host_program) run.end_early(HOST_NOT_FOUND_MESSAGE, EXIT_HOST_MISSING, "host-missing");

  recover_left_behind_lock(run, *context);
  context->lock_wait_seconds = command.lock_wait_seconds;
  const bool json_lines = command.json_lines;
  context->job.observe_events([&run, json_lines](const Json& event) { run.output().out(event_line(event, json_lines)); });
  // The same job the page starts, run on this thread; nothing else in this process claims `busy`.
  auto claim = BusyClaim::try_claim(context->busy);
  const JobSummary job = run_job(*context, kind, std::move(*selection), command.all_tools, std::move(*claim));
  std::vector<ToolOutcome> after_job;
  int code = job_exit_code(job);
  if (code == EXIT_DONE && command.purge) {
    // The kit is out of the host: nothing of its setup stays in the data directory.
    auto purged = carry_out_purge(plan_purge(*context));
    const Json event{{"at", unix_now()},
                     {"id", "setup"},
                     {"message", purged ? "Purged this kit's setup from the data directory; freed " +
                                              size_text(*purged) + "."
                                        : "Setup could not purge: " + purged.error()},
                     {"reason", purged ? std::string(REASON_REMOVED) : std::string(REASON_FAILED)},
                     {"status", purged ? EVENT_WORKING : EVENT_FAILED}};
    run.output().out(event_line(event, command.json_lines));
    if (!purged) {
      after_job.push_back({"setup", std::string(EVENT_FAILED), member_text(event, "message"),
                           std::string(REASON_FAILED), OutcomeKind::failed});
      code = EXIT_INSTALL_FAILED;
    }
  }
  run.finish_with_summary(code, exit_reason(code), job_summary(job, code, after_job));
}

// The snapshot's tools limited to the named ones and the directory tool; all of them without names.
Json limit_snapshot(Json snapshot, const std::vector<std::string>& ids) {
  if (ids.empty() || !snapshot["tools"].is_array()) return snapshot;
  Json kept = Json::array();
  for (const Json& tool : snapshot["tools"]) {
    const std::string id = member_text(tool, "id");
    if (id == DIRECTORY_TOOL_ID || std::ranges::find(ids, id) != ids.end()) kept.push_back(tool);
  }
  snapshot["tools"] = std::move(kept);
  return snapshot;
}

[[noreturn]] void run_status(UnattendedRun& run, VerifiedKit kit) {
  for (const std::string& id : run.command().tool_ids)
    if (!find_tool(kit.collection, id)) run.end_early("Unknown tool id: " + id, EXIT_USAGE, "usage");
  SharedContext context = run.start(std::move(kit));
  const Json snapshot = limit_snapshot(build_state_snapshot(*context), run.command().tool_ids);
  run.output().out(compact_text(snapshot) + "\n");
  const bool detected = snapshot_detects_kit(snapshot);
  run.finish_with_summary(detected ? EXIT_DONE : EXIT_NOT_DETECTED, detected ? "detected" : "not-detected",
                          Json{{"message", detected ? "Detected" : "Not detected"}});
}

[[noreturn]] void run_recover(UnattendedRun& run, VerifiedKit kit) {
  SharedContext context = run.start(std::move(kit));
  const bool lock_present = os::exists(lock_record_path(context->data_dir));
  auto answer = lock_present ? recover_interrupted_lock(*context) : Result<Json>(fail(NOTHING_TO_RECOVER_MESSAGE));
  // No lock, or one another recovery set aside meanwhile: nothing was left to recover.
  if (!answer && !os::exists(lock_record_path(context->data_dir))) {
    if (!run.command().json_lines) run.output().out(std::string(NOTHING_TO_RECOVER_MESSAGE) + "\n");
    run.finish_with_summary(EXIT_DONE, "nothing-to-recover", Json{{"message", NOTHING_TO_RECOVER_MESSAGE}});
  }
  if (!answer) run.end_early(answer.error(), EXIT_START_FAILED, "failed");
  const Json& message = member(*answer, "message");
  const std::string text = message.is_string() ? message.get<std::string>() : compact_text(*answer);
  if (!run.command().json_lines) run.output().out(text + "\n");
  run.finish_with_summary(EXIT_DONE, "recovered", Json{{"message", text}});
}

[[noreturn]] void run_report(UnattendedRun& run, VerifiedKit kit) {
  // The report names the newest log of an earlier run, not its own.
  SharedContext context = run.start(std::move(kit), true);
  const std::string report = build_support_report(*context);
  run.open_run_log(*context);
  run.output().out(report);
  run.output().finish(EXIT_DONE);
}

}  // namespace

int job_exit_code(const JobSummary& summary) {
  bool failed = !summary.receipt_saved;
  bool only_another_setup = summary.receipt_saved;
  for (const auto* list : {&summary.outcomes, &summary.setup_failures})
    for (const ToolOutcome& outcome : *list) {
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

void run_unattended(const CommandLine& command, const std::vector<std::string>& arguments,
                    std::string_view collection_sha256) {
  const auto program = os::running_module_path();
  UnattendedRun run(command, run_command_line_text(program ? os::path_to_text(*program) : "corvane-setup", arguments));
  if (command.log_path)
    if (auto opened = run.output().open_log(os::path_from_text(*command.log_path)); !opened)
      run.end_early(opened.error(), EXIT_START_FAILED, "start-failed");
  auto kit = load_verified_kit(collection_sha256);
  if (!kit) run.end_early(kit.error(), EXIT_START_FAILED, "start-failed");
  switch (command.mode) {
    case RunMode::job: run_job_front(run, std::move(*kit));
    case RunMode::status: run_status(run, std::move(*kit));
    case RunMode::recover: run_recover(run, std::move(*kit));
    case RunMode::report: run_report(run, std::move(*kit));
    case RunMode::page:
    case RunMode::help: break;
  }
  run.end_early("Nothing to run", EXIT_USAGE, "usage");
}

void end_with_usage_error(const std::string& message, const std::vector<std::string>& arguments) {
  const auto program = os::running_module_path();
  RunOutput output(run_command_line_text(program ? os::path_to_text(*program) : "corvane-setup", arguments));
  if (json_requested(arguments)) output.out(closing_json_line(EXIT_USAGE, "usage", Json{{"message", message}}));
  else output.err(message + "\n" + usage_text());
  // A deployment tool keeps no standard error: the log says what was wrong. "--log PATH" wins
  // when the line names one.
  const auto log = std::ranges::find(arguments, "--log");
  bool logged = false;
  if (log != arguments.end() && log + 1 != arguments.end() && !log[1].empty() && !log[1].starts_with("--"))
    logged = output.open_log(os::path_from_text(log[1])).has_value();
  if (!logged)
    if (auto data_dir = resolve_data_dir()) (void)output.open_run_log(*data_dir, "usage");
  output.finish(EXIT_USAGE);
}

}  // namespace corvane
