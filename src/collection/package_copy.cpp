#include "collection/package_copy.h"

#include "collection/file_digests.h"
#include "core/clock.h"
#include "core/data_files.h"
#include "platform/file_reader.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/sha256.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Compares what the existing folder holds with the verified digests, one file at a time;
// writes nothing. A file that differs gives MODIFIED_PACKAGE_MESSAGE, one that cannot be read
// the system's error text.
Result<void> check_existing_copy(const fs::path& package_dir, const VerifiedFiles& files) {
  const DigestList listed = [&files](const std::function<Result<void>(const ListedDigest&)>& each) -> Result<void> {
    for (const VerifiedFile& file : files)
      if (auto checked = each(ListedDigest{file.path, file.sha256}); !checked) return checked;
    return {};
  };
  const auto mismatch = check_file_digests(package_dir, listed);
  if (!mismatch) return {};
  if (mismatch->fault == DigestFault::differs) return fail(MODIFIED_PACKAGE_MESSAGE);
  return fail(mismatch->error);
}

// The mark beside the package folder (the folder itself holds exactly the package's files).
fs::path completion_mark(const fs::path& package_dir) {
  fs::path mark = package_dir;
  mark += COMPLETE_COPY_SUFFIX;
  return mark;
}

bool copy_is_complete(const fs::path& package_dir) { return os::exists(completion_mark(package_dir)); }

// Notes that the copy in `package_dir` is whole. Written after its files reached the disk, so a
// copy without it may have been cut short (a power cut after the rename); a failure to write it
// only means the next run compares the copy again.
void mark_copy_complete(const fs::path& package_dir) { (void)os::write_file(completion_mark(package_dir), ""); }

// Copies one verified file: reads it, writes those bytes, and checks that they still have the
// verified digest before going on (a kit file changed since it was verified stops the copy).
// `bytes` is the buffer every file of the copy is read into.
Result<void> copy_verified_file(const VerifiedFile& file, const fs::path& target, std::string& bytes) {
  if (auto read = os::read_file_into(fs::path(file.source), bytes); !read) return read;
  if (sha256_hex(bytes) != file.sha256) return fail(checksum_failed_message(file.path));
  auto out = os::create_or_truncate_file(target, file.executable);
  if (!out) return fail(out.error());
  if (auto written = out->write_all(bytes); !written) return written;
  return out->close();
}

// Fills the new folder `staging_dir` with the files and flushes them to disk.
Result<void> fill_staging(const fs::path& staging_dir, const VerifiedFiles& files) {
  if (auto made = os::create_new_directory(staging_dir); !made) return made;
  std::string buffer;
  for (const VerifiedFile& file : files) {
    const fs::path target = staging_dir / os::path_from_text(file.path);
    if (auto parent = os::create_directories(target.parent_path()); !parent) return parent;
    if (auto copied = copy_verified_file(file, target, buffer); !copied) return copied;
  }
  // Every file reaches the disk before the folder takes its place, in one flush for them all.
  return os::flush_folder_tree(staging_dir);
}

Result<void> build_copy(const fs::path& staging_dir, const fs::path& package_dir, const VerifiedFiles& files) {
  if (auto filled = fill_staging(staging_dir, files); !filled) return filled;
  // A rival process that made the same folder meanwhile wins; a later run compares and reuses it.
  return os::rename_path(staging_dir, package_dir);
}

}  // namespace

std::string package_copy_name(std::string_view id, std::string_view version, std::string_view content_sha256) {
  std::string name(id);
  name += '-';
  name += version;
  name += '-';
  name += content_sha256.substr(0, 12);
  return name;
}

Result<fs::path> package_copy_folder(const fs::path& data_dir, const Json& tool, std::string_view id) {
  auto content_sha256 = required_string(tool, "contentSha256");
  if (!content_sha256) return fail(content_sha256.error());
  auto version = required_string(tool, "version");
  if (!version) return fail(version.error());
  // A digest shorter than 12 characters (never in a verified kit) is used whole.
  return packages_dir(data_dir) / os::path_from_text(package_copy_name(id, *version, *content_sha256));
}

