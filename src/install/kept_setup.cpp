/*
 * Keeps a kit's own copy of setup and its installed-apps entry in step with the host's list.
 * settle_uninstall_path drives the work: it asks whether a tool from setup's own package copies is
 * still in the host, then either removes the entry or copies the files, writes the entry and
 * lastly retires the legacy one. The copy comes before the entry because the entry's commands run
 * the kept executable. What is known between runs lives in the kept manifests and the system's
 * uninstall entries, so the functions read it afresh on each call.
 */
#include "install/kept_setup.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "collection/manifest.h"
#include "collection/package_cleanup.h"
#include "core/clock.h"
#include "core/data_files.h"
#include "core/json_file.h"
#include "host/host_entry.h"
#include "host/plugin_commands.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/windows_rules.h"
#include "status/classification.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* KEEP_FAILURE = "Setup could not keep its copy for Installed apps: ";
constexpr const char* FORGET_FAILURE = "Setup could not remove its entry from Installed apps: ";

// One file of the kept copy: unchanged when it holds `bytes` already, else replaced whole.
Result<void> keep_file(const fs::path& target, const std::string& bytes, bool executable) {
  // A target that cannot be read counts as different and is written anew.
  if (auto present = os::read_file(target); present && *present == bytes) return {};
  // The temporary file sits beside its target, so putting it in place never crosses volumes. The
  // random part of the name keeps two setups running at once from writing into the same file.
  const fs::path temporary = target.parent_path() / os::path_from_text(kept_temporary_name(random_hex()));
  auto file = os::create_or_truncate_file(temporary, executable);
  if (!file) return fail(os::path_to_text(temporary) + ": " + file.error());
  // Each step runs only when the one before it succeeded, so the bytes are flushed and the file
  // closed before it replaces the target, and `written` ends up holding the first error.
  auto written = file->write_all(bytes);
  if (written) written = file->flush_to_disk();
  if (written) written = file->close();
  if (written) written = os::replace_file_durably(temporary, target);
  if (!written) {
    (void)os::remove_file(temporary);
    return fail(os::path_to_text(target) + ": " + written.error());
  }
  return {};
}

Result<void> copy_into(const fs::path& source, const fs::path& target, bool executable) {
  auto bytes = os::read_file(source);
  if (!bytes) return fail(os::path_to_text(source) + ": " + bytes.error());
  return keep_file(target, *bytes, executable);
}

// A value that is not a string gives empty text rather than an error.
std::string manifest_text(const Json& collection, const char* key) {
  const Json& value = member(collection, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

// The path as the system writes it: on Windows a data directory given with "/" in it (the
// fallback joins "Corvane/ToolsSetup") shows with "\" only.
fs::path preferred(fs::path path) { return path.make_preferred(); }
std::string native_text(const fs::path& path) { return os::path_to_text(preferred(path)); }

std::string install_date(std::int64_t unix_seconds) {
  using namespace std::chrono;
  // Rounding down, not towards zero, also puts times before 1970 on the right UTC day. 86399 gives
  // 19700101 and 86400 gives 19700102.
  const year_month_day day{floor<days>(sys_seconds{seconds(unix_seconds)})};
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                static_cast<unsigned>(day.day()));
  return text;
}

// The legacy copy directly in data_dir/setup, taken over by this kit: its files go when they can
// (a running legacy copy stays until a later run or a purge).
void retire_legacy_copy(const SetupContext& context) {
  const fs::path folder = kept_setup_dir(context.data_dir);
  // Only plain files go, because the folders beside them are the kits' own kept copies.
  for (const fs::path& entry : os::list_directory(folder))
    if (os::is_file(entry)) (void)os::remove_file(entry);
}

Result<void> forget_entries(const SetupContext& context, bool legacy) {
  if (auto removed = os::remove_uninstall_entry(kit_uninstall_entry_key(context.collection)); !removed)
    return fail(FORGET_FAILURE + removed.error());
  if (legacy)
    if (auto removed = os::remove_uninstall_entry(LEGACY_UNINSTALL_ENTRY_KEY); !removed)
      return fail(FORGET_FAILURE + removed.error());
  return {};
}

}  // namespace

