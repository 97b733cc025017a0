// Where the POSIX build looks for the download tools: the Windows layout below SystemRoot when
// it is set (tests point it at folders of their own), else the system's /usr/bin.
#include <gtest/gtest.h>

#include "platform/os.h"
#include "support/fixtures.h"

namespace corvane {
namespace {

TEST(SystemToolPath, FollowsSystemRootElseUsrBin) {
  {
    test::EnvGuard root("SystemRoot", "/tmp/some root");
    EXPECT_EQ(os::system_tool_path(os::SystemTool::curl), std::filesystem::path("/tmp/some root/System32/curl"));
    EXPECT_EQ(os::system_tool_path(os::SystemTool::tar), std::filesystem::path("/tmp/some root/System32/bsdtar"));
  }
  test::EnvGuard unset("SystemRoot", std::nullopt);
  EXPECT_EQ(os::system_tool_path(os::SystemTool::curl), std::filesystem::path("/usr/bin/curl"));
  EXPECT_EQ(os::system_tool_path(os::SystemTool::tar), std::filesystem::path("/usr/bin/bsdtar"));
}

}  // namespace
}  // namespace corvane
