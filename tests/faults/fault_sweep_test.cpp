// Every file-system call of a whole one-tool install, and then of a recovery, made to fail in
// turn (a full disk, an I/O error, a refused access) through the platform layer's test seam,
// in-process against the stand-in host. After each: the run ends with its message and no crash,
// no lock stays unless recovery clears it, every record is whole JSON, and the next run
// completes. Each sweep prints how many injection points it covered.
#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>

#include "install/install_job.h"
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

Json run_job(const std::shared_ptr<SetupContext>& context) {
  auto claim = BusyClaim::try_claim(context->busy);
  EXPECT_TRUE(claim);
  run_install_job(context, {"ledger-lens"}, std::move(*claim));
  return copy_job_record(*context);
}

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

TEST(FaultSweep, EveryFileCallOfAOneToolInstall) {
  StandInHost host;
  std::uint64_t points = 0;
  {
    test::TempDir data;
    std::shared_ptr<SetupContext> context = test::make_context(StandInHost::program(), data.path());
    os::fault::arm(0, 0);
    const Json record = run_job(context);
    points = os::fault::disarm();
    for (const Final& f : finals(record)) ASSERT_EQ(f.status, "complete") << f.id << ": " << f.message;
  }
  ASSERT_GT(points, 0u);

  std::uint64_t failed_runs = 0;
  for (std::uint64_t n = 1; n <= points; ++n) {
    const int error = INJECTED_ERRORS[n % std::size(INJECTED_ERRORS)];
    const std::string where = "call " + std::to_string(n) + " failing with " + os::system_error_text(error);
    host.set_state(Json::object());
    test::TempDir data;
    std::shared_ptr<SetupContext> context = test::make_context(StandInHost::program(), data.path());
    os::fault::arm(n, error);
    const Json record = run_job(context);
    os::fault::disarm();

    const auto results = finals(record);
    ASSERT_FALSE(results.empty()) << where;
    bool any_failed = false;
    for (const Final& f : results) {
      EXPECT_FALSE(f.message.empty()) << where << ": " << f.id << " ended without a message";
      any_failed = any_failed || f.status != "complete";
    }
    failed_runs += any_failed;
    expect_whole_records(data.path(), where);
    if (fs::exists(data / INSTALL_LOCK_NAME)) {
      auto recovered = recover_interrupted_lock(*context);
      EXPECT_TRUE(recovered) << where << ": the lock left behind cannot be recovered: " << recovered.error();
      EXPECT_FALSE(fs::exists(data / INSTALL_LOCK_NAME)) << where;
    }

    const Json again = run_job(context);
    for (const Final& f : finals(again))
      EXPECT_EQ(f.status, "complete") << where << ": the next run left " << f.id << ": " << f.message;
    expect_whole_records(data.path(), where);
    if (HasFailure()) break;  // one broken point explains itself; the rest would repeat it
  }
  std::cout << "fault sweep: a one-tool install, " << points << " injection points, " << failed_runs
            << " of them failed the run\n";
}

TEST(FaultSweep, EveryFileCallOfARecovery) {
  StandInHost host;
  const std::string lock = lock_record_text(test::ended_process_id(), 7);
  auto fresh = [&](const test::TempDir& data) {
    test::write_file(data / INSTALL_LOCK_NAME, lock);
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
      EXPECT_FALSE(fs::exists(data / INSTALL_LOCK_NAME)) << where;
      continue;
    }
    EXPECT_FALSE(answer.error().empty()) << where;
    // A recovery that failed leaves the lock as it was, and the next one clears it.
    ASSERT_TRUE(fs::exists(data / INSTALL_LOCK_NAME)) << where << ": " << answer.error();
    EXPECT_EQ(test::read_file(data / INSTALL_LOCK_NAME), lock) << where;
    auto again = recover_interrupted_lock(*context);
    EXPECT_TRUE(again) << where << ": " << again.error();
    EXPECT_FALSE(fs::exists(data / INSTALL_LOCK_NAME)) << where;
    if (HasFailure()) break;
  }
  std::cout << "fault sweep: a recovery, " << points << " injection points\n";
}

}  // namespace
}  // namespace corvane