Result<fs::path> keep_setup_copy(const SetupContext& context, const fs::path& executable) {
  const fs::path folder = kit_setup_folder(context.data_dir, context.collection);
  const fs::path kept = folder / executable.filename();
  if (auto made = os::create_directories(folder); !made) return fail(os::path_to_text(folder) + ": " + made.error());
  auto here = os::canonical_path(context.kit_dir);
  auto there = os::canonical_path(folder);
  // Run from the kept folder, source and target are the same files. Canonical paths are compared
  // because one folder can be spelled in several ways; if either cannot be resolved, copying goes
  // ahead and keep_file still skips files with equal bytes.
  if (here && there && *here == *there) return kept;
  // The executable goes first: kept_kit_version reads the manifest, so a failed program copy must
  // not leave the new version recorded beside the old program.
  if (auto copied = copy_into(executable, kept, true); !copied) return fail(copied.error());
  if (auto copied = copy_into(context.kit_dir / KEPT_MANIFEST_NAME, folder / KEPT_MANIFEST_NAME, false); !copied)
    return fail(copied.error());
  return kept;
}

os::UninstallEntry kept_setup_entry(const SetupContext& context, const fs::path& kept_executable,
                                    std::int64_t now_unix_seconds) {
  const std::uint64_t bytes = os::tree_size_bytes(kit_setup_folder(context.data_dir, context.collection)) +
                              os::tree_size_bytes(packages_dir(context.data_dir));
  const std::string uninstall = quote_command_line(native_text(kept_executable), {"--uninstall", "all"});
  os::UninstallEntry entry;
  entry.key = kit_uninstall_entry_key(context.collection);
  entry.display_name = manifest_text(context.collection, "name");
  entry.display_version = manifest_text(context.collection, "version");
  entry.publisher = UNINSTALL_PUBLISHER;
  entry.install_location = preferred(context.data_dir);
  entry.display_icon = preferred(kept_executable);
  entry.install_date = install_date(now_unix_seconds);
  // Rounds up to whole units of 1024 bytes and caps the result before narrowing it to 32 bits: 0
  // bytes give 0, 1 and 1024 give 1, 1025 gives 2.
  entry.estimated_size_kb = static_cast<std::uint32_t>(std::min<std::uint64_t>((bytes + 1023) / 1024, 0xffffffffu));
  entry.uninstall_string = uninstall;
  entry.quiet_uninstall_string = uninstall;
  return entry;
}

namespace {

// The kit tools of `collection` in `host_list` from setup's own copies; with or without the
// directory tool.
bool tools_in_host(const fs::path& data_dir, const Json& collection, const Json& host_list, bool directory_tool) {
  auto tools = collection_tools(collection);
  // A manifest whose tool list cannot be read counts as having no tool in the host.
  if (!tools) return false;
  return std::ranges::any_of(tools->get(), [&](const Json& tool) {
    const Json& id = member(tool, "id");
    if (!id.is_string() || (!directory_tool && id.get<std::string>() == DIRECTORY_TOOL_ID)) return false;
    const Json* entry = find_host_entry(host_list, tool);
    if (!entry) return false;
    const std::optional<std::string> root = marketplace_source_path(*entry);
    // Being listed in the host is not enough: the entry's marketplace root must be setup's own
    // package copy for this id, so the same tool installed from elsewhere does not count.
    return root && is_own_package_copy(data_dir, id.get<std::string>(), *root);
  });
}

}  // namespace

bool other_kit_uses_directory_tool(const SetupContext& context, const Json& host_list) {
  std::vector<fs::path> manifests;
  const fs::path own = kit_setup_folder(context.data_dir, context.collection);
  for (const fs::path& folder : os::list_directory(kept_setup_dir(context.data_dir)))
    if (folder.filename() != own.filename() && os::is_directory(folder)) manifests.push_back(folder / KEPT_MANIFEST_NAME);
  if (!legacy_setup_is_this_kits(context)) manifests.push_back(kept_setup_dir(context.data_dir) / KEPT_MANIFEST_NAME);
  // A kept manifest that cannot be read is no sign of another kit. The directory tool is left out
  // of the search because every kit carries it: otherwise two kits with nothing else left would
  // each keep it for the other.
  return std::ranges::any_of(manifests, [&](const fs::path& path) {
    auto other = read_json_file(path);
    return other && kit_name(*other) != kit_name(context.collection) &&
           tools_in_host(context.data_dir, *other, host_list, false);
  });
}

bool kit_installed_from_own_copies(const SetupContext& context, const Json& host_list) {
  if (tools_in_host(context.data_dir, context.collection, host_list, false)) return true;
  // The first search found no other tool, so a match here can only be the directory tool. The kept
  // manifests of other kits are read only when it is there.
  return tools_in_host(context.data_dir, context.collection, host_list, true) &&
         !other_kit_uses_directory_tool(context, host_list);
}

