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
  // The report names the newest log of a job run; the command's own run leaves a report log,
  // which is not a job's: the page's answer is the same text.
  const auto logs = test::names_in(data / "logs");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].ends_with("-report.log")) << logs[0];
  ASSERT_NE(printed.find("Newest run log: none\n"), std::string::npos) << printed;
  const std::string expected = printed;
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
