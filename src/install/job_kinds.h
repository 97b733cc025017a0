#pragma once
// Every job kind this program runs, for the fronts that dispatch on them (the page's routes, the
// command line's switches). A new kind is added here once.
#include <span>
#include <string_view>

#include "install/job.h"

namespace corvane {

// Install, remove and repair, in the order the usage text lists them. Safe from several threads.
std::span<const JobKind* const> job_kinds();

// The kind whose name (the page's route) is `name`; none for any other text.
const JobKind* find_job_kind(std::string_view name);

// The kind whose command-line switch is `flag`; none for any other text.
const JobKind* find_job_kind_by_flag(std::string_view flag);

}  // namespace corvane