// Compares piece by piece as numbers, and the first difference decides: "1.10" is newer than "1.9"
// because 10 > 9, while "1.2" is not newer than "1.2.1" because its missing third piece counts as
// 0.
bool kept_version_is_newer(const std::string& kept, const std::string& ours) {
  const auto a = parse_version(kept);
  const auto b = parse_version(ours);
  if (!a || !b) return false;
  // Missing trailing pieces count as 0: "1.2" and "1.2.0" are the same version.
  const std::size_t size = std::max(a->size(), b->size());
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint64_t x = i < a->size() ? (*a)[i] : 0;
    const std::uint64_t y = i < b->size() ? (*b)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::optional<std::string> kept_kit_version(const SetupContext& context) {
  auto kept = read_json_file(kit_setup_folder(context.data_dir, context.collection) / KEPT_MANIFEST_NAME);
  if (!kept) return std::nullopt;
  const Json& version = member(*kept, "version");
  if (!version.is_string()) return std::nullopt;
  return version.get<std::string>();
}

bool legacy_setup_is_this_kits(const SetupContext& context) {
  const std::string name = kit_name(context.collection);
  // A legacy manifest that reads settles the question, even when it names another kit; the entry's
  // DisplayName is asked only when there is none to read.
  if (auto legacy = read_json_file(kept_setup_dir(context.data_dir) / KEPT_MANIFEST_NAME))
    return kit_name(*legacy) == name;
  const auto display_name = os::read_uninstall_value(LEGACY_UNINSTALL_ENTRY_KEY, "DisplayName");
  return display_name && *display_name == name;
}

ToolResult settle_uninstall_path(const SetupContext& context, const Json& host_list,
                                 const std::optional<fs::path>& executable) {
  // Asked before anything changes, since the steps below remove the very entry and files this
  // answer is drawn from.
  const bool legacy = legacy_setup_is_this_kits(context);
  if (!kit_installed_from_own_copies(context, host_list)) {
    if (auto forgotten = forget_entries(context, legacy); !forgotten) return ToolResult::failure(forgotten.error());
    // kit_installed_from_own_copies was false, so a tool found here can only be the directory
    // tool, in use by another kit.
    if (tools_in_host(context.data_dir, context.collection, host_list, true))
      return ToolResult::complete(REASON_FOREIGN_PRESERVED, DIRECTORY_TOOL_SHARED_MESSAGE);
    return ToolResult::complete(REASON_REMOVED, "");
  }
  const std::string ours = manifest_text(context.collection, "version");
  // Only a strictly newer kept version stops here. With an equal or unordered one the copy and
  // entry are refreshed, so running the same kit again restores a damaged copy.
  if (auto kept = kept_kit_version(context); kept && kept_version_is_newer(*kept, ours))
    return ToolResult::complete(REASON_NEWER_PRESERVED,
                                "A newer version of this kit (" + *kept +
                                    ") keeps its setup copy and its Installed-apps entry; both were left as they are.");
  if (!executable) return ToolResult::complete(REASON_INSTALLED, "");
  auto kept = keep_setup_copy(context, *executable);
  if (!kept) return ToolResult::failure(KEEP_FAILURE + kept.error());
  if (auto written = os::write_uninstall_entry(kept_setup_entry(context, *kept, unix_now())); !written)
    return ToolResult::failure(KEEP_FAILURE + written.error());
  // The legacy entry goes only once the new one is written, so a failure above still leaves the
  // user an entry to uninstall with. Its files follow last, after nothing points at them.
  if (legacy) {
    if (auto removed = os::remove_uninstall_entry(LEGACY_UNINSTALL_ENTRY_KEY); !removed)
      return ToolResult::failure(KEEP_FAILURE + removed.error());
    retire_legacy_copy(context);
  }
  return ToolResult::complete(REASON_INSTALLED, "");
}

std::optional<fs::path> running_program_in_kit(const SetupContext& context) {
  auto program = os::running_module_path();
  if (!program) return std::nullopt;
  auto folder = os::canonical_path(program->parent_path());
  auto kit = os::canonical_path(context.kit_dir);
  // A folder that cannot be resolved counts as outside the kit, so no executable is kept then.
  if (!folder || !kit || *folder != *kit) return std::nullopt;
  return *program;
}

Result<void> forget_kept_setup(const SetupContext& context) {
  return forget_entries(context, legacy_setup_is_this_kits(context));
}

}  // namespace corvane
