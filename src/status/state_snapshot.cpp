#include "status/state_snapshot.h"

#include "collection/manifest.h"
#include "core/data_files.h"
#include "host/plugin_commands.h"
#include "core/json_file.h"
#include "core/kit_identity.h"
#include "platform/os.h"
#include "status/another_setup.h"
#include "status/classification.h"
#include "status/install_lock.h"

namespace corvane {
namespace {

constexpr const char* HOST_USE_TEXT =
    "Use a fresh local desktop chat to verify the tools there. Native checks do not establish chat use.";

bool receipt_excludes(const Json& receipt, const Json& id) {
  const Json& excluded = member(receipt, "excluded");
  if (!excluded.is_array()) return false;
  for (const Json& element : excluded)
    if (json_equal(element, id)) return true;
  return false;
}

// A host program that went while its list started is missing as one that was never found: the
// same words, whichever moment it went.
std::string host_error_text(const SetupContext& context, const std::string& error) {
  if (!host_cli(context)) return HOST_NOT_FOUND_MESSAGE;
  return error;
}

}  // namespace

// Every value is read afresh: the page polls this while a job changes the host and the files.
Json build_state_snapshot(SetupContext& context) {
  const Result<Json> host_list = list_host_plugins(context);

  Json receipt = Json::object();
  if (auto read = read_kit_receipt(context)) receipt = std::move(*read);

  Json tools = Json::array();
  if (auto manifest_tools = collection_tools(context.collection)) {
    for (const Json& record : manifest_tools->get()) {
      // The kit's digest guarantees object records; anything else shows as an empty record
      // rather than throwing on a connection thread.
      // Every member but the file list, which can hold thousands of entries and is never shown:
      // it is left out rather than copied and dropped.
      Json tool = Json::object();
      if (record.is_object())
        for (const auto& [key, value] : record.items())
          if (key != "files") tool[key] = value;
      tool["hasServer"] = tool_has_server(record);
      Json installed_version = nullptr;
      if (host_list) {
        tool["state"] = tool_state_text(classify_tool(*host_list, tool));
        if (const Json* entry = find_host_entry(*host_list, tool))
          installed_version = member(*entry, "version");
      } else {
        tool["state"] = tool_state_text(ToolState::host_missing);
      }
      tool["installedVersion"] = std::move(installed_version);
      tool["excluded"] = receipt_excludes(receipt, member(tool, "id"));
      tools.push_back(std::move(tool));
    }
  }

  Json snapshot = Json::object();
  snapshot["version"] = COLLECTION_VERSION;
  snapshot["tools"] = std::move(tools);
  snapshot["hostError"] = host_list ? Json(nullptr) : Json(host_error_text(context, host_list.error()));
  snapshot["busy"] = context.busy.load();
  snapshot["job"] = copy_job_record(context);
  snapshot["receipt"] = std::move(receipt);
  snapshot["interruptedLock"] = os::exists(lock_record_path(context.data_dir));
  snapshot["otherSetup"] = another_setup_running(context.data_dir);
  snapshot["dataPath"] = os::path_to_text(context.data_dir);
  snapshot["hostUse"] = HOST_USE_TEXT;
  return snapshot;
}

}  // namespace corvane
