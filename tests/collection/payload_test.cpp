// Payload verification against real files, folders and links in a temporary kit folder.
#include "collection/payload.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/fixtures.h"
#include "platform/sha256.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A kit folder with one tool whose package lies at tools/ledger.
struct PayloadKit {
  // Writes `bytes` at payload/`path` and lists it with its digest.
  void add(const std::string& path, const std::string& bytes) {
    // The folder tree under payload/ comes into being through this write, so a test that only
    // lists files has no package folder unless it creates one.
    test::write_file(payload_dir() / path, bytes);
    // The digest is taken from the bytes passed in, not from the file, so a later overwrite of the
    // file produces a mismatch.
    list(path, sha256_hex(bytes));
  }
  // Touches the manifest alone: the file need not exist, and the digest may be any text, which
  // lets a case describe entries that cannot verify.
  void list(const std::string& path, const std::string& sha256) {
    tool_["files"].push_back({{"path", path}, {"sha256", sha256}});
  }
  fs::path payload_dir() const { return kit_ / "tools/ledger"; }
  // Reads tool_ as it stands at the call, so every manifest change must come before it.
  Result<VerifiedFiles> verify() { return verify_payload(kit_.path(), tool_); }

  test::TempDir kit_;
  // A second temporary folder apart from the kit, used as a link target that lies outside the
  // package.
  test::TempDir outside_;
  Json tool_ = {{"id", "ledger"}, {"payload", "tools/ledger"}, {"files", Json::array()}};
};

// The helpers live in a plain struct rather than in the fixture so that the fault table can build
// a new kit for each case.
class VerifyPayload : public testing::Test, public PayloadKit {};

TEST_F(VerifyPayload, KeepsCheckedFilesInManifestOrderWithExecuteBits) {
  add("plugins/ledger/server.js", "console.log(1)\n");
  // The explicit length keeps the zero byte and the text after it; built from the literal alone,
  // the string would end after "bin", 3 bytes instead of 7.
  add("README.md", std::string("bin\0ary", 7));
  list("plugins/ledger/server.js", sha256_hex("console.log(1)\n"));  // listed twice: kept twice
  test::write_file(payload_dir() / "unlisted.txt", "never read");
  // Adds the owner's execute bit and leaves the others as they were; that one bit is enough for
  // the file to count as executable.
  fs::permissions(payload_dir() / "plugins/ledger/server.js", fs::perms::owner_exec, fs::perm_options::add);

  auto verified = verify();
  ASSERT_TRUE(verified) << verified.error();
  // Two added files plus the repeated entry make 3; unlisted.txt is not counted because the
  // manifest, not the folder, drives the walk.
  ASSERT_EQ(verified->size(), 3u);
  EXPECT_EQ((*verified)[0].path, "plugins/ledger/server.js");
  EXPECT_EQ((*verified)[0].source, (payload_dir() / "plugins/ledger/server.js").native());
  EXPECT_EQ((*verified)[0].sha256, sha256_hex("console.log(1)\n"));
  EXPECT_TRUE((*verified)[0].executable);
  EXPECT_EQ((*verified)[1].path, "README.md");
  EXPECT_EQ((*verified)[1].source, (payload_dir() / "README.md").native());
  EXPECT_EQ((*verified)[1].sha256, sha256_hex(std::string("bin\0ary", 7)));
  EXPECT_FALSE((*verified)[1].executable);
  EXPECT_EQ((*verified)[2].path, "plugins/ledger/server.js");
}

TEST_F(VerifyPayload, EmptyFileListVerifiesWithoutTouchingTheFolder) {
  // The payload folder does not even exist.
  auto verified = verify();
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_TRUE(verified->empty());
}

TEST_F(VerifyPayload, AFileReachedThroughAPlainSubfolderIsInside) {
  // Has to come before the link, since it creates the package folder in which the link is placed.
  add("sub/deeper/file.txt", "x");
  // A link to a folder inside the package leads to a file that still lies inside.
  fs::create_directory_symlink(payload_dir() / "sub", payload_dir() / "alias");
  // Resolves to sub/deeper/file.txt, so the digest of "x" matches. A link is accepted here as a
  // folder on the way, while a link as the listed file itself is refused in the fault table.
  list("alias/deeper/file.txt", sha256_hex("x"));
  auto verified = verify();
  ASSERT_TRUE(verified) << verified.error();
  // One file reached under two names gives two results, one for each entry.
  EXPECT_EQ(verified->size(), 2u);
}

