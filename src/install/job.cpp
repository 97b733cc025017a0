#include "install/job.h"

#include <algorithm>
#include <exception>
#include <future>

#include "core/json_file.h"
#include "core/kit_identity.h"
#include "install/host_mend.h"
#include "install/kept_setup.h"
#include "status/install_lock.h"
#include "status/recovery.h"

namespace corvane {
namespace {

std::string thrown_message(const std::exception& error) {
  return std::string("Setup could not finish this tool: ") + error.what();
}

// Runs one of a kind's functions for a tool; whatever it throws becomes the tool's failure.
template <class T, class F>
T guarded(F&& run, T (*on_throw)(std::string)) {
  try {
    return run();
  } catch (const std::exception& error) {
    return on_throw(thrown_message(error));
  }
}

std::optional<ToolResult> ended_with(std::string message) { return ToolResult::failure(std::move(message)); }
PreparedTool prepared_failure(std::string message) { return {ToolResult::failure(std::move(message)), {}}; }
HostStep host_failure(std::string message) { return {ToolResult::failure(std::move(message)), std::nullopt}; }

class JobRun {
 public:
  JobRun(SetupContext& context, JobSteps& kind)
      : context_(context), kind_(kind), results_(kind.work.size()), ended_(kind.work.size(), false) {}

  // Every tool ends with exactly one final event and one result, whatever happened before.
  void run() {
    std::string unexpected = "Setup could not finish this tool.";
    try {
      run_steps();
    } catch (const std::exception& error) {
      unexpected = thrown_message(error);
    }
    // After the last host command: the record goes, then the system lock.
    lock_.reset();
    for (std::size_t index = 0; index < results_.size(); ++index) {
      if (ended_[index]) continue;
      end(index, results_[index].value_or(ToolResult::failure(unexpected)));
    }
  }

  // What settling the kit's uninstall path under the lock gave; none when the job never held
  // the lock or the host could not list at its end (the entry then stays as it is).
  const std::optional<ToolResult>& uninstall_path() const { return uninstall_path_; }

  std::vector<ToolOutcome> outcomes() const {
    std::vector<ToolOutcome> outcomes;
    outcomes.reserve(results_.size());
    for (std::size_t index = 0; index < results_.size(); ++index) {
      const ToolResult result = results_[index].value_or(ToolResult::failure("Setup could not finish this tool."));
      outcomes.push_back(
          {kind_.work[index], std::string(result.status()), result.message, result.reason, result.kind});
    }
    return outcomes;
  }

 private:
  struct Pending {
    std::size_t index;
    PendingChange change;
    std::optional<std::string> broke;      // the list's error while this change was in
    std::optional<Result<std::string>> undone;  // the undo's note once taken back
  };

  void run_steps() {
    if (kind_.work.empty()) return;
    announce(0);
    auto host = host_cli(context_);
    if (!host) return end_all(ToolResult::failure(HOST_NOT_FOUND_MESSAGE));
    const std::string& first = kind_.work.front();
    lock_ = wait_for_install_lock(context_.data_dir, context_.lock_wait_seconds, [&] {
      append_job_event(context_, first, EVENT_WORKING, REASON_WAITING, WAITING_FOR_LOCK_MESSAGE);
    });
    switch (lock_->state) {
      case LockState::system_error: return end_all(ToolResult::failure(lock_->error));
      case LockState::held: return end_unlocked(*host);
      case LockState::taken: return under_lock(*host, *lock_);
    }
  }

  void announce(std::size_t index) { append_working_event(context_, kind_.work[index], kind_.checking_message); }

  // The tool's result; final events go out in work order, so a tool waits for the ones before it.
  void end(std::size_t index, ToolResult result) {
    results_[index] = std::move(result);
    while (next_final_ < results_.size() && results_[next_final_]) {
      const ToolResult& ended = *results_[next_final_];
      append_job_event(context_, kind_.work[next_final_], ended.status(), ended.reason, ended.message);
      ended_[next_final_++] = true;
    }
  }

  void end_all(const ToolResult& result) {
    for (std::size_t index = 0; index < kind_.work.size(); ++index) end(index, result);
  }

