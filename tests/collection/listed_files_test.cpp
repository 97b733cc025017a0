#include "collection/listed_files.h"

#include <gtest/gtest.h>

#include "collection/manifest.h"
#include "collection/payload.h"
#include "platform/sha256.h"
#include "support/fixtures.h"

namespace corvane {
namespace {

// Every listed file as "DIGEST  PATH" lines, read through the one reader of either form.
std::string listing(const Json& tool) {
  std::string out;
  auto walked = for_each_listed_file(tool, [&](const ListedFile& file) -> Result<void> {
    auto path = file.path();
    auto digest = file.sha256();
    out += (digest ? *digest : "<" + digest.error() + ">") + "  " + (path ? *path : "<" + path.error() + ">") + "\n";
    return {};
  });
  EXPECT_TRUE(walked);
  return out;
}

// The demo kit's manifest loads with every list compact, read back entry for entry as the file
// lists it; nothing else of an entry changes.
TEST(CompactListedFiles, TheDemoKitReadsBackAsTheFileListsIt) {
  const std::string bytes = test::read_file(test::demo_kit_dir() / "collection.json");
  const Json plain = Json::parse(bytes);
  auto loaded = load_collection(test::demo_kit_dir(), sha256_hex(bytes));
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ((*loaded)["tools"].size(), plain["tools"].size());
  for (std::size_t i = 0; i < plain["tools"].size(); ++i) {
    const Json& tool = (*loaded)["tools"][i];
    const Json& expected = plain["tools"][i];
    SCOPED_TRACE(expected["id"].get<std::string>());
    EXPECT_TRUE(is_compact_listed_files(tool["files"]));
    EXPECT_EQ(listed_file_count(tool), expected["files"].size());
    EXPECT_EQ(listing(tool), listing(expected));
    for (const auto& [key, value] : expected.items())
      if (key != "files") {
        EXPECT_EQ(tool[key], value) << key;
      }
  }
}

// A manifest of eleven tools whose second tool gets `files` (JSON text) and `extra` members.
std::string manifest_with(const std::string& files, const std::string& extra = "") {
  std::string tools = "[";
  for (int i = 0; i < 11; ++i) {
    const std::string id = i == 0 ? "corvane-tools" : "tool-" + std::to_string(i);
    tools += std::string(i ? ", " : "") + "{\"id\": \"" + id + "\"" + (i == 1 ? ", \"files\": " + files + extra : "") + "}";
  }
  return "{\"version\": \"0.2.1\", \"tools\": " + tools + "]}";
}

const std::string DIGEST(64, 'a');

// A list the compact form cannot hold exactly stays the JSON array it was, so every reader meets
// its faults where it met them before; anything named "files" outside a tool entry is untouched.
TEST(CompactListedFiles, IrregularListsAndOtherMembersStayAsWritten) {
  const std::string good = R"({"path": "a.txt", "sha256": ")" + DIGEST + "\"}";
  struct Case {
    const char* name;
    std::string text;
    bool compact;
  };
  const Case cases[] = {
      {"regular", manifest_with("[" + good + "]"), true},
      {"empty list", manifest_with("[]"), true},
      {"extra member in an entry", manifest_with(R"([{"path": "a", "size": 3, "sha256": ")" + DIGEST + "\"}]"), true},
      {"digest missing", manifest_with("[" + good + R"(, {"path": "b.txt"}])"), false},
      {"path missing", manifest_with(R"([{"sha256": ")" + DIGEST + "\"}]"), false},
      {"digest in capitals", manifest_with(R"([{"path": "a", "sha256": ")" + std::string(64, 'A') + "\"}]"), false},
      {"digest too short", manifest_with(R"([{"path": "a", "sha256": "abc"}])"), false},
      {"entry not an object", manifest_with("[" + good + R"(, "b.txt"])"), false},
      {"entry an array", manifest_with("[[\"a\"]]"), false},
      {"files an object", manifest_with("{\"a\": " + good + "}"), false},
      {"files null", manifest_with("null"), false},
      {"files twice", manifest_with("[" + good + "]", ", \"files\": [" + good + "]"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir kit;
    test::write_file(kit / "collection.json", c.text);
    auto loaded = load_collection(kit.path(), sha256_hex(c.text));
    ASSERT_TRUE(loaded) << loaded.error();
    const Json& tool = (*loaded)["tools"][1];
    const Json expected = Json::parse(c.text)["tools"][1];
    EXPECT_EQ(is_compact_listed_files(tool["files"]), c.compact);
    if (!c.compact) {
      EXPECT_EQ(tool["files"], expected["files"]);
    }
    EXPECT_EQ(listing(tool), listing(expected));
    EXPECT_FALSE((*loaded)["tools"][2].contains("files")) << "a tool without a list gets none";
  }

  // "files" members that are not a tool's list.
  std::string elsewhere = manifest_with("[]", R"(, "meta": {"files": [)" + good + "]}");
  elsewhere.insert(1, R"("files": [)" + good + "], ");
  test::TempDir kit;
  test::write_file(kit / "collection.json", elsewhere);
  const Json plain = Json::parse(elsewhere);
  auto loaded = load_collection(kit.path(), sha256_hex(elsewhere));
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)["files"], plain["files"]);
  EXPECT_EQ((*loaded)["tools"][1]["meta"], plain["tools"][1]["meta"]);
}

// The verification and the server check read the compact form as they read the array.
TEST(CompactListedFiles, VerificationAndServerCheckReadTheCompactForm) {
  test::TempDir kit;
  const std::string declaration = "plugins/tool-1/mcp.json", other = "plugins/tool-1/bin/server";
  test::write_file(kit / "tool-1" / declaration, "{}");
  test::write_file(kit / "tool-1" / other, "server");
  const std::string files = R"([{"path": ")" + other + R"(", "sha256": ")" + sha256_hex("server") + R"("}, {"path": ")" +
                            declaration + R"(", "sha256": ")" + sha256_hex("{}") + "\"}]";
  const std::string text = manifest_with(files, R"(, "payload": "tool-1")");
  test::write_file(kit / "collection.json", text);
  auto loaded = load_collection(kit.path(), sha256_hex(text));
  ASSERT_TRUE(loaded) << loaded.error();
  const Json& tool = (*loaded)["tools"][1];
  ASSERT_TRUE(is_compact_listed_files(tool["files"]));
  EXPECT_TRUE(lists_server_declaration(tool));
  EXPECT_TRUE(tool_has_server(tool));
  EXPECT_FALSE(tool_has_server((*loaded)["tools"][2]));

  auto verified = verify_payload(kit.path(), tool);
  ASSERT_TRUE(verified) << verified.error();
  ASSERT_EQ(verified->size(), 2u);
  EXPECT_EQ((*verified)[0].path, other);
  EXPECT_EQ((*verified)[1].sha256, sha256_hex("{}"));

  test::write_file(kit / "tool-1" / declaration, "{\"changed\": true}");
  auto changed = verify_payload(kit.path(), tool);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), checksum_failed_message(declaration));
}

}  // namespace
}  // namespace corvane
