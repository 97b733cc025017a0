#include "core/job_record.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// The observer sees each event as appended, in order, and may read the record itself: it is
// called outside the lock (called under it, the copy below would deadlock).
TEST(JobRecordObserver, SeesEveryEventInOrderAndMayReadTheRecord) {
  JobRecord record;
  std::vector<Json> seen;
  std::vector<std::size_t> sizes;
  record.observe_events([&](const Json& event) {
    seen.push_back(event);
    sizes.push_back(record.copy()["events"].size());
  });
  record.begin(JOB_INSTALL);
  record.append_event("a", EVENT_WORKING, REASON_WORKING, "one");
  record.append_event("a", EVENT_COMPLETE, REASON_INSTALLED, "two");
  record.append_event("setup", EVENT_FAILED, REASON_FAILED, "three");

  const Json events = record.copy()["events"];
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], events[i]) << i;
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 3})) << "each event is in the record when observed";

  record.observe_events({});
  record.append_event("b", EVENT_WORKING, REASON_WORKING, "four");
  EXPECT_EQ(seen.size(), 3u) << "a removed observer sees nothing";
}

// A job's record names the tools it will run, so a page opened later can count how far it is.
TEST(JobRecordBegin, NamesTheWorkListAndDropsTheEarlierJob) {
  JobRecord record;
  record.begin(JOB_INSTALL, {"plant-care", "corvane-tools"});
  record.append_event("plant-care", EVENT_COMPLETE, REASON_INSTALLED, "done");
  EXPECT_EQ(record.copy()["work"], Json::array({"plant-care", "corvane-tools"}));
  record.begin(JOB_REMOVE);
  const Json fresh = record.copy();
  EXPECT_EQ(fresh["kind"], "remove");
  EXPECT_EQ(fresh["work"], Json::array());
  EXPECT_EQ(fresh["events"], Json::array());
  EXPECT_EQ(fresh["complete"], false);
}

}  // namespace
}  // namespace corvane
