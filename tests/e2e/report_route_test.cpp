// The support report the page copies: the guarded GET route "report" answers the same text that
// "--report" prints for the same data folder and host.
#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/program.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

TEST(ReportRoute, AnswersTheSameTextAsTheCommandAndOnlyToThePage) {
  test::StandInHost host;
  test::TempDir bin;
  test::TempDir data;
  fs::create_symlink(test::StandInHost::program(), bin / "codex");
  test::write_file(data / "transactions/ledger-lens-x.json",
                   R"({"at": 5, "id": "ledger-lens", "state": "failed", "error": "E", "rollback": "R"})");
  const std::map<std::string, std::optional<std::string>> env{
      {"CORVANE_SETUP_HOME", data.path().string()}, {"LOCALAPPDATA", std::nullopt}, {"PATH", bin.path().string()}};

  test::SetupProcess command(test::setup_executable(), {"--report"}, env);
  ASSERT_EQ(command.wait_exit(std::chrono::minutes(2)), 0);
  const std::string printed = command.stdout_text();
  ASSERT_TRUE(printed.starts_with("Corvane Tools Setup support report\n")) << printed;

  auto served = test::start_served(test::demo_kit_dir(), env);
  ASSERT_TRUE(served.process);
  const auto answer =
      test::http_exchange(served.address.port, test::page_request(served.address, "GET", "report"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
  // The command names the newest log of an earlier run (none here); by the time the page answers,
  // the command's own run has left the newest log.
  const auto logs = test::names_in(data / "logs");
  ASSERT_EQ(logs.size(), 1u);
  const std::string newest = "Newest run log: " + (data / "logs" / logs[0]).string() + "\n";
  std::string expected = printed;
  const auto line = expected.find("Newest run log: none\n");
  ASSERT_NE(line, std::string::npos) << printed;
  expected.replace(line, std::string("Newest run log: none\n").size(), newest);
  EXPECT_EQ(answer.body, expected);

  struct Case {
    std::string request;
    int status;
  } refused[] = {
      {"GET /" + served.address.token + "/report HTTP/1.1\r\nHost: localhost:" +
           std::to_string(served.address.port) + "\r\n\r\n", 403},
      {"GET /" + served.address.token + "/report HTTP/1.1\r\nHost: " + served.address.host +
           "\r\nOrigin: http://evil.example\r\n\r\n", 403},
      {"GET /" + std::string(48, '0') + "/report HTTP/1.1\r\nHost: " + served.address.host + "\r\n\r\n", 404},
      {"GET /" + served.address.token + "/report?x HTTP/1.1\r\nHost: " + served.address.host + "\r\n\r\n", 404},
  };
  for (const auto& c : refused) {
    const auto refusal = test::http_exchange(served.address.port, c.request);
    EXPECT_EQ(refusal.status, c.status) << c.request;
    EXPECT_EQ(refusal.body.find("support report"), std::string::npos) << c.request;
  }
}

}  // namespace
}  // namespace corvane
