#pragma once
// The one way a job's host phase runs: with the installation lock held by this process.
#include <filesystem>
#include <functional>

#include "install/tool_result.h"

namespace corvane {

// Takes the installation lock in `data_dir`, runs `phase`, and releases the lock before
// returning, whatever the phase gave. When the lock cannot be taken the phase does not run: a
// lock held by another setup gives another_setup with REASON_LOCK_HELD and LOCK_HELD_MESSAGE;
// any other failure (the data directory cannot be made) is a plain failure with its text.
// Both jobs' host phases come through here, so waiting for the lock belongs here too.
// Runs on the job's thread; only the phase's own work limits how long it takes.
ToolResult with_host_write_lock(const std::filesystem::path& data_dir, const std::function<ToolResult()>& phase);

}  // namespace corvane
