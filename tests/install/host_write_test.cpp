// The host-write lock around a job's host phase, on a real data folder.
#include "install/host_write.h"

#include <gtest/gtest.h>

#include "status/install_lock.h"
#include "support/fixtures.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(HostWriteLock, PhaseRunsHoldingTheLockWhichGoesWhateverItGave) {
  test::TempDir data;
  // Both results use the same data folder, so a lock left behind by the first pass would also get
  // in the way of the second.
  for (const ToolResult& given : {ToolResult::complete(REASON_REMOVED, "done"), ToolResult::failure("broke")}) {
    bool held_inside = false;
    const ToolResult result = with_host_write_lock(data.path(), [&] {
      // Checked from inside the phase because the lock file is gone once the call returns. The
      // flag starts false, so a phase that never ran fails the test too.
      held_inside = fs::exists(install_lock_path(data.path()));
      return given;
    });
    EXPECT_TRUE(held_inside);
    EXPECT_EQ(result.message, given.message);
    EXPECT_EQ(result.kind, given.kind);
    EXPECT_FALSE(fs::exists(install_lock_path(data.path()))) << given.message;
  }
}

TEST(HostWriteLock, ALockAlreadyThereIsAnotherSetupAndThePhaseNeverRuns) {
  test::TempDir data;
  // Process id 1 and time 7, kept as text so the file can be compared with it whole afterwards.
  const std::string other = lock_record_text(1, 7);
  test::write_file(install_lock_path(data.path()), other);
  bool ran = false;
  const ToolResult result = with_host_write_lock(data.path(), [&] {
    ran = true;
    return ToolResult::complete(REASON_INSTALLED, "done");
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(result.kind, OutcomeKind::another_setup);
  EXPECT_EQ(result.reason, "lock-held");
  EXPECT_EQ(result.message, LOCK_HELD_MESSAGE);
  EXPECT_EQ(test::read_file(install_lock_path(data.path())), other) << "another setup's lock is never touched";
}

TEST(HostWriteLock, ADataFolderThatCannotBeMadeIsAPlainFailure) {
  test::TempDir home;
  // A regular file at "data" means no folder "inner" can be created below it.
  test::write_file(home / "data", "a file where the folder belongs");
  const ToolResult result = with_host_write_lock(home / "data" / "inner", [] { return ToolResult::failure("ran"); });
  EXPECT_EQ(result.kind, OutcomeKind::failed);
  // The phase would return a failure as well, so only the message shows that it did not run.
  EXPECT_NE(result.message, "ran");
}

}  // namespace
}  // namespace corvane
