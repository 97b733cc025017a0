#include "platform/file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fault_injection.h"
#include "platform/os.h"

namespace corvane::os {

namespace {

// 0 when taken, else the errno of the attempt.
int lock_descriptor(int fd) {
#ifdef F_OFD_SETLK
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) return 0;
  // A file system without open-file-description locks: flock has the same ownership.
  if (errno != EINVAL) return errno;
#endif
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

// Whether the file open as `fd` is still the one at `path` (its holder may have removed it).
bool still_at_path(int fd, const std::filesystem::path& path) {
  struct stat open_file {}, at_path {};
  if (::fstat(fd, &open_file) != 0 || ::stat(path.c_str(), &at_path) != 0) return false;
  return open_file.st_nlink > 0 && open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

}  // namespace

Result<void> FileLock::remove_locked_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(system_error_text(errno));
  return {};
}

void FileLock::release() {
  if (handle_ == INVALID) return;
  // Closing the last descriptor of the open file description releases both kinds of lock.
  ::close(static_cast<int>(handle_));
  handle_ = INVALID;
}

Result<std::optional<FileLock>> try_lock_file(const std::filesystem::path& path) {
  if (auto injected = fault::injected_failure()) return *injected;
  int fd;
  do fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(system_error_text(errno));
  FileLock lock(fd);
  int error;
  do error = lock_descriptor(fd);
  while (error == EINTR);
  // A file its holder removed while this one waited: the lock on it guards nothing any more.
  if (error == 0) return still_at_path(fd, path) ? std::optional<FileLock>(std::move(lock)) : std::optional<FileLock>();
  if (error == EAGAIN || error == EACCES || error == EWOULDBLOCK) return std::optional<FileLock>();
  return fail(system_error_text(error));
}

}  // namespace corvane::os
