#pragma once
// Mending a host whose plugin list fails because a marketplace registered at one of setup's own
// package copies has lost its folder (deleted by hand, or by an earlier setup that did not know
// the host still used it). The host then fails every list, for every plugin, until the
// registration points at a catalog again or is gone.
#include <filesystem>
#include <string_view>

#include "core/context.h"
#include "host/plugin_commands.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane {

// Whether a failing list's message names at least one unloadable marketplace registered at a
// folder directly inside `data_dir`/packages: a failure list_mending_host can mend. Acts on
// nothing; only the named folders' parents are resolved.
bool host_list_mendable(const std::filesystem::path& data_dir, std::string_view list_error);

// The host's list ("plugin list --json"). Call it with the install lock held. When the list
// fails and its message names marketplaces registered at setup's own copies (and only those are
// touched; a folder anywhere else is never acted on), each is mended first:
//  - the copy is one this kit builds for one of its tools: the copy is prepared again from the
//    kit (prepare_package_copy) and the registration keeps working as it was;
//  - otherwise (an earlier version, or a tool this kit no longer has): the registration is
//    removed ("plugin marketplace remove NAME"), which the host allows while its lists fail.
// Each mend appends a "working" event with REASON_HOST_MENDED that says what was done: for the
// tool whose copy was rebuilt, else for `id`. mended_in_this_job tells a later step of the job.
// Then the list runs again and its answer is given; a mend that fails gives its message.
// A list that fails for any other reason gives its message unchanged, with nothing run after it.
Result<Json> list_mending_host(SetupContext& context, const HostCli& host, std::string_view id);

// Whether the current job's record holds a REASON_HOST_MENDED event for tool `id` (its copy was
// rebuilt at the job's first list). Safe from several threads.
bool mended_in_this_job(const SetupContext& context, std::string_view id);

}  // namespace corvane
