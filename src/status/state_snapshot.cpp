#include "status/state_snapshot.h"

#include "collection/manifest.h"

namespace corvane {

// Interim snapshot until the host integration lands: the kit's tools and the job record.
Json build_state_snapshot(SetupContext& context) {
  Json snapshot = Json::object();
  snapshot["version"] = COLLECTION_VERSION;
  snapshot["busy"] = context.busy.load();
  snapshot["job"] = copy_job_record(context);
  snapshot["tools"] = Json::array();
  return snapshot;
}

}  // namespace corvane
