// The one check of a selection, for every job kind and every front: what each kind may be asked
// for, and the one message each refusal gives.
#include "install/job_selection.h"

#include <gtest/gtest.h>

#include <variant>

#include "install/install_job.h"
#include "install/job_kinds.h"
#include "install/remove_job.h"
#include "install/repair_job.h"
#include "support/stand_in_host.h"

namespace corvane {
namespace {

TEST(JobSelection, EachKindTakesWhatItMayAndRefusesTheRestWithOneMessage) {
  const Json collection = test::demo_collection();
  std::vector<std::string> manifest_ids;
  for (const Json& tool : collection["tools"]) manifest_ids.push_back(tool["id"]);
  const std::string a = manifest_ids[3] == "corvane-tools" ? manifest_ids[2] : manifest_ids[3];
  const std::string b = manifest_ids[1] == "corvane-tools" ? manifest_ids[2] : manifest_ids[1];
  const std::vector<std::string> too_many(12, a);

  struct Case {
    const JobKind* kind;
    std::vector<std::string> ids;
    bool all;
    std::variant<std::vector<std::string>, std::string> expected;  // the ids, or the refusal
  };
  const Case cases[] = {
      // "all" is the kit in manifest order, whatever ids came with it.
      {&INSTALL_JOB, {}, true, manifest_ids},
      {&REMOVE_JOB, {"corvane-tools"}, true, manifest_ids},
      {&REPAIR_JOB, {}, true, manifest_ids},
      // Named ids keep their order and duplicates.
      {&INSTALL_JOB, {a, b, a}, false, std::vector<std::string>{a, b, a}},
      {&REMOVE_JOB, {b, a}, false, std::vector<std::string>{b, a}},
      {&REPAIR_JOB, {a, "corvane-tools"}, false, std::vector<std::string>{a, "corvane-tools"}},
      // An install of nothing installs the directory tool; the others need a tool.
      {&INSTALL_JOB, {}, false, std::vector<std::string>{}},
      {&REMOVE_JOB, {}, false, "Choose at least one tool"},
      {&REPAIR_JOB, {}, false, "Choose at least one tool"},
      {&INSTALL_JOB, {a, "no-such-tool"}, false, "Unknown tool id: no-such-tool"},
      {&REMOVE_JOB, {"Ledger-Lens"}, false, "Unknown tool id: Ledger-Lens"},
      {&REPAIR_JOB, {""}, false, "Unknown tool id: "},
      {&INSTALL_JOB, too_many, false, "Too many tool ids: at most 11"},
      {&REPAIR_JOB, too_many, false, "Too many tool ids: at most 11"},
      // The directory tool goes only with the whole kit.
      {&REMOVE_JOB, {a, "corvane-tools"}, false, "corvane-tools is removed only with --uninstall all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind->name) + " " + testing::PrintToString(c.ids) + (c.all ? " all" : ""));
    auto checked = check_selection(*c.kind, collection, c.ids, c.all);
    if (const auto* ids = std::get_if<std::vector<std::string>>(&c.expected)) {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(*checked, *ids);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), std::get<std::string>(c.expected));
    }
  }
}

TEST(JobKinds, EachKindIsFoundByItsRouteAndItsSwitchAndNothingElseIs) {
  for (const JobKind* kind : job_kinds()) {
    EXPECT_EQ(find_job_kind(kind->name), kind);
    EXPECT_EQ(find_job_kind_by_flag(kind->flag), kind);
    EXPECT_EQ(kind->flag, "--" + std::string(kind->name == "remove" ? "uninstall" : kind->name));
  }
  EXPECT_EQ(job_kinds().size(), 3u);
  for (const char* other : {"probe", "stop", "", "Install", "--install ", "uninstall", "--remove"}) {
    EXPECT_EQ(find_job_kind(other), nullptr) << other;
    EXPECT_EQ(find_job_kind_by_flag(other), nullptr) << other;
  }
}

}  // namespace
}  // namespace corvane
