/*
 * Exercises the state a setup job shares between threads: the job record and the busy flag.
 * Beginning a record clears the events of the job before, appends add to the list and move
 * "current", and finishing adds the end time. Readers get the record through copy_job_record, also
 * while other threads append. BusyClaim ties the flag to an object's lifetime, so the claim can
 * move to another thread and is released once.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

namespace corvane {
namespace {

TEST(JobRecord, StartsWithOnlyAnEmptyEventList) {
  SetupContext context{};
  EXPECT_EQ(compact_text(copy_job_record(context)), R"({"events":[]})");
  EXPECT_FALSE(context.busy.load());
  EXPECT_FALSE(context.stop_requested.load());
}

TEST(JobRecord, FollowsAJobFromStartToFinish) {
  SetupContext context{};
  // Leaves an event behind on purpose, so that the empty list checked below proves the reset.
  append_job_event(context, "old", "failed", "failed", "from an earlier job");
  // Taken before the job begins, so startedAt can equal it but not be smaller.
  const auto before = unix_now();
  begin_job_record(context, JOB_REMOVE);
  // A snapshot: it has to be fetched again after later appends to show them.
  Json record = copy_job_record(context);
  EXPECT_EQ(record["kind"], "remove");
  EXPECT_TRUE(record["events"].empty()) << "events of an earlier job are dropped";
  EXPECT_TRUE(record["current"].is_null());
  EXPECT_EQ(record["complete"], false);
  EXPECT_GE(record["startedAt"].get<std::uint64_t>(), before);
  EXPECT_FALSE(record.contains("finishedAt"));

  append_working_event(context, "ledger-lens", "Checking the package…");
  append_job_event(context, "ledger-lens", "complete", "removed", "Removed");
  append_job_event(context, "setup", "failed", "failed", "The receipt could not be saved.");
  finish_job_record(context);
  record = copy_job_record(context);
  EXPECT_EQ(record["current"], "setup") << "current names the last event, setup included";
  ASSERT_EQ(record["events"].size(), 3u);
  EXPECT_EQ(record["events"][0]["message"], "Checking the package…");
  EXPECT_EQ(record["events"][1]["status"], "complete") << "an event never replaces an earlier one";
  EXPECT_EQ(record["complete"], true);
  EXPECT_GE(record["finishedAt"].get<std::uint64_t>(), record["startedAt"].get<std::uint64_t>());

  EXPECT_EQ(record["events"][0]["reason"], "working");
  // Exactly five members, written in byte order.
  const std::regex event_form(
      R"(\{"at":[0-9]+,"id":"setup","message":"The receipt could not be saved\.","reason":"failed","status":"failed"\})");
  // regex_match must cover the whole text, so an extra member or another order fails.
  EXPECT_TRUE(std::regex_match(compact_text(record["events"][2]), event_form)) << compact_text(record["events"][2]);
}

TEST(JobRecord, ConcurrentAppendsKeepEveryEvent) {
  SetupContext context{};
  begin_job_record(context, JOB_INSTALL);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) append_working_event(context, std::to_string(t), "step");
    });
  // Copies the record while the writers append, so reading and writing really overlap.
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) (void)copy_job_record(context);
  });
  for (auto& thread : threads) thread.join();
  reader.join();
  // 4 threads times 200 appends; a lost update would leave fewer than 800.
  EXPECT_EQ(copy_job_record(context)["events"].size(), 800u);
}

TEST(BusyClaim, OneClaimAtATimeReleasedWhenItGoes) {
  std::atomic<bool> busy{false};
  {
    auto claim = BusyClaim::try_claim(busy);
    ASSERT_TRUE(claim);
    EXPECT_TRUE(busy.load());
    EXPECT_FALSE(BusyClaim::try_claim(busy)) << "a second claim is refused and changes nothing";
    EXPECT_TRUE(busy.load());
    BusyClaim handed = std::move(*claim);  // handed to the job thread
    // Destroys the emptied claim while "handed" still lives; "handed" clears the flag at the end
    // of the block.
    claim.reset();
    EXPECT_TRUE(busy.load()) << "the moved-from claim releases nothing";
  }
  EXPECT_FALSE(busy.load());

  auto closing = BusyClaim::try_claim(busy);
  ASSERT_TRUE(closing);
  // After this, destroying the claim no longer clears the flag, so no later claim can succeed.
  closing->hold_forever();
  closing.reset();
  EXPECT_TRUE(busy.load()) << "closing keeps the flag";
}

TEST(BusyClaim, RacingClaimsYieldExactlyOne) {
  for (int round = 0; round < 100; ++round) {
    std::atomic<bool> busy{false};
    std::atomic<int> winners{0};
    // Winning claims are kept here until the threads are joined. Released inside its thread, a
    // claim would let a second thread win in the same round. Each thread writes its own slot, so
    // no lock is needed, and the vector is destroyed before the flag.
    std::vector<std::optional<BusyClaim>> claims(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        if (auto claim = BusyClaim::try_claim(busy)) {
          claims[t].emplace(std::move(*claim));
          ++winners;
        }
      });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(winners.load(), 1);
  }
}

TEST(RandomHex, IsFortyEightFreshLowercaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string hex = random_hex();
    EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]{48}"))) << hex;
    seen.insert(hex);
  }
  // A set drops duplicates, so 50 entries mean that no value repeated.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(UnixNow, IsWholeSecondsOfTheSystemClock) {
  const auto now = unix_now();
  const auto reference = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch()).count();
  // "now" was read first, so it cannot be later than the reference; the 2 seconds below allow for
  // a slow run.
  EXPECT_LE(static_cast<long long>(now), reference);
  EXPECT_GE(static_cast<long long>(now), reference - 2);
}

}  // namespace
}  // namespace corvane
