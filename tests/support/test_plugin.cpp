/*
 * Builds a plugin package on disk while keeping its kit entry in step: each file goes through
 * add_package_file, which writes the bytes and lists their digest. A separate helper polls until a
 * process is gone or a zombie.
 */
#include "support/test_plugin.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/sha256.h"

namespace corvane::test {

// selector() reads id_ while entry_ is being initialised, so id_ must stay declared before entry_.
TestPlugin::TestPlugin(fs::path package, std::string id)
    : package_(std::move(package)), id_(std::move(id)),
      entry_({{"id", id_}, {"name", id_}, {"version", "1.0.0"}, {"selector", selector()}, {"payload", id_},
              {"files", Json::array()}}) {
  fs::create_directories(root());
  add_package_file(".agents/plugins/marketplace.json",
                   Json({{"name", "corvane-test-" + id_},
                         {"plugins", {{{"name", id_}, {"source", "./plugins/" + id_}}}}})
                       .dump(2));
  add_file(".codex-plugin/plugin.json", Json({{"name", id_}, {"version", "1.0.0"}}).dump(2));
}

void TestPlugin::add_package_file(const std::string& relative, std::string_view bytes, bool executable) {
  const fs::path file = package_ / relative;
  write_file(file, bytes);
  if (executable) fs::permissions(file, fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add);
  // Nothing looks for an earlier entry, so adding one path twice lists it twice.
  entry_["files"].push_back({{"path", relative}, {"sha256", sha256_hex(bytes)}});
}

namespace {

bool ended_now(int pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie has ended; only its parent has not collected it yet.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself hold ")", so the last one counts: in "42 (a) b) Z 1" the
  // state letter stands two places after it.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

bool process_ended(int pid, int limit_ms) {
  // kill() takes 0 and negative ids as process groups, so they are refused here.
  if (pid <= 1) return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!ended_now(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace corvane::test
