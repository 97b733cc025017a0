/*
 * Gives the build's CORVANE_PROGRAM_VERSION macro a single definition to link against.
 */
#include "core/program_version.h"

namespace corvane {

const std::string_view PROGRAM_VERSION = CORVANE_PROGRAM_VERSION;

}  // namespace corvane
