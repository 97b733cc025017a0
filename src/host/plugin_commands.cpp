#include "host/plugin_commands.h"

#include "platform/os.h"
#include "platform/process.h"
#include "status/classification.h"

namespace corvane {

Result<Json> run_host_command(const std::filesystem::path& host_program,
                              const std::vector<std::string>& arguments) {
  RunRequest request;
  request.program = host_program;
  request.arguments.reserve(arguments.size() + 2);
  request.arguments.push_back("plugin");
  request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
  request.arguments.push_back("--json");
  request.timeout_seconds = HOST_COMMAND_TIMEOUT_SECONDS;

  auto output = run_process(request);
  if (!output) return fail(output.error());
  auto reply = parse_json(*output);
  if (!reply) return fail("Unsupported Codex plugin response: " + reply.error());
  return reply;
}

Result<Json> list_host_plugins(const SetupContext& context) {
  if (!context.host_program) return fail(HOST_NOT_FOUND_MESSAGE);
  return run_host_command(*context.host_program, {"list"});
}

std::optional<std::string> marketplace_source_path(const Json& entry) {
  const Json& source = member(member(entry, "marketplaceSource"), "source");
  if (!source.is_string()) return std::nullopt;
  return source.get<std::string>();
}

Result<void> install_into_host(const Json* previous_entry, const std::filesystem::path& host_program,
                               const std::filesystem::path& package_folder, const Json& tool,
                               const SetupContext& context) {
  if (previous_entry) {
    // The host refuses a second marketplace of the same name, so the old one goes first.
    auto name = required_string(*previous_entry, "marketplaceName");
    if (!name) return fail(name.error());
    if (auto removed = run_host_command(host_program, {"marketplace", "remove", *name}); !removed)
      return fail(removed.error());
  }

  auto folder = os::path_to_strict_text(package_folder);
  if (!folder) return fail("Unsupported path");
  if (auto added = run_host_command(host_program, {"marketplace", "add", *folder}); !added)
    return fail(added.error());

  auto selector = required_string(tool, "selector");
  if (!selector) return fail(selector.error());
  auto install = run_host_command(host_program, {"add", *selector});
  if (!install) return fail(install.error());
  const Json& expected_version = member(tool, "version");
  if (!json_equal(member(*install, "version"), expected_version))
    return fail("Host installed an unexpected version");

  auto list = list_host_plugins(context);
  if (!list) return fail(list.error());
  const Json* entry = find_host_entry(*list, tool);
  if (!entry) return fail("Host did not report the installed plugin");
  if (!json_equal(member(*entry, "version"), expected_version) ||
      !json_equal(member(*entry, "enabled"), Json(true)))
    return fail("Host did not confirm the expected enabled installation");
  return {};
}

Result<Json> add_host_plugin(const Result<Json>& preceding, const std::filesystem::path& host_program,
                             const Json& tool) {
  if (!preceding) return fail(preceding.error());
  auto selector = required_string(tool, "selector");
  if (!selector) return fail(selector.error());
  return run_host_command(host_program, {"add", *selector});
}

}  // namespace corvane
