#pragma once
// The one way a job's host phase runs: with the installation lock held by this process.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/context.h"

#include "install/tool_result.h"

namespace corvane {

// Takes the installation lock in `data_dir`, runs `phase`, and releases the lock before
// returning, whatever the phase gave. When the lock cannot be taken the phase does not run: a
// lock held by another setup gives another_setup with REASON_LOCK_HELD and LOCK_HELD_MESSAGE;
// any other failure (the data directory cannot be made) is a plain failure with its text.
// Both jobs' host phases come through here, so waiting for the lock belongs here too.
// Runs on the job's thread; only the phase's own work limits how long it takes.
ToolResult with_host_write_lock(const std::filesystem::path& data_dir, const std::function<ToolResult()>& phase);

// As above, but while a running setup holds the lock, waits for it up to the context's
// lock_wait_seconds (0: not at all): a "working" event for `id` with REASON_WAITING says "Waiting
// for another setup to finish…" once, and the lock is tried again every LOCK_RETRY_PAUSE until it
// is taken or the wait is over. A lock whose writer has provably ended is not waited for: nothing
// would release it. Only then does the tool fail with the lock message.
ToolResult with_host_write_lock(SetupContext& context, std::string_view id, const std::function<ToolResult()>& phase);

inline constexpr std::chrono::milliseconds LOCK_RETRY_PAUSE{250};
inline constexpr std::string_view WAITING_FOR_LOCK_MESSAGE = "Waiting for another setup to finish…";

}  // namespace corvane
