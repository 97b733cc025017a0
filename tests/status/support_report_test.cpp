// The support report over a data folder that holds what earlier runs leave behind, against the
// stand-in host.
#include "status/support_report.h"

#include <gtest/gtest.h>

#include "core/program_version.h"
#include "platform/sha256.h"
#include "status/install_lock.h"
#include "support/fixtures.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using test::StandInHost;

// Members are built before SetUp runs, so the data folder already exists when the context is made
// over it, and each test starts with an empty one.
class SupportReport : public testing::Test {
 protected:
  void SetUp() override { context_ = test::make_context(StandInHost::program(), data_.path()); }
  std::string report() { return build_support_report(*context_); }
  // Hashing the manifest's bytes as they lie on disk keeps the expected value right when the demo
  // kit changes.
  static std::string sha256_of_manifest() {
    return sha256_hex(test::read_file(test::demo_kit_dir() / "collection.json"));
  }
  // A plain substring search, so the expected parts end in a line feed wherever the whole value
  // matters: without it "0.2.1" would also match "0.2.10".
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  StandInHost host_;
  test::TempDir data_;
  // Declared last and so destroyed first, while the data folder it was made over still exists.
  std::unique_ptr<SetupContext> context_;
};

TEST_F(SupportReport, AFreshDataFolderReportsNothingLeftBehind) {
  const std::string text = report();
  // Each absence has a line of its own, so a section that was silently dropped fails here just as
  // a wrong value does.
  for (const char* line : {"Program version: 0.2.1\n", "Kit version: 0.2.1\n", "Host plugin list: read\n",
                           "Last receipt: none\n", "Newest transaction record per tool: none\n",
                           "Installation lock: none\n", "Leftover temporary and staging files: none\n"})
    EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  EXPECT_TRUE(has(text, "Data directory: " + data_.path().string() + "\n")) << text;
  EXPECT_TRUE(has(text, "Manifest SHA-256: " + sha256_of_manifest() + "\n")) << text;
  EXPECT_TRUE(has(text, "  ledger-lens 1.4.0: available\n")) << text;
}

// The program and the kit it serves each have their own version, and the report tells them apart.
TEST_F(SupportReport, NamesTheProgramsVersionAndTheKitsVersionApart) {
  Json collection = test::demo_collection();
  // Only the parsed copy is changed, and the kit folder's own manifest keeps its version. The
  // report must therefore take the kit version from the collection that the context holds.
  collection["version"] = "7.3.0-field";
  SetupContext context(test::demo_kit_dir(), data_.path(), StandInHost::program(), std::move(collection));
  const std::string text = build_support_report(context);
  EXPECT_TRUE(has(text, "Kit version: 7.3.0-field\n")) << text;
  EXPECT_TRUE(has(text, "Program version: " + std::string(PROGRAM_VERSION) + "\n")) << text;
  EXPECT_FALSE(has(text, "Program version: 7.3.0-field")) << text;
}

// The file names are chosen so that name order cannot stand in for "at". For ledger-lens the
// newest record (200 against 100) has the first name, for recipe-box (60 against 50) the last one,
// so always taking the first or the last file fails for one of them.
TEST_F(SupportReport, NewestRecordPerToolLockOwnerAndLeftovers) {
  // Two attempts for one tool: the later one (by its "at") is reported with its error and note.
  test::write_file(data_ / "transactions/ledger-lens-a.json",
                   R"({"at": 200, "id": "ledger-lens", "state": "failed", "error": "Error: missing plugin.json",
                       "rollback": "No previous marketplace root was recorded."})");
  // Written after the record at 200 though its "at" is lower, so the order of writing does not
  // point to the newest either.
  test::write_file(data_ / "transactions/ledger-lens-b.json", R"({"at": 100, "id": "ledger-lens", "state": "installed"})");
  test::write_file(data_ / "transactions/recipe-box-c.json", R"({"at": 50, "id": "recipe-box", "state": "prepared"})");
  // This record names its kind and is reported as "remove". The ledger-lens records have no "kind"
  // and are reported as "install".
  test::write_file(data_ / "transactions/recipe-box-d.json",
                   R"({"at": 60, "id": "recipe-box", "kind": "remove", "state": "removed"})");
  // Lies among the records but ends in .tmp, so it belongs to the leftovers and must not be
  // counted as an unreadable record, although "{" is not valid JSON.
  test::write_file(data_ / "transactions/receipt-0123.tmp", "{");
  test::write_file(data_ / "receipt-4567.tmp", "");
  // The size covers files in nested folders: these 2500 bytes appear as "2 KB", while the 0 and 1
  // byte entries are given in bytes.
  test::write_file(data_ / "packages/staging-89ab/plugins/a.txt", std::string(2500, 'x'));
  // A finished package folder is no leftover. It would sort between the downloads entry and
  // packages/staging-89ab, so listing it would break the unbroken block expected below.
  fs::create_directories(data_ / "packages/ledger-lens-1.4.0-0123456789ab");
  fs::create_directories(data_ / "downloads/staging-cdef");
  test::write_file(data_ / "receipt.json",
                   R"({"kind": "remove", "observedAt": 300,
                       "outcomes": [{"id": "ledger-lens", "status": "failed", "message": "Broke."}]})");
  // The child has been reaped, so its id gives the lock a writer that no longer runs.
  const std::uint32_t ended = test::ended_process_id();
  test::write_file(data_ / LOCK_RECORD_FILE_NAME, lock_record_text(ended, 7));

  const std::string text = report();
  for (const std::string& part : {
           // One string over several lines checks order and adjacency too: tools by name, with the
           // error and rollback lines straight under their own tool.
           std::string("Newest transaction record per tool:\n"
                       "  ledger-lens: failed at 200 (install, ledger-lens-a.json)\n"
                       "    error: Error: missing plugin.json\n"
                       "    rollback: No previous marketplace root was recorded.\n"
                       "  recipe-box: removed at 60 (remove, recipe-box-d.json)\n"),
           std::string("Last receipt: observed at 300 (remove)\n  ledger-lens: failed: Broke.\n"),
           "record " + lock_record_text(ended, 7) + ", writer " + std::to_string(ended) + " has ended\n",
           // Each with what it holds, so an administrator sees what a purge would free.
           std::string("Leftover temporary and staging files:\n"
                       "  downloads/staging-cdef (0 bytes)\n"
                       "  packages/staging-89ab (2 KB)\n"
                       "  receipt-4567.tmp (0 bytes)\n"
                       "  transactions/receipt-0123.tmp (1 bytes)\n"),
       })
    EXPECT_TRUE(has(text, part)) << part << "\n---\n" << text;
}

