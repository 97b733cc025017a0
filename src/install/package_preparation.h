#pragma once
// Getting a tool's package copy ready: its checked bytes (from the kit folder or downloaded)
// copied into the data directory, and the check, under the install lock, that the copy a
// host phase is about to register is still there and finished.
#include <filesystem>
#include <string_view>

#include "core/context.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane {

// Verifies the tool's package (from the kit folder for a full offline kit, else downloaded) and
// makes sure its copy in the data directory holds exactly those files (ensure_package_copy). The
// package's bytes are not held after it returns. Gives the copy's folder. Runs on the job's
// thread; another setup process may prepare the same copy at the same time.
Result<std::filesystem::path> prepare_package_copy(SetupContext& context, const Json& tool, std::string_view id);

// Whether `package_folder` is there and marked finished (its COMPLETE_COPY_SUFFIX mark beside it).
bool package_copy_ready(const std::filesystem::path& package_folder);

// With the install lock held, just before the copy is registered: `package_folder` when it
// is ready, else the copy prepared again (another setup's cleanup may have deleted it after this
// job prepared it, or it was cut short). Gives the folder to register.
Result<std::filesystem::path> ready_package_copy(SetupContext& context, const Json& tool, std::string_view id,
                                                 const std::filesystem::path& package_folder);

}  // namespace corvane
