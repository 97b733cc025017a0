// Recovery of a left-behind lock in a real data folder, with the stand-in host.
#include "status/recovery.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "host/plugin_commands.h"
#include "platform/os.h"
#include "support/fixtures.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* SUCCESS_MESSAGE =
    "The previous writer has stopped. Its lock and current host state were saved. Refresh and retry the tools you "
    "still want; completed installations will be preserved.";

std::uint32_t ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

// Every entry of the data folder with its bytes (folders by name), to show that nothing changed.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  if (!fs::exists(folder)) return entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    entries[fs::relative(entry.path(), folder).string()] =
        entry.is_directory() ? "<folder>" : test::read_file(entry.path());
  return entries;
}

class Recovery : public testing::Test {
 public:
  void SetUp() override { fs::create_directories(data_); }
  void write_lock(const std::string& text) { test::write_file(data_ / "host-write.lock", text); }
  Result<Json> recover() { return recover_interrupted_lock(*context_); }

  test::StandInHost host_;
  test::TempDir home_;
  fs::path data_ = home_ / "data";
  std::unique_ptr<SetupContext> context_ = test::make_context(test::StandInHost::program(), data_);
};

TEST_F(Recovery, SetsAsideTheLockOfAnEndedWriterWithARecord) {
  host_.preinstall(test::demo_kit_dir() / "ledger-lens", "ledger-lens@corvane-ledger-lens");
  const std::string lock = R"({"at":1700000000,"pid":)" + std::to_string(ended_process_id()) + "}";
  write_lock(lock);

  auto answer = recover();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(compact_text(*answer), compact_text(Json{{"message", SUCCESS_MESSAGE}, {"recovered", true}}));

  EXPECT_FALSE(fs::exists(data_ / "host-write.lock"));
  std::vector<fs::path> saved, records;
  for (const auto& entry : fs::directory_iterator(data_))
    if (entry.path().filename().string().starts_with("recovered-lock-")) saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(std::regex_match(saved[0].filename().string(), std::regex("recovered-lock-[0-9a-f]{48}\\.json")));
  EXPECT_EQ(test::read_file(saved[0]), lock);

  for (const auto& entry : fs::directory_iterator(data_ / "recovery")) records.push_back(entry.path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(std::regex_match(records[0].filename().string(), std::regex("[0-9a-f]{48}\\.json")));
  const std::string text = test::read_file(records[0]);
  const Json record = Json::parse(text);
  EXPECT_EQ(text, record_text(record));
  EXPECT_EQ(record["action"], "Reviewed stopped writer and current host state; no interrupted command replayed");
  EXPECT_EQ(record["previousLock"], Json::parse(lock));
  auto list = list_host_plugins(*context_);
  ASSERT_TRUE(list);
  EXPECT_EQ(record["installed"], (*list)["installed"]);
  EXPECT_EQ(record["installed"].size(), 1u);
  EXPECT_TRUE(record["observedAt"].is_number_unsigned());
  EXPECT_EQ(record.size(), 4u);
  // Only the plugin list ran.
  for (const auto& command : host_.commands()) EXPECT_EQ(command[1], "list");
}

TEST_F(Recovery, AHostListWithoutInstalledIsRecordedAsNull) {
  host_.set_fault("list", {{"patch", {{"installed", nullptr}}}});
  write_lock(R"({"pid":)" + std::to_string(ended_process_id()) + "}");
  auto answer = recover();
  ASSERT_TRUE(answer) << answer.error();
  const auto record = fs::directory_iterator(data_ / "recovery")->path();
  const Json saved = Json::parse(test::read_file(record));
  ASSERT_TRUE(saved.contains("installed"));
  EXPECT_TRUE(saved["installed"].is_null());
}

TEST_F(Recovery, EveryRefusalAnswersItsMessageAndChangesNothing) {
  const std::string ended = std::to_string(ended_process_id());
  const std::string own = std::to_string(os::current_pid());
  const std::string unverifiable = "The saved lock has no verifiable process owner; preserve it and contact support";
  struct Case {
    std::string name;
    std::optional<std::string> lock;  // none: no lock file
    std::string message;              // "<reader>": the JSON reader's description
    std::function<void(Recovery&)> arrange = nullptr;
  };
  const std::vector<Case> cases = {
      {"no lock file", std::nullopt, "{lock}: No such file or directory (os error 2)"},
      {"empty lock file", "", "<reader>"},
      {"not JSON", "{\"pid\":", "<reader>"},
      {"pid a string", R"({"pid":")" + ended + "\"}", unverifiable},
      {"pid negative", R"({"pid":-)" + ended + "}", unverifiable},
      {"pid zero", R"({"pid":0})", unverifiable},
      {"pid fractional", R"({"pid":)" + ended + ".5}", unverifiable},
      {"pid written with a fraction", R"({"pid":)" + ended + ".0}", unverifiable},
      {"pid with an exponent", R"({"pid":1e3})", unverifiable},
      {"pid beyond 32 bits naming this process in its low bits", R"({"pid":)" + std::to_string((1ull << 32) + std::stoull(own)) + "}", unverifiable},
      {"pid beyond 64 bits", R"({"pid":123456789012345678901234567890})", unverifiable},
      {"pid null", R"({"pid":null})", unverifiable},
      {"pid absent", R"({"at":1700000000})", unverifiable},
      {"lock an array", "[" + ended + "]", unverifiable},
      {"writer still running", R"({"at":1,"pid":)" + own + "}",
       "The previous setup process is still running. Close it before recovery."},
      {"job running", R"({"pid":)" + ended + "}", "Setup is still working; wait for completion",
       [](Recovery& t) { t.context_->busy = true; }},
      {"no host program", R"({"pid":)" + ended + "}", HOST_NOT_FOUND_MESSAGE,
       [](Recovery& t) { t.context_ = test::make_context(std::nullopt, t.data_); }},
      {"host list fails", R"({"pid":)" + ended + "}", "Error: list refused",
       [](Recovery& t) { t.host_.set_fault("list", {{"exitCode", 1}, {"stderr", "Error: list refused"}}); }},
      {"record folder cannot be made", R"({"pid":)" + ended + "}", "Not a directory (os error 20)",
       [](Recovery& t) { test::write_file(t.data_ / "recovery", "in the way"); }},
  };
  for (const Case& c : cases) {
    fs::remove_all(data_);
    fs::create_directories(data_);
    host_.set_fault("list", Json::object());
    context_ = test::make_context(test::StandInHost::program(), data_);
    if (c.lock) write_lock(*c.lock);
    if (c.arrange) c.arrange(*this);
    const auto before = contents(data_);

    auto answer = recover();
    ASSERT_FALSE(answer) << c.name;
    if (c.message == "<reader>") {
      EXPECT_EQ(answer.error(), parse_json(*c.lock).error()) << c.name;
    } else {
      std::string expected = c.message;
      if (auto at = expected.find("{lock}"); at != std::string::npos)
        expected.replace(at, 6, (data_ / "host-write.lock").string());
      EXPECT_EQ(answer.error(), expected) << c.name;
    }
    EXPECT_EQ(contents(data_), before) << c.name;
  }
}

TEST_F(Recovery, AFailedMoveKeepsTheLockAndTheRecord) {
  write_lock(R"({"pid":)" + std::to_string(ended_process_id()) + "}");
  // Remove the lock between the record write and the rename: the host list is the window.
  host_.set_fault("list", {{"sleep", 1}});
  std::thread remover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fs::remove(data_ / "host-write.lock");
  });
  auto answer = recover();
  remover.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(std::distance(fs::directory_iterator(data_ / "recovery"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace corvane
