/*
 * Checks two start-up decisions, whether a quiet start is requested and where the data directory
 * lies, by passing the inputs in directly.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// One exact match anywhere in the line is enough; other case, an attached value or a trailing
// blank does not count.
TEST(QuietStart, OnlyTheExactSwitchesCount) {
  struct Case {
    std::vector<std::string> arguments;
    bool quiet;
  } cases[] = {
      {{}, false},
      {{"--serve"}, true},
      {{"--url"}, true},
      {{"other", "--url", "more"}, true},
      {{"--Serve"}, false},
      {{"--URL"}, false},
      {{"--serve=1"}, false},
      {{"-serve", "serve", "--serve "}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quiet_start_requested(c.arguments), c.quiet) << ::testing::PrintToString(c.arguments);
  }
}

TEST(DataDir, SetupHomeWinsAndIsUsedUnchanged) {
  using P = std::optional<std::filesystem::path>;
  // The trailing slash matters: paths with and without it compare unequal, so any tidying would
  // fail here.
  EXPECT_EQ(resolve_data_dir_from(P("/x/home/"), P("/local")), P("/x/home/"));
  EXPECT_EQ(resolve_data_dir_from(P("relative"), std::nullopt), P("relative"));
  // The forward slash inside the relative part stays as written.
  EXPECT_EQ(resolve_data_dir_from(std::nullopt, P("/local"))->string(), "/local/Corvane/ToolsSetup");
  // With neither location given the result is empty, not a made-up path.
  EXPECT_EQ(resolve_data_dir_from(std::nullopt, std::nullopt), P());
}

}  // namespace
}  // namespace corvane
