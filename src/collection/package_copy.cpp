#include "collection/package_copy.h"

#include "core/clock.h"
#include "platform/files.h"
#include "platform/os.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Compares what the existing folder holds with the verified bytes; writes nothing.
Result<void> check_existing_copy(const fs::path& package_dir, const VerifiedFiles& files) {
  for (const VerifiedFile& file : files) {
    auto bytes = os::read_file(package_dir / os::path_from_text(file.path));
    if (!bytes) return fail(bytes.error());
    if (*bytes != file.bytes) return fail(MODIFIED_PACKAGE_MESSAGE);
  }
  return {};
}

Result<void> build_copy(const fs::path& staging_dir, const fs::path& package_dir, const VerifiedFiles& files) {
  if (auto made = os::create_new_directory(staging_dir); !made) return made;
  for (const VerifiedFile& file : files) {
    const fs::path target = staging_dir / os::path_from_text(file.path);
    if (auto parent = os::create_directories(target.parent_path()); !parent) return parent;
    if (auto written = os::write_file(target, file.bytes, file.executable); !written) return written;
  }
  // A rival process that made the same folder meanwhile wins; a later run compares and reuses it.
  return os::rename_path(staging_dir, package_dir);
}

}  // namespace

Result<fs::path> ensure_package_copy(const fs::path& data_dir, const Json& tool, std::string_view id,
                                     const VerifiedFiles& files) {
  const fs::path packages = data_dir / "packages";
  if (auto made = os::create_directories(packages); !made) return fail(made.error());

  auto content_sha256 = required_string(tool, "contentSha256");
  if (!content_sha256) return fail(content_sha256.error());
  auto version = required_string(tool, "version");
  if (!version) return fail(version.error());

  // A digest shorter than 12 characters (never in a verified kit) is used whole.
  const std::string name = std::string(id) + "-" + *version + "-" + content_sha256->substr(0, 12);
  const fs::path package_dir = packages / os::path_from_text(name);

  if (os::exists(package_dir)) {
    if (auto same = check_existing_copy(package_dir, files); !same) return fail(same.error());
    return package_dir;
  }
  const fs::path staging_dir = packages / ("staging-" + random_hex());
  if (auto built = build_copy(staging_dir, package_dir, files); !built) return fail(built.error());
  return package_dir;
}

}  // namespace corvane