  // The lock could not be had: nothing changes; a plain list may still prove a tool as asked.
  void end_unlocked(const HostCli& host) {
    std::optional<Json> list;
    if (kind_.settle_unlocked) {
      if (auto listed = host.list()) list = std::move(*listed);
    }
    for (std::size_t index = 0; index < kind_.work.size(); ++index) {
      std::optional<ToolResult> settled;
      if (list) {
        settled = guarded<std::optional<ToolResult>>(
            [&] { return kind_.settle_unlocked(kind_.work[index], *list); }, ended_with);
      }
      end(index, settled ? *settled : ToolResult::another_setup(REASON_LOCK_HELD, LOCK_HELD_MESSAGE));
    }
  }

  void under_lock(const HostCli& host, LockOutcome& lock) {
    // A host whose list fails because a marketplace registered at one of setup's own copies lost
    // its folder is mended first; every kind then works from a list that loads.
    auto first_list = list_mending_host(context_, host, "setup");
    if (lock.set_aside) {
      const Json observed = first_list ? *first_list : Json::object();
      if (write_recovery_record(context_.data_dir, observed, lock.set_aside->previous))
        append_job_event(context_, "setup", EVENT_WORKING, REASON_LOCK_RECOVERED, LOCK_RECORD_SET_ASIDE_MESSAGE);
    }
    if (!first_list) return end_all(ToolResult::failure(first_list.error()));

    std::vector<std::size_t> todo;
    for (std::size_t index = 0; index < kind_.work.size(); ++index) {
      if (index > 0) announce(index);
      auto settled = guarded<std::optional<ToolResult>>(
          [&] { return kind_.classify(context_, kind_.work[index], *first_list); }, ended_with);
      if (settled) end(index, std::move(*settled));
      else todo.push_back(index);
    }

    // One worker prepares the next tool while this thread runs the current one's host commands;
    // never more than one prepared tool waits.
    auto prepare = [&](std::size_t index) {
      return std::async(std::launch::async, [this, index] {
        return guarded<PreparedTool>([&] { return kind_.prepare(context_, kind_.work[index]); }, prepared_failure);
      });
    };
    std::future<PreparedTool> ahead;
    if (!todo.empty()) ahead = prepare(todo.front());
    bool host_phase_ran = false;
    for (std::size_t at = 0; at < todo.size(); ++at) {
      const std::size_t index = todo[at];
      PreparedTool prepared = ahead.get();
      if (at + 1 < todo.size()) ahead = prepare(todo[at + 1]);
      if (prepared.ended) {
        end(index, std::move(*prepared.ended));
        continue;
      }
      host_phase_ran = true;
      HostStep step = guarded<HostStep>(
          [&] { return kind_.host_phase(context_, host, kind_.work[index], *first_list, prepared); }, host_failure);
      if (!step.change) {
        end(index, std::move(step.result));
        continue;
      }
      pending_.push_back({index, std::move(*step.change), std::nullopt, std::nullopt});
    }
    std::optional<Json> last_list = confirm(host);
    // Without changes to confirm, the first list still shows the host unless a host phase ran
    // (a tool whose preparation ended it ran no host command).
    if (pending_.empty()) {
      if (!host_phase_ran) last_list = std::move(*first_list);
      else if (auto listed = host.list()) last_list = std::move(*listed);
    }
    settle_uninstall_path_from(last_list);
  }

  // After any job, from the page or a command, still under the lock: the kit keeps its uninstall
  // path while any of its tools is in the host from setup's copies, and loses it with the last.
  void settle_uninstall_path_from(const std::optional<Json>& list) {
    if (!list) return;
    try {
      uninstall_path_ = settle_uninstall_path(context_, *list, running_program_in_kit(context_));
    } catch (const std::exception& error) {
      uninstall_path_ = ToolResult::failure(thrown_message(error));
    }
  }

