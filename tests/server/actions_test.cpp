// The actions' refusals while an installation job holds `busy`, seen through a connected socket
// pair: what the page receives, and that the shared flags are left as they were.
#include "server/actions.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/stand_in_host.h"

namespace corvane {
namespace {

// Runs one action on the server end of a socket pair and returns everything written.
std::string run_action(std::string_view route, const Json& body, const SharedContext& context) {
  int ends[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  {
    os::Socket server(ends[0]);
    answer_action(server, route, body, context);
  }
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::read(ends[1], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(ends[1]);
  return answer;
}

std::string body_of(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

TEST(Actions, WhileAJobRunsEveryActionButRecoverIsRefusedAndNothingChanges) {
  test::TempDir data;
  SharedContext context = test::make_context(std::nullopt, data.path());
  context->busy.store(true);
  begin_job_record(*context, JOB_INSTALL);
  const Json job_before = copy_job_record(*context);

  struct Case {
    const char* route;
    Json body;
    const char* error;
  } cases[] = {
      {"install", Json::parse(R"({"ids": ["ledger-lens"]})"), "Setup is already working"},
      // A bad selection is answered as such, not as "already working".
      {"install", Json::parse(R"({"ids": ["no-such-tool"]})"), "Unknown tool id: no-such-tool"},
      {"remove", Json::parse(R"({"ids": ["ledger-lens"]})"), "Setup is already working"},
      // The page removes named tools, and never the directory tool on its own.
      {"remove", Json::parse(R"({"ids": ["corvane-tools"]})"), "corvane-tools is removed only with --uninstall all"},
      {"remove", Json::parse(R"({"ids": []})"), "Choose at least one tool"},
      {"remove", Json::parse(R"({"ids": ["no-such-tool"]})"), "Unknown tool id: no-such-tool"},
      {"repair", Json::parse(R"({"ids": ["ledger-lens"]})"), "Setup is already working"},
      {"repair", Json::parse(R"({"ids": ["corvane-tools"]})"), "Setup is already working"},
      {"repair", Json::parse(R"({"ids": []})"), "Choose at least one tool"},
      {"repair", Json::parse(R"({"ids": "ledger-lens"})"), "Choose at least one tool"},
      {"repair", Json::parse(R"({"ids": ["Ledger-Lens"]})"), "Unknown tool id: Ledger-Lens"},
      {"stop", Json::object(), "Wait for setup to finish before closing"},
      {"probe", Json::parse(R"({"id": "ledger-lens"})"), "Wait for setup to finish"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const std::string answer = run_action(c.route, c.body, context);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 400 Error");
    EXPECT_EQ(body_of(answer), compact_text(Json{{"error", c.error}}));
    EXPECT_TRUE(context->busy.load());
    EXPECT_FALSE(context->stop_requested.load());
    EXPECT_EQ(copy_job_record(*context), job_before);
  }
}

TEST(Actions, StopClaimsTheProgramSoNoInstallCanFollow) {
  test::TempDir data;
  SharedContext context = test::make_context(std::nullopt, data.path());
  EXPECT_EQ(body_of(run_action("stop", Json::object(), context)), R"({"closed":true})");
  EXPECT_TRUE(context->stop_requested.load());
  EXPECT_EQ(body_of(run_action("install", Json::object(), context)), R"({"error":"Setup is already working"})");
}

}  // namespace
}  // namespace corvane
