// Every file-system call of a whole one-tool install, removal and repair, and then of a recovery,
// made to fail in turn (a full disk, an I/O error, a refused access) through the platform layer's test seam,
// in-process against the stand-in host. After each: the run ends with its message and no crash,
// no lock stays unless recovery clears it, every record is whole JSON, and the next run
// completes. Each sweep prints how many injection points it covered.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <iostream>

#include "collection/manifest.h"
#include "collection/package_copy.h"
#include "host/plugin_commands.h"
#include "install/install_job.h"
#include "install/remove_job.h"
#include "install/repair_job.h"
#include "platform/fault_injection.h"
#include "platform/os.h"
#include "status/install_lock.h"
#include "status/recovery.h"
#include "support/fixtures.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::StandInHost;

constexpr int INJECTED_ERRORS[] = {ENOSPC, EIO, EACCES};

// The final events of a job record: id, status and message.
struct Final {
  std::string id, status, message;
};
std::vector<Final> finals(const Json& record) {
  std::vector<Final> out;
  for (const Json& event : record["events"])
    if (event["status"] != "working")
      out.push_back({event.value("id", ""), event.value("status", ""), event.value("message", "")});
  return out;
}

// One job swept: what stands before it (with no fault armed) and the job itself.
struct SweptJob {
  const char* id;  // the test's name
  const char* name;
  std::function<void(const std::shared_ptr<SetupContext>&)> arrange;
  std::function<JobSummary(SetupContext&, BusyClaim)> run;
};

void PrintTo(const SweptJob& job, std::ostream* out) { *out << job.name; }

JobSummary install_ledger(SetupContext& context, BusyClaim busy) {
  return install_tools(context, {"ledger-lens"}, std::move(busy));
}

JobSummary run_swept(const std::shared_ptr<SetupContext>& context, const SweptJob& job) {
  auto claim = BusyClaim::try_claim(context->busy);
  EXPECT_TRUE(claim);
  return job.run(*context, std::move(*claim));
}

// The arrangement before a removal or a repair: ledger-lens installed, without faults.
void install_first(const std::shared_ptr<SetupContext>& context) {
  auto claim = BusyClaim::try_claim(context->busy);
  for (const ToolOutcome& outcome : install_ledger(*context, std::move(*claim)).outcomes)
    ASSERT_EQ(outcome.status, "complete") << outcome.message;
}

// ... and then a file of its copy lost, as an antivirus takes one.
void install_and_damage(const std::shared_ptr<SetupContext>& context) {
  install_first(context);
  const Json& tool = find_tool(context->collection, "ledger-lens")->get();
  const fs::path copy = *package_copy_folder(context->data_dir, tool, "ledger-lens");
  ASSERT_TRUE(fs::remove(copy / "plugins/ledger-lens/.codex-plugin/plugin.json"));
}

const SweptJob SWEPT_JOBS[] = {
    {"install", "a one-tool install", [](const std::shared_ptr<SetupContext>&) {}, install_ledger},
    {"removal", "a one-tool removal", install_first,
     [](SetupContext& context, BusyClaim busy) { return remove_tools(context, {"ledger-lens"}, false, std::move(busy)); }},
    {"repair", "a one-tool repair", install_and_damage,
     [](SetupContext& context, BusyClaim busy) { return repair_tools(context, {"ledger-lens"}, false, std::move(busy)); }},
};

// Every record the program writes in `data` reads as one JSON document: the receipt, the
// transaction and recovery records, the lock and the locks set aside.
void expect_whole_records(const fs::path& data, const std::string& where) {
  std::vector<fs::path> records;
  for (const char* name : {"receipt-corvane-tools.json", "host-write.lock"})
    if (fs::exists(data / name)) records.push_back(data / name);
  for (const char* folder : {"transactions", "recovery"})
    if (fs::is_directory(data / folder))
      for (const auto& entry : fs::directory_iterator(data / folder))
        if (entry.path().extension() == ".json") records.push_back(entry.path());
  for (const auto& entry : fs::directory_iterator(data))
    if (entry.path().filename().string().starts_with("recovered-lock-")) records.push_back(entry.path());
  for (const fs::path& record : records)
    EXPECT_TRUE(parse_json(test::read_file(record))) << where << ": " << record << " is not whole JSON";
}

// Each job's file calls failed in turn. A run that failed says so in its tool's final event, and
// only then: a failure is never reported as success, nor a success as a failure. Whatever failed,
// the host can still list (its registered copies are whole), and the next run completes.
class FaultSweepOfAJob : public testing::TestWithParam<SweptJob> {};

