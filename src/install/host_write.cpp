#include "install/host_write.h"

#include "status/install_lock.h"

namespace corvane {

ToolResult with_host_write_lock(const std::filesystem::path& data_dir, const std::function<ToolResult()>& phase) {
  if (auto locked = take_install_lock(data_dir); !locked) {
    if (locked.error() == LOCK_HELD_MESSAGE) return ToolResult::another_setup(REASON_LOCK_HELD, locked.error());
    return ToolResult::failure(locked.error());
  }
  struct LockRelease {
    const std::filesystem::path& data_dir;
    ~LockRelease() { release_install_lock(data_dir); }
  } release{data_dir};
  return phase();
}

}  // namespace corvane
