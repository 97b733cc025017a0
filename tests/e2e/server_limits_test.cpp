// Local programs without the token cannot end the program or keep the page from being answered:
// idle and trickling connections are bounded in number and in time, and running out of file
// handles is waited out, also while an installation runs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "e2e/server_fixture.h"
#include "server/connection_table.h"
#include "server/http_limits.h"
#include "support/stand_in_host.h"
#include "util/json.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How many of `clients` the server has closed, looking at each for at most `each`.
int count_closed(std::vector<ClientConnection>& clients, std::chrono::milliseconds each) {
  int closed = 0;
  for (auto& client : clients) closed += client.wait_closed(each) ? 1 : 0;
  return closed;
}

class ServerLimits : public ServedProgramTest {};

TEST_F(ServerLimits, FiveHundredIdleConnectionsDoNotKeepThePageFromBeingAnswered) {
  std::vector<ClientConnection> idle;
  for (int i = 0; i < 500; ++i) {
    idle.emplace_back(address().port);
    ASSERT_TRUE(idle.back().connected()) << "connection " << i;
  }
  // Connections beyond the listener's backlog reach the program as the system retries them; a
  // short wait lets all of them arrive while none has reached its read time-out yet.
  std::this_thread::sleep_for(2s);
  // The page is answered while they are open; the generous bound only stops a hung test.
  auto answer = http_exchange(address().port, page_request(address(), "GET", ""), 0, 0ms, 30s);
  EXPECT_EQ(answer.status, 200);
  auto state = http_exchange(address().port, page_request(address(), "GET", "state"), 0, 0ms, 30s);
  EXPECT_EQ(state.status, 200);
  std::cout << "idle connections closed by the program when the page was answered: "
            << count_closed(idle, 1ms) << " of 500\n";

  // All are closed by the program (to make room, by the read time-out or the head deadline),
  // unanswered, and the program goes on serving.
  std::string received;
  int closed_late = 0;
  for (auto& client : idle) closed_late += client.wait_closed(std::chrono::milliseconds(HEAD_DEADLINE_MS) + 20s, &received) ? 1 : 0;
  EXPECT_EQ(closed_late, 500);
  EXPECT_EQ(received, "") << "an idle connection is never answered";
  EXPECT_FALSE(process().wait_exit(10ms).has_value());
  EXPECT_EQ(page("GET", "").status, 200);
}

