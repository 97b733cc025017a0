#pragma once
// The one check of the tools a front asks a job to work on, for the page and the command line.
#include <string>
#include <vector>

#include "collection/manifest.h"
#include "install/job.h"
#include "util/result.h"

namespace corvane {

// The ids a job of `kind` is asked for: with `all`, every kit tool in manifest order (`ids` is
// then ignored); else `ids` as given, order and duplicates kept. Refused, with one message that
// names what is wrong: more than COLLECTION_TOOL_COUNT ids ("Too many tool ids: at most N"), none
// where the kind needs one ("Choose at least one tool"), an id the kit does not have ("Unknown
// tool id: ID"), and the directory tool named where the kind takes it only with the whole kit
// (the kind's directory_tool_refusal). Pure; safe from several threads.
Result<std::vector<std::string>> check_selection(const JobKind& kind, const Collection& collection,
                                                 const std::vector<std::string>& ids, bool all);

}  // namespace corvane