CopyCondition inspect_package_copy(const fs::path& package_dir, const VerifiedFiles& files) {
  if (!os::exists(package_dir)) return CopyCondition::missing;
  return check_existing_copy(package_dir, files) ? CopyCondition::intact : CopyCondition::damaged;
}

Result<fs::path> rebuild_package_copy(const fs::path& data_dir, const Json& tool, std::string_view id,
                                      const VerifiedFiles& files) {
  auto package_dir = package_copy_folder(data_dir, tool, id);
  if (!package_dir) return package_dir;
  const fs::path packages = package_dir->parent_path();
  if (auto made = os::create_directories(packages); !made) return fail(made.error());
  // The new copy is whole before the old one moves: a host that registered this folder is
  // without it only between the two renames, and a failure before them changes nothing.
  const fs::path staging_dir = packages / staging_name(random_hex());
  if (auto filled = fill_staging(staging_dir, files); !filled) return fail(filled.error());
  // Without its mark the place reads as unfinished until the new copy is in it.
  (void)os::remove_file(completion_mark(*package_dir));
  const fs::path aside =
      packages / os::path_from_text(set_aside_name(os::name_text(*package_dir), random_hex()));
  bool set_aside = false;
  if (os::exists(*package_dir)) {
    auto moved = os::rename_path(*package_dir, aside);
    if (!moved && os::exists(*package_dir)) return fail(moved.error());
    set_aside = static_cast<bool>(moved);
  }
  if (auto placed = os::rename_path(staging_dir, *package_dir); !placed) {
    // Another setup process put the same package in place meanwhile: used when it is whole.
    if (os::exists(*package_dir) && check_existing_copy(*package_dir, files)) return *package_dir;
    // The old copy goes back where the host looks for it: damaged, but a host that registered it
    // can still read its catalog, where an empty place would stop the host from listing at all.
    if (set_aside && !os::exists(*package_dir)) (void)os::rename_path(aside, *package_dir);
    return fail(placed.error());
  }
  mark_copy_complete(*package_dir);
  return *package_dir;
}

Result<fs::path> ensure_package_copy(const fs::path& data_dir, const Json& tool, std::string_view id,
                                     const VerifiedFiles& files) {
  auto folder = package_copy_folder(data_dir, tool, id);
  if (!folder) return folder;
  const fs::path& package_dir = *folder;
  const fs::path packages = package_dir.parent_path();
  if (auto made = os::create_directories(packages); !made) return fail(made.error());
  const std::string name = os::name_text(package_dir);

  if (os::exists(package_dir)) {
    auto same = check_existing_copy(package_dir, files);
    if (same) {
      if (!copy_is_complete(package_dir)) mark_copy_complete(package_dir);
      return package_dir;
    }
    // A copy that was finished and then differs was changed by someone: preserved and refused.
    if (copy_is_complete(package_dir)) return fail(same.error());
    // One never marked finished was cut short: it would fail every run the same way, so it is
    // set aside, never deleted, and built again. Another setup process may have set it aside
    // first; then its place is free all the same.
    const fs::path cut_short = packages / os::path_from_text(set_aside_name(name, random_hex()));
    if (auto moved = os::rename_path(package_dir, cut_short); !moved && os::exists(package_dir))
      return fail(same.error());
  }
  const fs::path staging_dir = packages / staging_name(random_hex());
  if (auto built = build_copy(staging_dir, package_dir, files); !built) {
    // Packages are prepared outside the install lock, so another setup process may have
    // renamed the same package into place while this one copied it: its folder is used when it
    // holds exactly these files (this staging folder stays, as after any failure).
    if (os::exists(package_dir) && check_existing_copy(package_dir, files)) return package_dir;
    return fail(built.error());
  }
  mark_copy_complete(package_dir);
  return package_dir;
}

}  // namespace corvane
