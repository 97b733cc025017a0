/*
 * Looks job kinds up in one fixed table of pointers; both finders scan it in order, compare the
 * exact text and give null when nothing matches, so a result needs a null check before use.
 */
#include "install/job_kinds.h"

#include <array>

#include "install/install_job.h"
#include "install/remove_job.h"
#include "install/repair_job.h"

namespace corvane {
namespace {

const std::array<const JobKind*, 3> kJobKinds{&INSTALL_JOB, &REMOVE_JOB, &REPAIR_JOB};

}  // namespace

std::span<const JobKind* const> job_kinds() { return kJobKinds; }

const JobKind* find_job_kind(std::string_view name) {
  for (const JobKind* kind : kJobKinds)
    if (kind->name == name) return kind;
  return nullptr;
}

const JobKind* find_job_kind_by_flag(std::string_view flag) {
  for (const JobKind* kind : kJobKinds)
    if (kind->flag == flag) return kind;
  return nullptr;
}

}  // namespace corvane
