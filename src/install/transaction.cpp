#include "install/transaction.h"

#include "core/clock.h"
#include "core/record_write.h"
#include "platform/os.h"

namespace corvane {

Result<std::string> roll_back(const HostCli& host, const Json& tool, const Json* previous_entry,
                              const std::optional<std::string>& previous_root) {
  // A previous root exists exactly when a previous entry does: the marketplace checks refuse an
  // entry without one.
  if (!previous_root || !previous_entry) return std::string(NO_PREVIOUS_ROOT_NOTE);
  auto name = required_string(*previous_entry, "marketplaceName");
  if (!name) return fail(name.error());

  // Whatever the failed sequence left registered under that name goes first; the host refuses
  // a second marketplace of the same name. Its outcome does not matter: the add decides.
  (void)host.remove_marketplace(*name);
  auto restored = run_host_command(host.program(), {"marketplace", "add", *previous_root});
  if (restored) restored = add_host_plugin(host, tool);
  if (!restored) return "Rollback needs attention: " + restored.error();
  return std::string(RESTORED_NOTE);
}

ToolResult run_transaction(const std::filesystem::path& data_dir, const HostCli& host, const Json& tool,
                           std::string_view id, const std::filesystem::path& package_folder,
                           const Json* previous_entry, const std::optional<std::string>& previous_root) {
  Json record = {{"at", unix_now()},
                 {"id", id},
                 {"selector", member(tool, "selector")},
                 {"previous", previous_entry ? *previous_entry : Json(nullptr)},
                 {"previousMarketplaceRoot", previous_root ? Json(*previous_root) : Json(nullptr)},
                 {"stagedRoot", os::path_to_text(package_folder)},
                 {"state", "prepared"}};
  const auto path = data_dir / "transactions" / os::path_from_text(std::string(id) + "-" + random_hex() + ".json");
  if (auto written = write_json_atomically(path, record); !written) return ToolResult::failure(written.error());

  auto installed = install_into_host(previous_entry, host, package_folder, tool);
  if (installed) {
    record["state"] = "installed";
    if (auto written = write_json_atomically(path, record); !written)
      return ToolResult::failure(written.error());
    return ToolResult::complete(INSTALLED_MESSAGE);
  }

  const std::string& error = installed.error();
  auto note = roll_back(host, tool, previous_entry, previous_root);
  if (!note) return ToolResult::failure(note.error());
  record["state"] = "failed";
  record["error"] = error;
  record["rollback"] = *note;
  if (auto written = write_json_atomically(path, record); !written) return ToolResult::failure(written.error());
  return ToolResult::failure(error + " " + *note);
}

}  // namespace corvane
