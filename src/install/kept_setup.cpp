#include "install/kept_setup.h"

#include <algorithm>

#include "collection/manifest.h"
#include "core/clock.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/windows_rules.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* KEPT_MANIFEST_NAME = "collection.json";

// One file of the kept copy: unchanged when it holds `bytes` already, else replaced whole.
Result<void> keep_file(const fs::path& target, const std::string& bytes, bool executable) {
  if (auto present = os::read_file(target); present && *present == bytes) return {};
  const fs::path temporary = target.parent_path() / os::path_from_text("kept-" + random_hex() + ".tmp");
  auto file = os::create_or_truncate_file(temporary, executable);
  if (!file) return fail(os::path_to_text(temporary) + ": " + file.error());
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

std::string manifest_text(const Json& collection, const char* key) {
  const Json& value = member(collection, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

Result<fs::path> keep_setup_copy(const SetupContext& context, const fs::path& executable) {
  const fs::path folder = context.data_dir / KEPT_SETUP_FOLDER;
  const fs::path kept = folder / executable.filename();
  if (auto made = os::create_directories(folder); !made) return fail(os::path_to_text(folder) + ": " + made.error());
  auto here = os::canonical_path(context.kit_dir);
  auto there = os::canonical_path(folder);
  if (here && there && *here == *there) return kept;
  if (auto copied = copy_into(executable, kept, true); !copied) return fail(copied.error());
  if (auto copied = copy_into(context.kit_dir / KEPT_MANIFEST_NAME, folder / KEPT_MANIFEST_NAME, false); !copied)
    return fail(copied.error());
  return kept;
}

os::UninstallEntry kept_setup_entry(const SetupContext& context, const fs::path& kept_executable) {
  const std::uint64_t bytes =
      os::tree_size_bytes(context.data_dir / KEPT_SETUP_FOLDER) + os::tree_size_bytes(context.data_dir / "packages");
  const std::string uninstall = quote_command_line(os::path_to_text(kept_executable), {"--uninstall", "all"});
  os::UninstallEntry entry;
  entry.key = UNINSTALL_ENTRY_KEY;
  entry.display_name = manifest_text(context.collection, "name");
  entry.display_version = manifest_text(context.collection, "version");
  entry.publisher = UNINSTALL_PUBLISHER;
  entry.install_location = context.data_dir;
  entry.display_icon = kept_executable;
  entry.estimated_size_kb = static_cast<std::uint32_t>(std::min<std::uint64_t>((bytes + 1023) / 1024, 0xffffffffu));
  entry.uninstall_string = uninstall;
  entry.quiet_uninstall_string = uninstall;
  return entry;
}

Result<void> register_kept_setup(const SetupContext& context) {
  constexpr const char* prefix = "Setup could not keep its copy for Installed apps: ";
  auto executable = os::running_module_path();
  if (!executable) return fail(prefix + executable.error());
  auto kept = keep_setup_copy(context, *executable);
  if (!kept) return fail(prefix + kept.error());
  if (auto written = os::write_uninstall_entry(kept_setup_entry(context, *kept)); !written)
    return fail(prefix + written.error());
  return {};
}

Result<void> forget_kept_setup() {
  if (auto removed = os::remove_uninstall_entry(UNINSTALL_ENTRY_KEY); !removed)
    return fail("Setup could not remove its entry from Installed apps: " + removed.error());
  return {};
}

}  // namespace corvane
