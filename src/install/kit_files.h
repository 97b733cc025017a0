#pragma once
// A tool's package files from the kit, checked against the manifest before anything uses them.
#include <string_view>

#include "collection/payload.h"
#include "core/context.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane {

// The package's checked files: from the kit folder when the tool's payload folder is there (an
// offline kit), else downloaded and checked (an online kit). Runs on the job's thread.
Result<VerifiedFiles> obtain_verified_files(SetupContext& context, const Json& tool, std::string_view id);

}  // namespace corvane
