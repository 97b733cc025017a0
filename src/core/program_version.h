#pragma once
// The version of this program itself, set where the program is built (the project's version).
// It is not the kit's version (COLLECTION_VERSION, the manifest's "version"): one program release
// serves many kits, each at its own version.
#include <string_view>

namespace corvane {

extern const std::string_view PROGRAM_VERSION;

}  // namespace corvane
