#include "install/download.h"

#include "collection/relative_path.h"
#include "core/clock.h"
#include "core/data_files.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/sha256.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The entry with "payload" reduced to its last segment: the archive holds the package folder
// under that name at its top level.
Json archive_tool_entry(const Json& tool, const std::string& payload) {
  Json copy = tool;
  const auto slash = payload.rfind('/');
  copy["payload"] = slash == std::string::npos ? payload : payload.substr(slash + 1);
  return copy;
}

Result<fs::path> existing_tool(os::SystemTool tool) {
  auto path = os::system_tool_path(tool);
  if (!path) return fail(path.error());
  if (!os::is_file(*path)) return fail(MISSING_DOWNLOAD_TOOLS_MESSAGE);
  return *path;
}

// One run of a download tool: no input, the setup's own folder.
Result<std::string> run_tool(const fs::path& program, std::vector<std::string> arguments,
                             unsigned timeout_seconds) {
  RunRequest request;
  request.program = program;
  request.arguments = std::move(arguments);
  request.timeout_seconds = timeout_seconds;
  return run_process(request);
}

}  // namespace

std::vector<std::string> curl_arguments(const fs::path& archive, std::string_view address) {
  return {"--fail",
          "--location",
          "--silent",
          "--show-error",
          "--proto",
          "=https",
          "--proto-redir",
          "=https",
          "--connect-timeout",
          "15",
          "--max-time",
          "120",
          "--max-filesize",
          std::to_string(MAX_ARCHIVE_BYTES),
          "--output",
          os::path_to_text(archive),
          std::string(address)};
}

Result<void> check_archive_listing(std::string_view listing) {
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (line.ends_with('/')) line.remove_suffix(1);
    if (auto accepted = check_relative_path(line); !accepted) return fail(accepted.error());
  }
  return {};
}

Result<VerifiedFiles> download_package(SetupContext& context, const Json& tool, std::string_view id) {
  auto package_sha = required_string(tool, "packageSha256");
  if (!package_sha) return fail(package_sha.error());
  auto payload = required_string(tool, "payload");
  if (!payload) return fail(payload.error());

  const fs::path downloads = downloads_dir(context.data_dir);
  const std::string cache_name = download_cache_name(id, *package_sha);
  const fs::path cache = downloads / os::path_from_text(cache_name);
  const Json entry = archive_tool_entry(tool, *payload);

  // A finished download is used as it is. One that no longer verifies would fail every run the
  // same way: it is set aside, never deleted, and the package is fetched once more, so only a
  // second failure ends the tool.
  if (os::is_directory(cache)) {
    auto cached = verify_payload(cache, entry);
    if (cached) return cached;
    const fs::path damaged = downloads / os::path_from_text(set_aside_name(cache_name, random_hex()));
    // Another setup process may have set it aside first; then its place is free all the same.
    if (auto moved = os::rename_path(cache, damaged); !moved && os::is_directory(cache)) return cached;
  }

  auto curl = existing_tool(os::SystemTool::curl);
  if (!curl) return fail(curl.error());
  auto tar = existing_tool(os::SystemTool::tar);
  if (!tar) return fail(tar.error());

  const fs::path staging = downloads / staging_name(random_hex());
  if (auto made = os::create_directories(staging); !made) return fail(made.error());
  append_working_event(context, id, DOWNLOADING_MESSAGE);

  auto address = required_string(tool, "download");
  if (!address) return fail(address.error());

  const fs::path archive = staging / "package.zip";
  if (auto fetched = run_tool(*curl, curl_arguments(archive, *address), CURL_TIMEOUT_SECONDS);
      !fetched) {
    return fail(fetched.error());
  }

  auto bytes = os::read_file(archive);
  if (!bytes) return fail(bytes.error());
  // Nothing of an archive is looked at before it proves to be the one the manifest names.
  if (bytes->size() > MAX_ARCHIVE_BYTES || sha256_hex(*bytes) != *package_sha) {
    return fail(PACKAGE_CHECKSUM_MESSAGE);
  }
  bytes->clear();
  bytes->shrink_to_fit();

  auto listing = run_tool(*tar, {"-tf", os::path_to_text(archive)}, TAR_LIST_TIMEOUT_SECONDS);
  if (!listing) return fail(listing.error());
  if (auto safe = check_archive_listing(*listing); !safe) return fail(safe.error());

  if (auto unpacked = run_tool(*tar, {"-xf", os::path_to_text(archive), "-C", os::path_to_text(staging)},
                               TAR_EXTRACT_TIMEOUT_SECONDS);
      !unpacked) {
    return fail(unpacked.error());
  }

  if (auto verified = verify_payload(staging, entry); !verified) return fail(verified.error());

  // The rename never replaces: when it fails because another setup process finished the same
  // download first, that process's cache is the one used.
  if (auto renamed = os::rename_path(staging, cache); !renamed && !os::is_directory(cache)) {
    return fail(renamed.error());
  }
  return verify_payload(cache, entry);
}

}  // namespace corvane