  // The one confirming list; when it fails, the change that broke it is found and taken back.
  // Gives the last list that loaded after every change, none when the host cannot list.
  std::optional<Json> confirm(const HostCli& host) {
    if (pending_.empty()) return std::nullopt;
    auto list = host.list();
    std::vector<std::size_t> taken_back;  // positions in pending_, newest first
    for (std::size_t at = pending_.size(); !list && at > 0;) {
      --at;
      pending_[at].broke = list.error();
      pending_[at].undone = guarded_undo(pending_[at]);
      taken_back.push_back(at);
      list = host.list();
    }
    if (list && !taken_back.empty()) {
      // The last one taken back broke the list; the newer ones go in again, one list each.
      taken_back.pop_back();
      for (auto at = taken_back.rbegin(); at != taken_back.rend(); ++at) {
        Pending& change = pending_[*at];
        auto redone = guarded_redo(change);
        auto again = redone ? host.list() : Result<Json>(fail(redone.error()));
        if (again) {
          change.broke.reset();
          change.undone.reset();
          list = std::move(again);
          continue;
        }
        change.broke = again.error();
        change.undone = guarded_undo(change);
        if (auto reloaded = host.list()) list = std::move(reloaded);
      }
    }

    for (Pending& change : pending_) {
      if (!change.broke && list) {
        if (auto shown = change.change.check(*list); !shown) {
          change.broke = shown.error();
          change.undone = guarded_undo(change);
        }
      }
      if (!change.broke && !list) {
        // Nothing taken back brought the list back: the host changed under this job.
        change.broke = list.error();
        change.undone = guarded_undo(change);
      }
      results_[change.index] = change.broke ? change.change.failed(*change.broke, *change.undone)
                                            : change.change.confirmed(*list);
    }
    if (!list) return std::nullopt;
    // A change taken back after the list changes what the host holds.
    const bool undone = std::ranges::any_of(pending_, [](const Pending& change) { return change.broke.has_value(); });
    if (!undone) return std::move(*list);
    auto fresh = host.list();
    if (!fresh) return std::nullopt;
    return std::move(*fresh);
  }

  static Result<std::string> guarded_undo(Pending& change) {
    try {
      return change.change.undo();
    } catch (const std::exception& error) {
      return fail(thrown_message(error));
    }
  }
  static Result<void> guarded_redo(Pending& change) {
    try {
      return change.change.redo();
    } catch (const std::exception& error) {
      return fail(thrown_message(error));
    }
  }

  SetupContext& context_;
  JobSteps& kind_;
  std::vector<std::optional<ToolResult>> results_;
  std::vector<bool> ended_;  // the tool's final event is out
  std::size_t next_final_ = 0;
  std::vector<Pending> pending_;
  std::optional<LockOutcome> lock_;
  std::optional<ToolResult> uninstall_path_;
};

}  // namespace

JobSummary run_job(SetupContext& context, JobSteps kind, BusyClaim busy) {
  begin_job_record(context, kind.kind, kind.work);
  const Json previous_receipt = read_kit_receipt(context).value_or(Json::object());

  JobRun job(context, kind);
  job.run();
  JobSummary summary;
  summary.outcomes = job.outcomes();

  if (auto written = write_receipt(context, kind.kind, kind.receipt, summary.outcomes, kind.requested, previous_receipt); !written) {
    summary.receipt_saved = false;
    const std::string message = "Could not save the receipt: " + written.error();
    append_job_event(context, "setup", EVENT_FAILED, REASON_FAILED, message);
    summary.setup_failures.push_back({"setup", std::string(EVENT_FAILED), message, std::string(REASON_FAILED),
                                      OutcomeKind::failed});
  }

  if (const auto& settled_path = job.uninstall_path()) {
    const ToolResult& settled = *settled_path;
    if (settled.failed()) {
      append_job_event(context, "setup", EVENT_FAILED, settled.reason, settled.message);
      summary.setup_failures.push_back(
          {"setup", std::string(EVENT_FAILED), settled.message, settled.reason, settled.kind});
    } else if (!settled.message.empty()) {
      append_job_event(context, "setup", EVENT_WORKING, settled.reason, settled.message);
    }
  }

  finish_job_record(context);
  // Last, after the record is complete: a reader that sees busy false sees the finished record.
  busy.release();
  return summary;
}

JobSummary run_job(SetupContext& context, const JobKind& kind, std::vector<std::string> ids, bool all,
                   BusyClaim busy) {
  return run_job(context, kind.steps(context, std::move(ids), all), std::move(busy));
}

void run_job_thread(SharedContext context, const JobKind& kind, std::vector<std::string> ids, BusyClaim busy) {
  (void)run_job(*context, kind, std::move(ids), false, std::move(busy));
}

}  // namespace corvane
