#pragma once
// A test against the host's real CLI with everything below one temporary home: the host's home
// `home_`/codex made, the program's environment from real_host_env.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "support/fixtures.h"

namespace corvane::test {

class RealHostTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(real_host_cli())) << "scripts/setup.sh installs the host's CLI at " << real_host_cli();
    fs::create_directories(home_ / "codex");
  }

  std::map<std::string, std::optional<std::string>> env() const { return real_host_env(home_.path()); }

  TempDir home_;
};

}  // namespace corvane::test
