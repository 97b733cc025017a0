/*
 * Writes manifests into temporary kit folders and checks what load_collection accepts, which
 * message each refusal gives and what it adds to the tools. The load table measures each text
 * against the digest of one good manifest, so a row can show which check answers first. The
 * lookups, find_tool and the two server checks, mostly work on JSON parsed in memory and need no
 * kit. The demo kit serves as the complete example that has to load.
 */
#include "collection/manifest.h"

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/stand_in_host.h"
#include "platform/sha256.h"

namespace corvane {
namespace {

// Given for a wrong version or tool count, even though such a text also fails the digest. ALTERED
// therefore shows only once version and tools have passed.
constexpr const char* MISMATCHED = "This executable requires its matching complete collection.json";
constexpr const char* ALTERED = "Collection manifest integrity check failed. Download a complete original kit.";

// A manifest with `count` tool entries and the given version member (already JSON text).
std::string manifest_text(const std::string& version_json, std::size_t count) {
  // count has to be 1 or more: writing to tools[0] of an empty array would add an entry. A count
  // of 11 gives corvane-tools and then tool-1 to tool-10.
  Json tools = Json::array();
  for (std::size_t i = 0; i < count; ++i) tools.push_back({{"id", "tool-" + std::to_string(i)}});
  tools[0]["id"] = "corvane-tools";
  // version_json is pasted in as it stands, so the caller brings the quotes for a string and can
  // pass a bare number such as 0.21.
  return "{\"version\": " + version_json + ", \"tools\": " + tools.dump() + "}";
}

struct LoadCase {
  const char* name;
  std::string text;
  const char* expected;  // nullptr: loads
};

TEST(LoadCollection, ChecksRunInOrderWithTheirMessages) {
  const std::string good = manifest_text("\"0.2.1\"", 11);
  const LoadCase cases[] = {
      {"good", good, nullptr},
      {"version with a trailing blank", manifest_text("\"0.2.1 \"", 11), MISMATCHED},
      {"version with a v", manifest_text("\"v0.2.1\"", 11), MISMATCHED},
      {"version as a number", manifest_text("0.21", 11), MISMATCHED},
      {"version missing", "{\"tools\": []}", MISMATCHED},
      {"top level array", "[{\"version\": \"0.2.1\"}]", MISMATCHED},
      {"ten tools", manifest_text("\"0.2.1\"", 10), MISMATCHED},
      {"twelve tools", manifest_text("\"0.2.1\"", 12), MISMATCHED},
      {"tools as an object", "{\"version\": \"0.2.1\", \"tools\": {}}", "Collection is missing its tools"},
      {"tools missing", "{\"version\": \"0.2.1\"}", "Collection is missing its tools"},
      {"one added line break", good + "\n", ALTERED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir kit;
    test::write_file(kit / "collection.json", c.text);
    // The expected digest is always that of the good manifest.
    auto loaded = load_collection(kit.path(), "  " + sha256_hex(good) + "\n");
    // The good row loads although its digest was handed over with blanks in front and a line break
    // behind, so white space around it must not count.
    if (c.expected == nullptr) {
      ASSERT_TRUE(loaded.has_value()) << loaded.error();
      EXPECT_EQ(member(*loaded, "tools").size(), 11u);
    } else {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_EQ(loaded.error(), c.expected);
    }
  }
}

TEST(LoadCollection, ReadAndParseFailures) {
  test::TempDir kit;
  auto missing = load_collection(kit.path(), "");
  ASSERT_FALSE(missing.has_value());
  // The read error names the whole path and then the system's text for error 2.
  EXPECT_EQ(missing.error(), (kit / "collection.json").string() + ": No such file or directory (os error 2)");

  test::write_file(kit / "collection.json", "{\"version\": \"0.2.1\",");
  auto malformed = load_collection(kit.path(), "");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_NE(malformed.error().find("parse error"), std::string::npos) << malformed.error();

  // A complete manifest with more text after it must fail as well; the parser may not stop at the
  // closing brace.
  test::write_file(kit / "collection.json", manifest_text("\"0.2.1\"", 11) + " trailing");
  EXPECT_FALSE(load_collection(kit.path(), "").has_value());
}

TEST(LoadCollection, TheDemoKitMatchesTheDigestBuiltForIt) {
  // The digest is taken from the file as it is now, so a rebuilt demo kit needs no change here.
  const std::string bytes = test::read_file(test::demo_kit_dir() / "collection.json");
  auto loaded = load_collection(test::demo_kit_dir(), sha256_hex(bytes));
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_TRUE(find_tool(*loaded, DIRECTORY_TOOL_ID).has_value());
}

TEST(FindTool, MatchesIdsWholeAndByteExactFirstWins) {
  // The last three entries have a numeric id, no id, and no object at all. The search has to pass
  // over them without failing, and "42" must not match the number 42. For "twice" the entry with n
  // 2 wins over n 3.
  Json collection = Json::parse(R"({"tools": [
      {"id": "corvane-tools", "n": 1}, {"id": "twice", "n": 2}, {"id": "twice", "n": 3},
      {"id": 42, "n": 4}, {"n": 5}, "not an object"]})");
  struct Case {
    const char* id;
    int n;  // 0: not found
  } cases[] = {{"corvane-tools", 1}, {"Corvane-Tools", 0}, {"corvane-tool", 0}, {"twice", 2},
               {"42", 0}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto found = find_tool(collection, c.id);
    if (c.n == 0) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error(), "Unknown collection tool");
    } else {
      ASSERT_TRUE(found.has_value());
      // found refers to an entry inside collection, so collection has to outlive it.
      EXPECT_EQ(member(found->get(), "n"), c.n);
    }
  }
  auto no_tools = find_tool(Json::parse(R"({"tools": {}})"), "x");
  ASSERT_FALSE(no_tools.has_value());
  EXPECT_EQ(no_tools.error(), "Collection is missing its tools");
}