TEST_P(FaultSweepOfAJob, EveryFileCallFailedInTurn) {
  StandInHost host;
  const SweptJob& job = GetParam();
  {
    std::uint64_t points = 0;
    {
      host.set_state(Json::object());
      test::TempDir data;
      std::shared_ptr<SetupContext> context = test::make_context(StandInHost::program(), data.path());
      job.arrange(context);
      os::fault::arm(0, 0);
      const JobSummary summary = run_swept(context, job);
      points = os::fault::disarm();
      for (const ToolOutcome& outcome : summary.outcomes) ASSERT_EQ(outcome.status, "complete") << outcome.message;
    }
    ASSERT_GT(points, 0u);

    std::uint64_t failed_runs = 0;
    for (std::uint64_t n = 1; n <= points; ++n) {
      const int error = INJECTED_ERRORS[n % std::size(INJECTED_ERRORS)];
      const std::string where = "call " + std::to_string(n) + " failing with " + os::system_error_text(error);
      host.set_state(Json::object());
      test::TempDir data;
      std::shared_ptr<SetupContext> context = test::make_context(StandInHost::program(), data.path());
      // A lock this process failed to remove is not released by waiting for it.
      context->lock_wait_seconds = 0;
      job.arrange(context);
      os::fault::arm(n, error);
      const JobSummary summary = run_swept(context, job);
      os::fault::disarm();

      const auto results = finals(copy_job_record(*context));
      ASSERT_EQ(results.size(), summary.outcomes.size() + (summary.receipt_saved ? 0 : 1)) << where;
      bool any_failed = !summary.receipt_saved;
      for (std::size_t i = 0; i < summary.outcomes.size(); ++i) {
        const ToolOutcome& outcome = summary.outcomes[i];
        EXPECT_FALSE(outcome.message.empty()) << where << ": " << outcome.id << " ended without a message";
        // The record's final event and the outcome the exit code reads agree.
        EXPECT_EQ(results[i].status, outcome.status) << where << ": " << outcome.id;
        EXPECT_EQ(outcome.status == "failed", outcome.kind != OutcomeKind::complete) << where;
        any_failed = any_failed || outcome.status == "failed";
      }
      failed_runs += any_failed;
      expect_whole_records(data.path(), where);
      auto listed = HostCli(StandInHost::program()).list();
      EXPECT_TRUE(listed) << where << ": the host cannot list after the run: " << listed.error();
      if (fs::exists(data / LOCK_RECORD_FILE_NAME)) {
        auto recovered = recover_interrupted_lock(*context);
        EXPECT_TRUE(recovered) << where << ": the lock left behind cannot be recovered: " << recovered.error();
        EXPECT_FALSE(fs::exists(data / LOCK_RECORD_FILE_NAME)) << where;
      }

      const JobSummary again = run_swept(context, job);
      for (const ToolOutcome& outcome : again.outcomes)
        EXPECT_EQ(outcome.status, "complete") << where << ": the next run left " << outcome.id << ": " << outcome.message;
      expect_whole_records(data.path(), where);
      if (HasFailure()) break;  // one broken point explains itself; the rest would repeat it
    }
    // Injected failures reach the job: a sweep in which none failed a run swept nothing.
    EXPECT_GT(failed_runs, 0u);
    std::cout << "fault sweep: " << job.name << ", " << points << " injection points, " << failed_runs
              << " of them failed the run\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Jobs, FaultSweepOfAJob, testing::ValuesIn(SWEPT_JOBS),
                         [](const testing::TestParamInfo<SweptJob>& info) { return std::string(info.param.id); });

TEST(FaultSweep, EveryFileCallOfARecovery) {
  StandInHost host;
  const std::string lock = lock_record_text(test::ended_process_id(), 7);
  auto fresh = [&](const test::TempDir& data) {
    test::write_file(data / LOCK_RECORD_FILE_NAME, lock);
    return test::make_context(StandInHost::program(), data.path());
  };
  std::uint64_t points = 0;
  {
    test::TempDir data;
    auto context = fresh(data);
    os::fault::arm(0, 0);
    auto answer = recover_interrupted_lock(*context);
    points = os::fault::disarm();
    ASSERT_TRUE(answer) << answer.error();
  }
  ASSERT_GT(points, 0u);

  for (std::uint64_t n = 1; n <= points; ++n) {
    const int error = INJECTED_ERRORS[n % std::size(INJECTED_ERRORS)];
    const std::string where = "call " + std::to_string(n) + " failing with " + os::system_error_text(error);
    test::TempDir data;
    auto context = fresh(data);
    os::fault::arm(n, error);
    auto answer = recover_interrupted_lock(*context);
    os::fault::disarm();

    expect_whole_records(data.path(), where);
    if (answer) {
      EXPECT_FALSE(fs::exists(data / LOCK_RECORD_FILE_NAME)) << where;
      continue;
    }
    EXPECT_FALSE(answer.error().empty()) << where;
    // A recovery that failed leaves the lock as it was, and the next one clears it.
    ASSERT_TRUE(fs::exists(data / LOCK_RECORD_FILE_NAME)) << where << ": " << answer.error();
    EXPECT_EQ(test::read_file(data / LOCK_RECORD_FILE_NAME), lock) << where;
    auto again = recover_interrupted_lock(*context);
    EXPECT_TRUE(again) << where << ": " << again.error();
    EXPECT_FALSE(fs::exists(data / LOCK_RECORD_FILE_NAME)) << where;
    if (HasFailure()) break;
  }
  std::cout << "fault sweep: a recovery, " << points << " injection points\n";
}

}  // namespace
}  // namespace corvane
