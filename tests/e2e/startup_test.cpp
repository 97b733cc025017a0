// The built program started from a kit: the address it prints, and the kits it refuses.
#include <gtest/gtest.h>

#include <fstream>

#include "support/fixtures.h"
#include "support/program.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::SetupProcess;
using test::TempDir;

using Env = std::map<std::string, std::optional<std::string>>;

TEST(Startup, ServesTheDemoKitWithAFreshTokenEachStart) {
  TempDir home;
  // Neither a nor b exists yet, so the program has to create both levels. A nullopt value removes
  // the variable from the program's environment.
  const Env env{{"CORVANE_SETUP_HOME", (home / "a/b").string()}, {"LOCALAPPDATA", std::nullopt},
                {"PATH", "/nonexistent"}};
  auto first = test::start_served(test::demo_kit_dir(), env);
  // Started while the first still runs and with the same data folder, so the two must get along
  // and cannot share a port.
  auto second = test::start_served(test::demo_kit_dir(), env);
  ASSERT_TRUE(first.process && second.process) << "each start prints http://127.0.0.1:PORT/TOKEN/";
  EXPECT_NE(first.address.token, second.address.token);
  EXPECT_NE(first.address.port, second.address.port);
  // The whole of stdout is compared: the address line and nothing else.
  EXPECT_EQ(first.process->stdout_text(), "http://" + first.address.host + first.address.prefix + "\n");

  // Still listening, with no host on PATH; the data folder was created with its parents, empty.
  EXPECT_FALSE(first.process->wait_exit(std::chrono::milliseconds(100)).has_value());
  auto page = test::http_exchange(first.address.port, test::page_request(first.address, "GET", ""));
  EXPECT_EQ(page.status, 200);
  ASSERT_TRUE(fs::is_directory(home / "a/b"));
  // Serving the page leaves no file behind.
  EXPECT_TRUE(fs::is_empty(home / "a/b"));
}

// The functions receive the kit's path because a message may name it. A null `expected` means that
// stderr is just searched for "parse error".
struct BadKit {
  const char* name;
  void (*spoil)(const fs::path& kit);
  std::string (*expected)(const fs::path& kit);
};

void replace_in_manifest(const fs::path& kit, const std::string& from, const std::string& to) {
  std::string text = test::read_file(kit / "collection.json");
  auto at = text.find(from);
  // Without this a changed manifest wording would leave the kit unspoiled. ASSERT returns from
  // this helper alone, not from the test that called it.
  ASSERT_NE(at, std::string::npos);
  text.replace(at, from.size(), to);
  test::write_file(kit / "collection.json", text);
}

TEST(Startup, RefusesAnyOtherKitAndWritesNothing) {
  // The cases also show the order of the checks. "money" to "monex" keeps the JSON valid, so the
  // integrity check reports it. Going from 0.2.1 to 0.2.2 changes bytes too, yet the release
  // message appears, so that check comes earlier; a lone "{" fails sooner still, in parsing. The
  // version text runs on into "tools" so that the collection's own version is the one replaced.
  const BadKit cases[] = {
      {"one byte changed",
       [](const fs::path& kit) { replace_in_manifest(kit, "month's money", "month's monex"); },
       [](const fs::path&) { return std::string("Collection manifest integrity check failed. Download a complete original kit."); }},
      {"manifest removed", [](const fs::path& kit) { fs::remove(kit / "collection.json"); },
       [](const fs::path& kit) { return (kit / "collection.json").string() + ": No such file or directory (os error 2)"; }},
      {"another release", [](const fs::path& kit) { replace_in_manifest(kit, "\"version\": \"0.2.1\",\n  \"tools\"", "\"version\": \"0.2.2\",\n  \"tools\""); },
       [](const fs::path&) { return std::string("This executable requires its matching complete collection.json"); }},
      {"not JSON", [](const fs::path& kit) { test::write_file(kit / "collection.json", "{"); },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const auto kit = root / "kit";
    // A fresh copy for each case keeps one kind of damage from reaching the next.
    test::copy_demo_kit(kit);
    c.spoil(kit);
    // Neither data location is set either: the manifest is reported first.
    SetupProcess setup(test::setup_executable(kit), {"--serve"},
                       Env{{"CORVANE_SETUP_HOME", (root / "home").string()}});
    ASSERT_EQ(setup.wait_exit(std::chrono::seconds(10)), 1);
    const std::string err = setup.stderr_text();
    if (c.expected) EXPECT_EQ(err, c.expected(kit) + "\n");
    else EXPECT_NE(err.find("parse error"), std::string::npos) << err;
    EXPECT_EQ(setup.stdout_text(), "");
    // The data folder was named in the environment, so creating it before the manifest check would
    // show here.
    EXPECT_FALSE(fs::exists(root / "home")) << "nothing is created for a refused kit";
  }
}

TEST(Startup, WithoutAnyDataLocationStopsAfterTheManifestCheck) {
  // The kit is intact, so the run gets past the manifest check. HOME and XDG_DATA_HOME are removed
  // as well, leaving no other folder to fall back on.
  SetupProcess setup(test::setup_executable(), {"--url"},
                     Env{{"CORVANE_SETUP_HOME", std::nullopt}, {"LOCALAPPDATA", std::nullopt},
                         {"XDG_DATA_HOME", std::nullopt}, {"HOME", std::nullopt}});
  ASSERT_EQ(setup.wait_exit(std::chrono::seconds(10)), 1);
  EXPECT_EQ(setup.stderr_text(), "Windows LocalAppData is unavailable\n");
}

TEST(Startup, LocalAppDataGetsTheProgramsOwnFolder) {
  TempDir local;
  // CORVANE_SETUP_HOME is removed so that LOCALAPPDATA decides the location.
  auto served = test::start_served(test::demo_kit_dir(),
                                   Env{{"CORVANE_SETUP_HOME", std::nullopt}, {"LOCALAPPDATA", local.path().string()}});
  ASSERT_TRUE(served.process);
  // A folder named by CORVANE_SETUP_HOME is used as it is, while LOCALAPPDATA is shared with other
  // programs and gets a subfolder.
  EXPECT_TRUE(fs::is_directory(local / "Corvane/ToolsSetup"));
}

}  // namespace
}  // namespace corvane
