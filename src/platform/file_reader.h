#pragma once
// Reading many files one after another into one buffer, so that a package of thousands of files
// is read with a single allocation as large as its largest file. Implemented beside read_file in
// platform/posix/os_posix.cpp and platform/windows/os_windows.cpp.
#include <filesystem>
#include <string>

#include "util/result.h"

namespace corvane::os {

// Replaces the contents of `bytes` with the whole file at `path`, keeping (and only ever growing)
// its storage. Failure: the system error text, and `bytes` holds no meaningful content. Safe from
// several threads as long as each uses its own buffer.
Result<void> read_file_into(const std::filesystem::path& path, std::string& bytes);

}  // namespace corvane::os