// What cannot be read is said to be unreadable, never passed over: the receipt is not "none", and
// a record that may have been the newest is counted and named. Every kind of leftover is listed.
TEST_F(SupportReport, UnreadableFilesAndEveryLeftoverKindAreReported) {
  test::write_file(data_ / "receipt.json", "{\"outcomes\": [");
  // Cut off in the middle of the id. Its "at" of 300 would have beaten the readable record at 100,
  // which is why the report adds a warning to the older record it shows.
  test::write_file(data_ / "transactions/ledger-lens-new.json", "{\"at\": 300, \"id\": \"ledger-le");
  test::write_file(data_ / "transactions/ledger-lens-old.json", R"({"at": 100, "id": "ledger-lens", "state": "installed"})");
  // Valid JSON but not an object, so it is the second of the 2 skipped records and has a fixed
  // reason text of its own.
  test::write_file(data_ / "transactions/odd.json", "[1]");
  // The text is 16 bytes long, which is the size expected in the leftover list.
  test::write_file(data_ / "host-write-0a1b.tmp", "{\"at\":1,\"pid\":1}");
  // Damaged folders count as leftovers just as staging folders do, below both downloads and
  // packages, and are listed even when empty.
  fs::create_directories(data_ / "downloads/damaged-ledger-lens-0123-4567");
  fs::create_directories(data_ / "packages/damaged-ledger-lens-1.4.0-89ab");
  const std::string text = report();
  for (const std::string& part : {
           // The part stops after "unreadable: " because the parser's own message follows, and the
           // test does not depend on its wording.
           std::string("Last receipt: unreadable: "),
           std::string("Newest transaction record per tool:\n"
                       "  ledger-lens: installed at 100 (install, ledger-lens-old.json)\n"
                       "  skipped 2 record(s) that could not be read; the newest may be among them\n"
                       "    ledger-lens-new.json: unreadable: "),
           std::string("    odd.json: unreadable: not a JSON object\n"),
           std::string("Leftover temporary and staging files:\n"
                       "  downloads/damaged-ledger-lens-0123-4567 (0 bytes)\n"
                       "  host-write-0a1b.tmp (16 bytes)\n"
                       "  packages/damaged-ledger-lens-1.4.0-89ab (0 bytes)\n"),
       })
    EXPECT_TRUE(has(text, part)) << part << "\n---\n" << text;
  EXPECT_FALSE(has(text, "Last receipt: none")) << text;

  // A receipt that cannot be opened at all says why.
  fs::remove(data_ / "receipt.json");
  // A folder in the receipt's place cannot be read as a file by any user, whereas removed
  // permission bits would not stop root.
  fs::create_directories(data_ / "receipt.json");
  EXPECT_TRUE(has(report(), "Last receipt: unreadable: ")) << report();
}

TEST_F(SupportReport, ALockWhoseIdAProcessStartedLaterReusesHasNoRunningWriter) {
  // Process 1 runs, but it was started long after a lock dated 1970 was taken: it merely reuses
  // the id, as recovery also judges.
  test::write_file(data_ / LOCK_RECORD_FILE_NAME, lock_record_text(1, 7));
  const std::string text = report();
  // The wording is the same as for a process that has really ended: a matching id alone does not
  // make the writer a running one.
  EXPECT_TRUE(has(text, "record " + lock_record_text(1, 7) + ", writer 1 has ended\n")) << text;
}

TEST_F(SupportReport, AHostThatCannotBeAskedIsReportedNotFatal) {
  // The host still starts, but its list command exits with 3. The text it wrote to standard error
  // must reach the report as the reason.
  host_.set_fault("list", {{"exitCode", 3}, {"stderr", "list broke"}});
  const std::string text = report();
  EXPECT_TRUE(has(text, "Host plugin list: failed: list broke\n")) << text;
  // The tool that a fresh folder reports as available becomes host-missing once the plugin list
  // cannot be read.
  EXPECT_TRUE(has(text, "  ledger-lens 1.4.0: host-missing\n")) << text;

  // No host program at all is a different case from one that fails, and the report must still be
  // built to the end.
  auto hostless = test::make_context(std::nullopt, data_.path());
  const std::string without = build_support_report(*hostless);
  EXPECT_TRUE(has(without, "Host program: not found\nHost version: unknown\n")) << without;
}

}  // namespace
}  // namespace corvane
