// A kit as a kit maker builds one: a tool carrying the protocol's reference "everything" server
// from npm (its package and every dependency, a few thousand files, started by a launcher inside
// the plugin folder), built by the kit builder, loaded against the digest the builder printed,
// installed by the installation job into the host's real command-line program (a fresh
// CODEX_HOME), listed by the host as enabled, and answering the connection check.
#include <gtest/gtest.h>

#include "collection/manifest.h"
#include "core/busy_claim.h"
#include "host/host_entry.h"
#include "host/plugin_commands.h"
#include "install/install_job.h"
#include "platform/process.h"
#include "status/probe.h"
#include "support/fixtures.h"
#include "util/text.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

const fs::path SOURCE = CORVANE_SOURCE_DIR;
const std::string SERVER_PACKAGE = "@modelcontextprotocol/server-everything";

// Runs a Python script of the repository and gives its standard output.
std::string run_python(const fs::path& script, std::vector<std::string> arguments) {
  RunRequest request;
  request.program = CORVANE_PYTHON;
  request.arguments = std::move(arguments);
  request.arguments.insert(request.arguments.begin(), script.string());
  request.timeout_seconds = 300;
  auto output = run_process(request);
  EXPECT_TRUE(output) << script << ": " << output.error();
  return output.value_or("");
}

TEST(RealKit, ReferenceServerToolBuildsInstallsAndAnswers) {
  ASSERT_TRUE(fs::exists(test::real_host_cli())) << "scripts/setup.sh installs the host's CLI at " << test::real_host_cli();
  ASSERT_TRUE(fs::exists(SOURCE / "node_modules" / SERVER_PACKAGE / "package.json"))
      << "npm ci installs " << SERVER_PACKAGE;
  test::TempDir dir;
  test::TempDir codex_home;
  test::EnvGuard codex_env("CODEX_HOME", codex_home.path().string());

  // The description: the demo kit's eleven tools, the second one replaced by the real server's
  // tool, the others without servers.
  const fs::path sources = dir / "sources";
  Json kit = Json::parse(test::read_file(SOURCE / "tools/demo-kit/tools.json"));
  for (Json& tool : kit["tools"]) tool["server"] = false;
  kit["tools"][1] = {{"id", "everything"},
                     {"name", "Everything"},
                     {"version", "2026.8.31"},
                     {"selector", "everything@corvane-everything"},
                     {"purpose", "The protocol's reference server."},
                     {"prompt", "List the tools of the reference server."},
                     {"mcpServers",
                      {{"everything",
                        {{"type", "stdio"}, {"command", "${PLUGIN_ROOT}/bin/start"}, {"args", {"stdio"}}}}}}};
  test::write_file(sources / "tools.json", kit.dump(2));
  const fs::path plugin = sources / "packages/everything/plugins/everything";
  run_python(SOURCE / "tests/support/bundle_node_package.py",
             {(SOURCE / "node_modules").string(), SERVER_PACKAGE, (plugin / "server").string()});
  test::write_file(plugin / "bin/start", "#!/bin/sh\nexec node \"$(dirname \"$0\")/../server/node_modules/" +
                                             SERVER_PACKAGE + "/dist/index.js\" \"$@\"\n");
  fs::permissions(plugin / "bin/start", fs::perms::owner_exec, fs::perm_options::add);

  const fs::path kit_dir = dir / "kit";
  const std::string digest = trim_unicode(
      run_python(SOURCE / "tools/kit/build_kit.py", {"--sources", sources.string(), "--out", kit_dir.string(),
                                                     "--archives", (dir / "archives").string()}));
  ASSERT_EQ(digest.size(), 64u) << digest;
  auto collection = load_collection(kit_dir, digest);
  ASSERT_TRUE(collection) << collection.error();
  const Json& tool = find_tool(*collection, "everything")->get();
  EXPECT_GT(tool["files"].size(), 1000u) << "the server's dependencies are in the package";

  auto context = std::make_shared<SetupContext>(kit_dir, dir / "data", test::real_host_cli(), *collection);
  auto claim = BusyClaim::try_claim(context->busy);
  ASSERT_TRUE(claim);
  run_install_job(context, {"everything"}, std::move(*claim));
  const Json record = copy_job_record(*context);
  for (const Json& event : record["events"]) {
    if (event["status"] != "working") EXPECT_EQ(event["status"], "complete") << event;
  }

  auto listed = list_host_plugins(*context);
  ASSERT_TRUE(listed) << listed.error();
  const Json* entry = find_host_entry(*listed, tool);
  ASSERT_NE(entry, nullptr) << *listed;
  EXPECT_EQ(member(*entry, "enabled"), Json(true)) << *entry;

  auto answer = probe_tool(*context, "everything");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["status"], "responding");
  EXPECT_EQ((*answer)["servers"], Json::parse(R"([{"server":"everything","status":"responding"}])"));
}

}  // namespace
}  // namespace corvane
