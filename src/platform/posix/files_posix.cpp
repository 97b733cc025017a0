// POSIX file services: lstat for own attributes, realpath, O_EXCL creation, fsync'd renames and
// kill(pid, 0) for liveness.
#include "platform/files.h"

#include <fcntl.h>
#include <signal.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

#include "platform/fault_injection.h"
#include "platform/os.h"
#include "platform/tree_removal.h"

namespace corvane::os {
namespace {

std::unexpected<std::string> last_failure() { return fail(system_error_text(errno)); }

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

// Flushes the folder that holds `path`, so a rename in it survives a crash.
Result<void> flush_folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_failure();
  int result = ::fsync(fd);
  int code = errno;
  ::close(fd);
  if (result != 0) return fail(system_error_text(code));
  return {};
}

}  // namespace

Result<FileAttributes> own_attributes(const fs::path& path) {
  if (auto injected = fault::injected_failure()) return *injected;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_failure();
  FileAttributes attributes;
  if (S_ISLNK(st.st_mode)) attributes.kind = FileKind::link;
  else if (S_ISDIR(st.st_mode)) attributes.kind = FileKind::directory;
  attributes.executable = (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  return attributes;
}

Result<fs::path> canonical_path(const fs::path& path) {
  if (auto injected = fault::injected_failure()) return *injected;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return last_failure();
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

Result<void> create_new_directory(const fs::path& path) {
  if (auto injected = fault::injected_failure()) return *injected;
  if (::mkdir(path.c_str(), 0777) != 0) return last_failure();
  return {};
}

Result<void> WritableFile::write_all(std::string_view bytes) {
  if (auto injected = fault::injected_failure()) return *injected;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_of(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_failure();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> WritableFile::flush_to_disk() {
  if (auto injected = fault::injected_failure()) return *injected;
  if (::fsync(fd_of(handle_)) != 0) return last_failure();
  return {};
}

Result<void> WritableFile::close() {
  if (handle_ == INVALID) return {};
  const int fd = fd_of(handle_);
  handle_ = INVALID;
  // POSIX leaves the descriptor closed even when close reports EINTR; never close it twice.
  if (::close(fd) != 0 && errno != EINTR) return last_failure();
  // The descriptor is gone either way; an injected failure stands for a close that reported one.
  if (auto injected = fault::injected_failure()) return *injected;
  return {};
}

Result<WritableFile> create_new_file(const fs::path& path) {
  if (auto injected = fault::injected_failure()) return *injected;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return last_failure();
  return WritableFile(fd);
}

Result<WritableFile> create_or_truncate_file(const fs::path& path, bool executable) {
  if (auto injected = fault::injected_failure()) return *injected;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, executable ? 0777 : 0666);
  if (fd < 0) return last_failure();
  return WritableFile(fd);
}

Result<void> replace_file_durably(const fs::path& from, const fs::path& to) {
  if (auto injected = fault::injected_failure()) return *injected;
  if (::rename(from.c_str(), to.c_str()) != 0) return last_failure();
  return flush_folder_of(to);
}

Result<void> flush_folder_tree(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_failure();
  // One call writes back every file of that file system, however many were written.
  int result = ::syncfs(fd);
  int code = errno;
  ::close(fd);
  if (result != 0) return fail(system_error_text(code));
  return {};
}

Result<void> rename_path(const fs::path& from, const fs::path& to) {
  if (auto injected = fault::injected_failure()) return *injected;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_failure();
  // A file system without RENAME_NOREPLACE: test first; a rival that appears in between can
  // still be replaced only when it is an empty folder.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return fail(system_error_text(EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return last_failure();
  return {};
}

Result<void> place_new_file(const fs::path& from, const fs::path& to) {
  if (auto injected = fault::injected_failure()) return *injected;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return last_failure();
    // No RENAME_NOREPLACE here: a hard link is made only where no name exists yet.
    if (::link(from.c_str(), to.c_str()) != 0) return last_failure();
    (void)::unlink(from.c_str());  // the file is in place; a second name left over harms nothing
  }
  return flush_folder_of(to);
}

Result<void> remove_file(const fs::path& path) {
  if (auto injected = fault::injected_failure()) return *injected;
  if (::unlink(path.c_str()) != 0) return last_failure();
  return {};
}

std::expected<bool, ProcessQueryFailure> process_running(std::uint32_t pid) {
  // kill() with 0 signals our own process group and with -1 every process we may signal; an id
  // that does not fit pid_t would turn negative. None of them names one process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  if (errno == EPERM) return true;  // it exists, it is just not ours to signal
  if (errno == ESRCH) return false;
  return std::unexpected(ProcessQueryFailure{false, errno});
}

namespace {

// Field 22 of /proc/PID/stat: the process's start time in clock ticks since boot.
std::optional<unsigned long long> start_ticks(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold blanks and parentheses; the fields after its closing
  // parenthesis begin with field 3, so the start time (field 22) is the 20th of them.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 0; i < 20; ++i)
    if (!(fields >> field)) return std::nullopt;
  unsigned long long ticks = 0;
  if (std::sscanf(field.c_str(), "%llu", &ticks) != 1) return std::nullopt;
  return ticks;
}

}  // namespace

std::optional<std::int64_t> process_start_time(std::uint32_t pid) {
  const auto ticks = start_ticks(pid);
  if (!ticks) return std::nullopt;
  std::ifstream boot_file("/proc/stat");
  std::string line;
  long long boot = -1;
  while (std::getline(boot_file, line))
    if (std::sscanf(line.c_str(), "btime %lld", &boot) == 1) break;
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || ticks_per_second <= 0) return std::nullopt;
  return boot + static_cast<std::int64_t>(*ticks / static_cast<unsigned long long>(ticks_per_second));
}

std::optional<std::string> process_creation_mark(std::uint32_t pid) {
  const auto ticks = start_ticks(pid);
  if (!ticks) return std::nullopt;
  std::ifstream boot_file("/proc/sys/kernel/random/boot_id");
  std::string boot_id;
  if (!std::getline(boot_file, boot_id) || boot_id.empty()) return std::nullopt;
  return boot_id + "/" + std::to_string(*ticks);
}

}  // namespace corvane::os

// ---- the steps of remove_tree ------------------------------------------------------------------

namespace corvane::os::tree {

Result<std::vector<Entry>> list_entries(const fs::path& folder) {
  // O_NOFOLLOW: a folder swapped for a link after it was listed is not entered.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(system_error_text(errno));
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int code = errno;
    ::close(fd);
    return fail(system_error_text(code));
  }
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (!item) {
      const int code = errno;
      ::closedir(dir);
      if (code != 0) return fail(system_error_text(code));
      return entries;
    }
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int code = errno;
      ::closedir(dir);
      return fail(system_error_text(code));
    }
    Entry entry;
    entry.path = folder / item->d_name;
    if (S_ISLNK(st.st_mode)) entry.kind = Entry::Kind::link;
    else if (S_ISDIR(st.st_mode)) entry.kind = Entry::Kind::folder;
    else entry.bytes = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    entries.push_back(std::move(entry));
  }
}

Result<void> remove_entry(const Entry& entry) {
  if (::unlink(entry.path.c_str()) != 0) return fail(system_error_text(errno));
  return {};
}

Result<void> remove_empty_folder(const fs::path& folder) {
  if (::rmdir(folder.c_str()) != 0) return fail(system_error_text(errno));
  return {};
}

}  // namespace corvane::os::tree
