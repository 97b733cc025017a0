// The page's files and the JSON API as the page and other clients use them.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/server_fixture.h"

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// An install is answered before its job is done, so tests of a job's outcome poll through
// finished_job() and then reduce the record with event_ids().
class ServerRoutes : public ServedProgramTest {
 protected:
  // The job record once "busy" reads false, polling the state route.
  Json finished_job() {
    // Gives up after 20 seconds and returns a JSON null, which fails the caller's own check of the
    // job instead of hanging the test.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto state = page("GET", "state");
      if (state.status != 200) return nullptr;
      // With exceptions turned off, text that does not parse gives a discarded value. That is not
      // an object, so the loop simply polls again.
      Json snapshot = Json::parse(state.body, nullptr, false);
      // "busy" also reads false before any job was started; the record returned then has an empty
      // event list.
      if (snapshot.is_object() && snapshot["busy"] == false) return snapshot["job"];
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }

  // A tool may report several events; the set reduces them to the tools that took part. A job that
  // is not an object gives an empty set.
  static std::set<std::string> event_ids(const Json& job) {
    std::set<std::string> ids;
    if (job.is_object() && job["events"].is_array())
      for (const Json& event : job["events"]) ids.insert(event.value("id", ""));
    return ids;
  }
};

TEST_F(ServerRoutes, ServesThePageFilesWithTheirTypes) {
  const fs::path page_dir = fs::path(CORVANE_SOURCE_DIR) / "src/server/page";
  struct Case {
    std::string route;
    std::string file;
    std::string content_type;
  };
  const Case cases[] = {
      {"", "index.html", "text/html; charset=utf-8"},
      {"app.js", "app.js", "application/javascript"},
      {"style.css", "style.css", "text/css"},
      {"icon.png", "icon.png", "image/png"},
  };
  for (const Case& c : cases) {
    auto answer = page("GET", c.route);
    EXPECT_EQ(answer.status, 200) << c.file;
    EXPECT_EQ(answer.header("content-type"), c.content_type) << c.file;
    // The expected bytes come from the source tree, so editing a page file needs no change here.
    const std::string expected = read_file(page_dir / c.file);
    // An empty expected text would match an empty answer and prove nothing.
    ASSERT_FALSE(expected.empty()) << c.file;
    EXPECT_EQ(answer.header("content-length"), std::to_string(expected.size())) << c.file;
    // Compared as a bool so that a mismatch does not print whole files, the binary icon among
    // them.
    EXPECT_TRUE(answer.body == expected) << c.file;
  }
}

TEST_F(ServerRoutes, StateIsCompactJsonOfTheSnapshot) {
  auto answer = page("GET", "state");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  Json snapshot = Json::parse(answer.body, nullptr, false);
  ASSERT_TRUE(snapshot.is_object()) << answer.body;
  EXPECT_EQ(snapshot["busy"], false);
  // Pinned to the release, as is the manifest text that the start-up tests replace; both have to
  // follow a new version number.
  EXPECT_EQ(snapshot["version"], "0.2.1");
  // nlohmann::json keeps members sorted and dump() without an indent adds no spaces, so any other
  // order or spacing in the answer would differ from this text.
  EXPECT_EQ(answer.body, snapshot.dump());  // compact, members in ascending order
}

// A wrong type or broken JSON is answered in plain text, while an unknown action gets a JSON
// error, even where the name is a valid GET route.
TEST_F(ServerRoutes, PostNeedsTheExactJsonTypeAndOneJsonDocument) {
  struct Case {
    const char* what;
    std::string route;
    std::string content_type;
    std::string body;
    std::string answer;
    std::string answer_type;
  };
  const std::string unknown = R"({"error":"Unknown action"})";
  // nlohmann's parser skips a leading byte-order mark by itself, so the two cases with one hold
  // the server to a stricter rule. Spaces around the document are allowed: " {} " gets as far as
  // the unknown action.
  const Case cases[] = {
      {"charset parameter", "install", "application/json; charset=utf-8", "{}", "JSON required", "text/plain"},
      {"letter case", "install", "Application/JSON", "{}", "JSON required", "text/plain"},
      {"other type", "install", "text/plain", "{}", "JSON required", "text/plain"},
      {"empty stop body", "stop", "application/json", "", "Invalid JSON", "text/plain"},
      {"trailing text", "stop", "application/json", "{} x", "Invalid JSON", "text/plain"},
      {"two documents", "stop", "application/json", "{}{}", "Invalid JSON", "text/plain"},
      {"cut short", "install", "application/json", "{\"ids\":[", "Invalid JSON", "text/plain"},
      {"byte-order mark first", "stop", "application/json", "\xEF\xBB\xBF{}", "Invalid JSON", "text/plain"},
      {"byte-order mark before a selection", "install", "application/json",
       "\xEF\xBB\xBF{\"ids\":[\"recipe-box\"]}", "Invalid JSON", "text/plain"},
      {"GET route name", "state", "application/json", "{}", unknown, "application/json"},
      {"page route name", "", "application/json", "{}", unknown, "application/json"},
      {"action name in capitals", "STOP", "application/json", "{}", unknown, "application/json"},
      {"action name with a query", "stop?now", "application/json", " {} ", unknown, "application/json"},
  };
  for (const Case& c : cases) {
    auto answer = page("POST", c.route, c.body, c.content_type);
    // 415 belongs to the content type alone; bad JSON and unknown actions share 400.
    EXPECT_EQ(answer.status, c.answer == "JSON required" ? 415 : 400) << c.what;
    EXPECT_EQ(answer.body, c.answer) << c.what;
    EXPECT_EQ(answer.header("content-type"), c.answer_type) << c.what;
  }
  // A content type without any header at all.
  auto bare = send("POST " + address().prefix + "stop HTTP/1.1\r\n" + host_line() +
                   "Content-Length: 2\r\n\r\n{}");
  // The body is valid and its length is right, so the missing Content-Type is what is refused.
  EXPECT_EQ(bare.status, 415);
  // None of these closed the program.
  EXPECT_FALSE(process().wait_exit(100ms).has_value());
  EXPECT_EQ(page("GET", "").status, 200);
}