// One byte a second never lets a per-read time-out pass, yet the whole is bounded.
TEST_F(ServerLimits, TricklingHeadAndBodyAreClosedAtTheirDeadlinesUnanswered) {
  struct Case {
    const char* what;
    std::string sent_whole;  // sent at once
    std::string trickled;    // then one byte a second
    unsigned deadline_ms;
  };
  const std::string body = R"({"ids":["recipe-box"]})";
  std::string head_only = page_request(address(), "POST", "install", body);
  head_only.resize(head_only.size() - body.size());
  const std::string long_header = "X-Filler: " + std::string(200, 'a') + "\r\n";
  const Case cases[] = {
      {"head", "", "GET " + address().prefix + " HTTP/1.1\r\n" + host_line() + long_header + "\r\n",
       HEAD_DEADLINE_MS},
      {"body", head_only, body + std::string(200, ' '), BODY_DEADLINE_MS},
  };
  // Both at once, each on its own thread, so the test takes one deadline's time.
  struct Outcome {
    bool closed = false;
    std::string received;
    Clock::duration took{};
  };
  std::vector<Outcome> outcomes(std::size(cases));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    threads.emplace_back([&, i] {
      const Case& c = cases[i];
      ClientConnection client(address().port);
      const auto start = Clock::now();
      if (!c.sent_whole.empty()) client.send(c.sent_whole);
      for (char byte : c.trickled) {
        if (!client.send(std::string(1, byte))) break;
        if (client.wait_closed(1s, &outcomes[i].received)) {
          outcomes[i].closed = true;
          break;
        }
      }
      if (!outcomes[i].closed) outcomes[i].closed = client.wait_closed(5s, &outcomes[i].received);
      outcomes[i].took = Clock::now() - start;
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_TRUE(outcomes[i].closed) << "still open after every byte was trickled";
    EXPECT_EQ(outcomes[i].received, "");
    // Never before the deadline: each byte came well within the per-read time-out.
    EXPECT_GE(outcomes[i].took, std::chrono::milliseconds(cases[i].deadline_ms) - 1s);
  }
  EXPECT_EQ(page("GET", "state").status, 200);
  auto job = Json::parse(page("GET", "state").body);
  EXPECT_EQ(job["busy"], false) << "the trickled install request was never acted on";
}

// The program under a low per-process file-handle limit (set by prlimit before it starts).
class LowHandleLimit : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_.path());
    std::filesystem::create_symlink(StandInHost::program(), bin_ / "codex");
  }

  void start(unsigned limit) {
    const std::string nofile = "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit);
    process_ = std::make_unique<SetupProcess>(
        "/usr/bin/prlimit",
        std::vector<std::string>{nofile, (demo_kit_dir() / "corvane-setup").string(), "--serve"},
        std::map<std::string, std::optional<std::string>>{
            {"CORVANE_SETUP_HOME", data_.path().string()},
            {"LOCALAPPDATA", std::nullopt},
            {"PATH", bin_.path().string() + ":/usr/bin:/bin"}});
    auto line = process_->read_address();
    ASSERT_TRUE(line);
    auto parsed = parse_page_address(*line);
    ASSERT_TRUE(parsed);
    address_ = *parsed;
  }

  RawResponse page(const std::string& method, const std::string& route, const std::string& body = "") {
    return http_exchange(address_.port, page_request(address_, method, route, body), 0, 0ms, 30s);
  }

  // Opens `count` idle connections; the program may close some of them at once.
  std::vector<ClientConnection> flood(int count) {
    std::vector<ClientConnection> clients;
    for (int i = 0; i < count; ++i) clients.emplace_back(address_.port);
    return clients;
  }

  StandInHost host_;
  TempDir data_;
  TempDir bin_;
  std::unique_ptr<SetupProcess> process_;
  PageAddress address_;
};

// Below what start-up and the smallest table need together: accepting runs out of handles, which
// only pauses serving.
TEST_F(LowHandleLimit, RunningOutOfHandlesOnlyPausesServing) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime tests whether memory is readable by writing it into a pipe; with every
  // handle in use that pipe cannot be made, and the dynamic-type check then reports a false error
  // and ends the program. The 128-handle test below still runs under the sanitizers.
  GTEST_SKIP() << "the sanitizer runtime needs file handles of its own";
#endif
  ASSERT_NO_FATAL_FAILURE(start(20));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto clients = flood(150);
    EXPECT_EQ(page("GET", "").status, 200);
    EXPECT_EQ(page("GET", "state").status, 200);
  }
  EXPECT_FALSE(process_->wait_exit(10ms).has_value()) << process_->stderr_text();
}

TEST_F(LowHandleLimit, InstallationCompletesWhileConnectionsFloodIn) {
  ASSERT_NO_FATAL_FAILURE(start(128));
  const Json manifest = Json::parse(read_file(demo_kit_dir() / "collection.json"));
  Json ids = Json::array();
  for (const Json& tool : manifest["tools"]) ids.push_back(tool["id"]);
  auto clients = flood(300);
  ASSERT_EQ(page("POST", "install", Json{{"ids", ids}}.dump()).status, 200);

  Json state;
  for (int i = 0; i < 600; ++i) {
    auto more = flood(50);  // a new wave on every poll
    auto answer = page("GET", "state");
    ASSERT_EQ(answer.status, 200) << "poll " << i;
    state = Json::parse(answer.body);
    if (state["busy"] == false && state["job"]["complete"] == true) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(state["job"]["complete"], true);
  for (const Json& event : state["job"]["events"]) {
    if (event["status"] != "working") {
      EXPECT_EQ(event["status"], "complete") << event.dump();
    }
  }
  for (const Json& tool : state["tools"]) EXPECT_EQ(tool["state"], "installed") << tool["id"];
  EXPECT_FALSE(process_->wait_exit(10ms).has_value()) << process_->stderr_text();
}

}  // namespace
}  // namespace corvane::test
