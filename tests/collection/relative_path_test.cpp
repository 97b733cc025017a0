/*
 * Pins down check_relative_path: accepted text comes back unchanged, and each malformed form is
 * refused with the same message.
 */
#include "collection/relative_path.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(CheckRelativePath, AcceptsPlainSegmentsUnchanged) {
  // Dots are refused only when they make up a whole segment: "..b" and "c.." are ordinary names.
  for (const char* text : {"a", "plugins/ledger-lens/.codex-plugin", "bin/server.v2.js", "a/..b/c..", ".hidden/x"}) {
    auto checked = check_relative_path(text);
    ASSERT_TRUE(checked) << text;
    EXPECT_EQ(*checked, text);
  }
}

TEST(CheckRelativePath, RefusesEveryEscapeAndMalformedForm) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Backslashes and colons are refused wherever they stand, so Windows forms such as "C:file" fail
  // on every platform.
  const Case cases[] = {
      {"empty", ""},
      {"single slash", "/"},
      {"absolute", "/etc/passwd"},
      {"trailing slash", "a/b/"},
      {"doubled slash", "a//b"},
      {"dot segment", "a/./b"},
      {"lone dot", "."},
      {"dot-dot segment", "a/../b"},
      {"leading dot-dot", "../kit"},
      {"backslash", "a\\b"},
      {"backslash escape", "..\\outside"},
      {"UNC path", "\\\\server\\share"},
      {"drive letter", "C:/Windows"},
      {"drive-relative", "C:file"},
      {"colon inside", "a/b:stream"},
  };
  for (const Case& c : cases) {
    auto checked = check_relative_path(c.text);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error(), "Invalid collection file path") << c.name;
  }
}

}  // namespace
}  // namespace corvane
