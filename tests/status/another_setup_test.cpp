// Whether another setup is at work, judged from the install lock in the data folder.
#include "status/another_setup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "core/clock.h"
#include "platform/files.h"
#include "platform/os.h"
#include "status/install_lock.h"
#include "support/fixtures.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A process that runs until the test ends: it stands for another setup holding the lock.
struct OtherSetupProcess {
  OtherSetupProcess() : pid(static_cast<std::uint32_t>(::fork())) {
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~OtherSetupProcess() {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
  }
  std::uint32_t pid;
};

struct LockCase {
  const char* name;
  // The lock file's text (none: no lock), given the live process standing for another setup.
  std::function<std::optional<std::string>(const OtherSetupProcess&)> lock;
  bool running;
};
void PrintTo(const LockCase& c, std::ostream* out) { *out << c.name; }

class AnotherSetupRunning : public testing::TestWithParam<LockCase> {};

TEST_P(AnotherSetupRunning, FollowsTheLockWritersLife) {
  OtherSetupProcess other;
  test::TempDir data;
  if (auto text = GetParam().lock(other)) test::write_file(data / LOCK_RECORD_FILE_NAME, *text);
  EXPECT_EQ(another_setup_running(data.path()), GetParam().running);
}

std::string live_lock(const OtherSetupProcess& other) {
  return lock_record_text(other.pid, unix_now(), os::process_creation_mark(other.pid));
}

INSTANTIATE_TEST_SUITE_P(
    Locks, AnotherSetupRunning,
    testing::Values(
        LockCase{"no_lock", [](const auto&) { return std::nullopt; }, false},
        LockCase{"live_writer", [](const auto& other) { return live_lock(other); }, true},
        // The same id with another creation mark is a process that merely reuses it.
        LockCase{"id_reused",
                 [](const auto& other) {
                   return lock_record_text(other.pid, unix_now(), *os::process_creation_mark(other.pid) + "0");
                 },
                 false},
        LockCase{"ended_writer",
                 [](const auto&) { return lock_record_text(test::ended_process_id(), unix_now()); }, false},
        // This process's own host phase holds its lock: that is not another setup.
        LockCase{"own_lock",
                 [](const auto&) {
                   return lock_record_text(os::current_pid(), unix_now(), os::process_creation_mark(os::current_pid()));
                 },
                 false},
        LockCase{"damaged", [](const auto& other) { return live_lock(other).substr(0, 9); }, false},
        LockCase{"no_possible_owner", [](const auto&) { return std::string(R"({"at":1,"pid":0})"); }, false},
        LockCase{"pid_as_text",
                 [](const auto& other) { return R"({"at":1,"pid":")" + std::to_string(other.pid) + "\"}"; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnotherSetup, ALockThatIsAFolderOrAMissingDataFolderIsNoSetup) {
  test::TempDir data;
  EXPECT_FALSE(another_setup_running(data / "not" / "made"));
  fs::create_directories(data / LOCK_RECORD_FILE_NAME);
  EXPECT_FALSE(another_setup_running(data.path()));
}

}  // namespace
}  // namespace corvane
