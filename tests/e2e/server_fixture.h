#pragma once
// A setup program served from the demo kit for one test, with its own data folder and no host
// on PATH, and raw requests built the way a browser or another local program would send them.
#include <gtest/gtest.h>

#include <string>

#include "support/fixtures.h"
#include "support/program.h"

namespace corvane::test {

class ServedProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served_ = start_served(demo_kit_dir(), {{"CORVANE_SETUP_HOME", (home_ / "data").string()},
                                            {"CODEX_HOME", (home_ / "codex").string()},
                                            {"LOCALAPPDATA", std::nullopt},
                                            {"PATH", "/nonexistent"}});
    ASSERT_TRUE(served_.process) << "the program prints its page address";
  }

  const PageAddress& address() const { return served_.address; }
  SetupProcess& process() { return *served_.process; }

  // A request with the page's own Host, Origin and Sec-Fetch-Site.
  RawResponse page(const std::string& method, const std::string& route, const std::string& body = "",
                   const std::string& content_type = "application/json") {
    return http_exchange(address().port, page_request(address(), method, route, body, content_type));
  }

  RawResponse send(const std::string& request,
                   std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    return http_exchange(address().port, request, 0, std::chrono::milliseconds(0), limit);
  }

  // "Host: 127.0.0.1:PORT" with its line end.
  std::string host_line() const { return "Host: " + address().host + "\r\n"; }

  TempDir home_;
  ServedProgram served_;
};

}  // namespace corvane::test