TEST_F(VerifyPayload, EachFaultGivesItsMessage) {
  struct Case {
    const char* name;
    std::function<void(PayloadKit&)> arrange;
    std::string message;  // a prefix when it ends with "…"
  };
  // Shared by three cases: a folder, a link to a good file and a dangling link.
  const std::string unsupported = "Collection payload contains an unsupported file";
  const std::vector<Case> cases = {
      {"payload missing", [](PayloadKit& t) { t.tool_.erase("payload"); }, "Missing payload"},
      {"payload not a string", [](PayloadKit& t) { t.tool_["payload"] = 3; }, "Missing payload"},
      {"payload absolute", [](PayloadKit& t) { t.tool_["payload"] = "/tools/ledger"; }, "Invalid collection file path"},
      {"payload escapes", [](PayloadKit& t) { t.tool_["payload"] = "tools/../.."; }, "Invalid collection file path"},
      {"files missing", [](PayloadKit& t) { t.tool_.erase("files"); }, "Missing file checksums"},
      {"files an object", [](PayloadKit& t) { t.tool_["files"] = Json::object(); }, "Missing file checksums"},
      {"path missing", [](PayloadKit& t) { t.tool_["files"].push_back({{"sha256", "00"}}); }, "Missing path"},
      {"path with dot-dot", [](PayloadKit& t) { t.list("../secret", "00"); }, "Invalid collection file path"},
      {"path with backslash", [](PayloadKit& t) { t.list("a\\b", "00"); }, "Invalid collection file path"},
      {"path with drive letter", [](PayloadKit& t) { t.list("C:/x", "00"); }, "Invalid collection file path"},
      {"path with empty segment", [](PayloadKit& t) { t.list("a//b", "00"); }, "Invalid collection file path"},
      {"listed file a folder",
       [](PayloadKit& t) {
         // The "00" digest plays no part: the kind of file is refused before any checksum is
         // compared.
         fs::create_directories(t.payload_dir() / "folder");
         t.list("folder", "00");
       },
       unsupported},
      {"listed file a link to a plain file inside",
       [](PayloadKit& t) {
         // This entry is valid and comes first, so the failure has to come from link.txt. Its
         // digest is also right for the content behind the link, which leaves the link itself as
         // the reason.
         t.add("real.txt", "r");
         fs::create_symlink(t.payload_dir() / "real.txt", t.payload_dir() / "link.txt");
         t.list("link.txt", sha256_hex("r"));
       },
       unsupported},
      {"listed file a dangling link",
       [](PayloadKit& t) {
         fs::create_directories(t.payload_dir());
         // The target is never created, yet the result is "unsupported" rather than "unavailable",
         // so the link is judged without following it.
         fs::create_symlink(t.payload_dir() / "gone", t.payload_dir() / "link.txt");
         t.list("link.txt", "00");
       },
       unsupported},
      {"file below a linked folder outside the package",
       [](PayloadKit& t) {
         // The digest listed below is correct and secret.txt is a plain file, so nothing but its
         // place outside the package can cause the refusal.
         test::write_file(t.outside_ / "secret.txt", "s");
         fs::create_directories(t.payload_dir());
         fs::create_directory_symlink(t.outside_.path(), t.payload_dir() / "linked");
         t.list("linked/secret.txt", sha256_hex("s"));
       },
       "Payload escaped its directory"},
      {"file below a sibling folder sharing the name's prefix",
       [](PayloadKit& t) {
         // The path tools/ledger2 starts with the text tools/ledger, so a bare string prefix test
         // would take this file as inside. Containment has to be decided on whole path segments.
         test::write_file(t.kit_ / "tools/ledger2/x.txt", "x");
         fs::create_directories(t.payload_dir());
         fs::create_directory_symlink(t.kit_ / "tools/ledger2", t.payload_dir() / "linked");
         t.list("linked/x.txt", sha256_hex("x"));
       },
       "Payload escaped its directory"},
      {"uppercase digest",
       [](PayloadKit& t) {
         // The content is right and only the letter case of the digest differs, so the comparison
         // is exact. The message repeats the name as listed, capitals included.
         test::write_file(t.payload_dir() / "Data.BIN", "d");
         std::string upper = sha256_hex("d");
         // std::toupper is undefined for negative values other than EOF, hence the cast to
         // unsigned char first.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         t.list("Data.BIN", upper);
       },
       "Checksum failed for Data.BIN. Download the kit again."},
      {"different content",
       [](PayloadKit& t) {
         t.add("a.txt", "original");
         // Replaces the content after add() has listed the digest of "original".
         test::write_file(t.payload_dir() / "a.txt", "changed");
       },
       "Checksum failed for a.txt. Download the kit again."},
      {"present file without sha256",
       [](PayloadKit& t) {
         test::write_file(t.payload_dir() / "a.txt", "a");
         t.tool_["files"].push_back({{"path", "a.txt"}});
       },
       "Missing sha256"},
      {"missing file without sha256: the file is looked at first",
       [](PayloadKit& t) {
         // Both the file and its digest are missing; the expected message fixes which of the two
         // is reported.
         fs::create_directories(t.payload_dir());
         t.tool_["files"].push_back({{"path", "gone.txt"}});
       },
       "Payload {kit}/tools/ledger/gone.txt is unavailable: No such file or directory (os error 2)"},
      {"the first failing file ends it",
       [](PayloadKit& t) {
         // Entries are handled one at a time: good.txt passes, bad.txt is missing and ends the
         // run. Were all paths checked up front, "../worse" would give "Invalid collection file
         // path" instead.
         t.add("good.txt", "g");
         t.list("bad.txt", "00");
         t.list("../worse", "00");
       },
       "Payload {kit}/tools/ledger/bad.txt is unavailable: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    // A new kit for each case, so files, links and manifest edits of one case cannot reach the
    // next.
    PayloadKit fresh;
    c.arrange(fresh);
    auto verified = fresh.verify();
    ASSERT_FALSE(verified) << c.name;
    std::string expected = c.message;
    // The temporary folder differs for each kit, so its path is filled in here; 5 is the length of
    // "{kit}".
    if (auto at = expected.find("{kit}"); at != std::string::npos) expected.replace(at, 5, fresh.kit_.path().string());
    EXPECT_EQ(verified.error(), expected) << c.name;
  }
}

}  // namespace
}  // namespace corvane
