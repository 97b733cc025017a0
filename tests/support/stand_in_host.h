#pragma once
// The stand-in host program (tools/stand_in_host) with its own state file, and the demo kit's
// manifest loaded as the setup loads it.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "support/fixtures.h"
#include "util/json.h"

namespace corvane::test {

// A fresh, empty stand-in host for one test: its state file lives in a temporary folder and
// CORVANE_STAND_IN_STATE names it until the object goes.
class StandInHost {
 public:
  StandInHost();
  static fs::path program();

  Json state() const;
  void set_state(const Json& state);
  // Makes `operation` ("list", "marketplace add", "marketplace remove", "add", "remove") misbehave as
  // `fault` describes (see tools/stand_in_host/main.cpp); an empty object clears it.
  void set_fault(const std::string& operation, const Json& fault);
  // Registers `package_folder` and adds `selector` straight in the state file (no command runs).
  void preinstall(const fs::path& package_folder, const std::string& selector);

  // The argument lists the host received (after the program name), in order.
  std::vector<std::vector<std::string>> commands() const;
  void clear_log();

 private:
  TempDir dir_;
  fs::path state_path_;
  EnvGuard env_;
};

// The demo kit's manifest, verified against the digest of its own bytes.
Json demo_collection();

// A context for host tests: the given host program, a fresh data folder, the demo manifest.
std::unique_ptr<SetupContext> make_context(const std::optional<fs::path>& host_program,
                                           const fs::path& data_dir);

}  // namespace corvane::test