TEST_F(ServerRoutes, InstallRefusesUnknownSelectionsAndStartsTheDirectoryToolAlone) {
  // The first selection has 12 entries but two distinct ids, so the limit of 11 counts repeats. In
  // the second, one unknown id refuses the whole selection although recipe-box is valid. An empty
  // string counts as an unknown id and is not skipped.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"ids":["recipe-box","recipe-box","recipe-box","recipe-box","recipe-box","recipe-box",
               "recipe-box","recipe-box","recipe-box","recipe-box","recipe-box","corvane-tools"]})",
       R"({"error":"Too many tool ids: at most 11"})"},
      {R"({"ids":["recipe-box","no-such-tool"]})", R"({"error":"Unknown tool id: no-such-tool"})"},
      {R"({"ids":["Recipe-Box"]})", R"({"error":"Unknown tool id: Recipe-Box"})"},
      {R"({"ids":[""]})", R"({"error":"Unknown tool id: "})"},
  };
  for (const auto& [body, error] : refused) {
    auto answer = page("POST", "install", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.body, error) << body;
  }
  // No job was started by any of them.
  EXPECT_EQ(finished_job(), Json({{"events", Json::array()}}));

  // A body without "ids" is a valid request: the job then holds corvane-tools alone. This has to
  // come after the check for an empty record, which it would otherwise fill.
  auto started = page("POST", "install", "{}");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, R"({"started":true})");
  EXPECT_EQ(started.header("content-type"), "application/json");
  Json job = finished_job();
  EXPECT_EQ(job["complete"], true) << job;
  EXPECT_EQ(event_ids(job), std::set<std::string>{"corvane-tools"});
}

TEST_F(ServerRoutes, InstallSkipsIdsThatAreNotStrings) {
  // The 7 and the null are dropped without an error, unlike an unknown string, which refuses the
  // request. corvane-tools joins the job without being asked for.
  auto started = page("POST", "install", R"({"ids":[7,"recipe-box",null]})");
  EXPECT_EQ(started.body, R"({"started":true})");
  Json job = finished_job();
  EXPECT_EQ(job["complete"], true) << job;
  EXPECT_EQ(event_ids(job), (std::set<std::string>{"recipe-box", "corvane-tools"}));
}

TEST_F(ServerRoutes, ProbeTakesAStringIdOnly) {
  const std::string unknown_tool = R"({"error":"Unknown collection tool"})";
  // A number, a missing id, an array in place of an object and an unknown name all end in the same
  // error.
  for (const char* body : {R"({"id":3})", R"({})", R"(["corvane-tools"])", R"({"id":"nope"})"}) {
    auto answer = page("POST", "probe", body);
    EXPECT_EQ(answer.status, 400) << body;
    EXPECT_EQ(answer.body, unknown_tool) << body;
  }
  auto directory = page("POST", "probe", R"({"id":"corvane-tools"})");
  EXPECT_EQ(directory.status, 200);
  EXPECT_EQ(directory.body,
            R"({"message":"Corvane Tools supplies a directory skill. Select it in a fresh chat.","status":"directory"})");
}

TEST_F(ServerRoutes, RecoverAnswersItsFailureAsAJsonError) {
  // No lock was left behind, so there is nothing to recover.
  auto answer = page("POST", "recover", "{}");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  Json body = Json::parse(answer.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << answer.body;
  // The error's wording is left open; the shape is fixed at a single member holding a string.
  EXPECT_EQ(body.size(), 1u) << answer.body;
  EXPECT_TRUE(body["error"].is_string()) << answer.body;
}

TEST_F(ServerRoutes, StopAnswersThenEndsTheProgramWithStatusZero) {
  // Stop needs a valid JSON document but does not care what is in it.
  auto answer = page("POST", "stop", R"({"any":["document"]})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"closed":true})");
  // An empty result, meaning the program still runs after two seconds, is unequal to 0 and fails
  // like a wrong exit status.
  EXPECT_EQ(process().wait_exit(2s), 0);
}

TEST_F(ServerRoutes, StopAfterAFinishedJobEndsTheProgram) {
  EXPECT_EQ(page("POST", "install", "{}").body, R"({"started":true})");
  // Waits for the job to end, so that the stop below does not meet a running one.
  ASSERT_TRUE(finished_job().is_object());
  EXPECT_EQ(page("POST", "stop", "{}").body, R"({"closed":true})");
  EXPECT_EQ(process().wait_exit(2s), 0);
}

}  // namespace
}  // namespace corvane::test