// A server is the tool's own declaration in its kit files, nothing else.
TEST(ToolHasServer, OnlyTheToolsOwnDeclarationCounts) {
  // The path must be exactly plugins/ID/mcp.json, for id "a" plugins/a/mcp.json. A numeric id is
  // not turned into text, so id 1 does not claim plugins/1/mcp.json.
  struct Case {
    const char* name;
    const char* tool;
    bool has_server;
  } cases[] = {
      {"declaration listed", R"({"id": "a", "files": [{"path": "x"}, {"path": "plugins/a/mcp.json"}]})", true},
      {"no declaration", R"({"id": "a", "files": [{"path": "plugins/a/bin/server"}]})", false},
      {"no files", R"({"id": "a", "files": []})", false},
      {"another tool's declaration", R"({"id": "a", "files": [{"path": "plugins/b/mcp.json"}]})", false},
      {"declaration deeper down", R"({"id": "a", "files": [{"path": "plugins/a/sub/mcp.json"}]})", false},
      {"letter case differs", R"({"id": "a", "files": [{"path": "plugins/a/MCP.json"}]})", false},
      {"files not an array", R"({"id": "a", "files": {"path": "plugins/a/mcp.json"}})", false},
      {"id not text", R"({"id": 1, "files": [{"path": "plugins/1/mcp.json"}]})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lists_server_declaration(Json::parse(c.tool)), c.has_server) << c.name;
    // No row has a hasServer member, so here the answer comes from the files list. The check after
    // the loop adds hasServer false, which wins over a listed declaration.
    EXPECT_EQ(tool_has_server(Json::parse(c.tool)), c.has_server) << c.name;
  }
  // What loading noted is taken as it is.
  EXPECT_FALSE(tool_has_server(Json::parse(R"({"id": "a", "hasServer": false, "files": [{"path": "plugins/a/mcp.json"}]})")));
}

TEST(LoadCollection, NotesWhichToolsBringAServer) {
  const Json demo = test::demo_collection();
  // Stops before the loop, which indexes demo by name and needs an object.
  ASSERT_TRUE(demo.is_object());
  for (const Json& tool : demo["tools"]) EXPECT_EQ(tool["hasServer"], tool["id"] != "corvane-tools") << tool["id"];
}

}  // namespace
}  // namespace corvane
