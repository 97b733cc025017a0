#pragma once
// The package download of an online kit: the tool's ZIP archive fetched over HTTPS with the
// system's curl, checked against the manifest's archive digest, listed and unpacked with the
// system's tar, verified like an offline kit's package, and kept in a download cache that later
// runs reuse without downloading again.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "collection/payload.h"
#include "core/context.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane {

// The largest archive accepted, in bytes; curl refuses a larger one and so does the program.
inline constexpr std::size_t MAX_ARCHIVE_BYTES = 16777216;

inline constexpr unsigned CURL_TIMEOUT_SECONDS = 130;
inline constexpr unsigned TAR_LIST_TIMEOUT_SECONDS = 15;
inline constexpr unsigned TAR_EXTRACT_TIMEOUT_SECONDS = 30;

inline constexpr const char* DOWNLOADING_MESSAGE =
    "Downloading the selected version and checking its checksum…";
inline constexpr const char* MISSING_DOWNLOAD_TOOLS_MESSAGE =
    "This online setup needs the curl.exe and tar.exe utilities included with current Windows "
    "10/11. Use the full offline kit or update Windows.";
inline constexpr const char* PACKAGE_CHECKSUM_MESSAGE =
    "Downloaded package checksum failed; nothing was installed. Retry with a fresh original "
    "download.";

// Runs on the job thread, outside the install lock; `tool` is the manifest entry of `id`,
// whose "payload" the job has already accepted as a relative path.
//
// When data_dir/downloads/ID-(first 16 of "packageSha256") exists as a folder, its package is
// verified and returned: no download and no event. A cache that fails verification is renamed
// to downloads/damaged-ID-(first 16)-{random} (never deleted; when the rename fails and the cache
// is still there, the verification message ends the tool) and the package is downloaded afresh
// as if there had been none. Otherwise posts the "Downloading…" event,
// downloads "download" into a new staging folder in `downloads`, checks the archive's size and
// digest, refuses it when a listed entry is not a relative path, unpacks and verifies it, and
// renames the staging folder into the cache (a cache another process made meanwhile is used
// instead). The package is verified under the last segment of "payload", which is the folder
// the archive holds at its top level. Every failure gives one message and leaves the staging
// folder, once made, where it is.
Result<VerifiedFiles> download_package(SetupContext& context, const Json& tool, std::string_view id);

// curl's arguments: HTTPS only (redirections too), the connection, transfer and size limits,
// and the body written to `archive`.
std::vector<std::string> curl_arguments(const std::filesystem::path& archive,
                                        std::string_view address);

// Checks every entry name of tar's listing (one per line; "\r\n" ends a line as well; trailing
// "/" of a folder entry ignored) against the relative-path rule. Failure: "Invalid collection
// file path".
Result<void> check_archive_listing(std::string_view listing);

}  // namespace corvane
