/*
 * Checks read_json_file on a missing, a malformed and a well-formed file inside one temporary
 * folder.
 */
#include "core/json_file.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace corvane {
namespace {

TEST(JsonFile, ReadJsonFileNamesThePathOnReadFailuresOnly) {
  test::TempDir dir;
  auto missing = read_json_file(dir / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), (dir / "absent.json").string() + ": No such file or directory (os error 2)");

  // The trailing comma makes parsing fail after a successful read, so the error must not contain
  // the folder's path.
  test::write_file(dir / "bad.json", "{\"a\": 1,}");
  auto bad = read_json_file(dir / "bad.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().find(dir.path().string()), std::string::npos);

  test::write_file(dir / "good.json", " \n{\"a\": [1]}\n\n");
  EXPECT_EQ(read_json_file(dir / "good.json").value(), Json::parse(R"({"a": [1]})"));
}

}  // namespace
}  // namespace corvane
