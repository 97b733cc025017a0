#pragma once
// Whether another setup process is at work on the same data directory, as a page or a status
// report asks it before anything waits on that setup.
#include <filesystem>

namespace corvane {

// True when the install lock in `data_dir` is held by a setup process other than this one
// that still runs (the same judgement of the lock record's writer that recovery makes). A lock
// left by a setup that has ended, a damaged or ownerless record, a record this process wrote, a
// writer whose state cannot be read, and no lock at all are all false: none of them is another
// setup at work. Reads only; safe from several threads.
bool another_setup_running(const std::filesystem::path& data_dir);

}  // namespace corvane
