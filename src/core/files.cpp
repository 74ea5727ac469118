#include "corvantis/core/files.h"

#include <fcntl.h>
#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "corvantis/core/ids.h"
#include "corvantis/core/unique_fd.h"

namespace corvantis::core {
namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " '" + path.string() + "'");
}

void write_all(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// mkdir -p with an explicit mode for the directories it creates.
void create_parents(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail(ENOTDIR, "cannot create directory", dir);
    return;
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) create_parents(dir.parent_path(), mode);
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) fail(errno, "cannot create directory", dir);
}

void sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd && ::fsync(fd.get()) != 0 && errno != EINVAL) fail(errno, "cannot sync directory", dir);
}

// Opens the directory that holds `path`'s last component in one system call that refuses a link
// anywhere on the way (the kernel's own walk). False when the kernel lacks the call: the caller walks
// the components itself. Throws for any other failure, as the walk would.
bool open_parent_without_links(const std::filesystem::path& path, UniqueFd& dir, std::filesystem::path& name) {
#if defined(__linux__) && defined(SYS_openat2)
  std::filesystem::path parent;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (!name.empty()) parent /= name;
    name = part;
  }
  if (name.empty()) {
    dir = UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) fail(errno, "cannot open", "/");
    return true;
  }
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const std::string parent_text = "/" + parent.string();
  long fd = ::syscall(SYS_openat2, AT_FDCWD, parent_text.c_str(), &how, sizeof how);
  if (fd < 0) {
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG || errno == EINVAL) {
      name.clear();
      return false;
    }
    fail(errno, "cannot open", path);
  }
  dir = UniqueFd(static_cast<int>(fd));
  return true;
#else
  (void)path;
  (void)dir;
  (void)name;
  return false;
#endif
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fail(errno, "cannot open", path);
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "cannot read", path);
    }
    if (n == 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) {
  try {
    return read_file(path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

void atomic_write(const std::filesystem::path& path, std::string_view data, const AtomicWriteOptions& options) {
  std::filesystem::path dir = path.parent_path();
  if (options.create_parents) create_parents(dir, (options.mode & 077) == 0 ? 0700 : 0755);
  if (dir.empty()) dir = ".";

  const std::filesystem::path temp = dir / ("." + path.filename().string() + ".tmp-" + to_hex(random_bytes(6)));
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) fail(errno, "cannot create", temp);
  try {
    write_all(fd.get(), data, temp);
    // fchmod sets the mode exactly, whatever the umask.
    if (::fchmod(fd.get(), static_cast<mode_t>(options.mode)) != 0) fail(errno, "cannot set the mode of", temp);
    if (options.sync && ::fsync(fd.get()) != 0) fail(errno, "cannot sync", temp);
    if (::close(fd.release()) != 0) fail(errno, "cannot close", temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) fail(errno, "cannot replace", path);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (options.sync) sync_directory(dir);
}

UniqueFd open_regular_file(const std::filesystem::path& path) {
  if (!path.is_absolute()) fail(EINVAL, "not an absolute path", path);
  UniqueFd dir;
  std::filesystem::path name;
  if (!open_parent_without_links(path, dir, name)) {
    dir = UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) fail(errno, "cannot open", "/");
    name.clear();
    for (const auto& part : path.relative_path()) {
      if (part.empty() || part == ".") continue;
      if (!name.empty()) {
        // O_NOFOLLOW refuses a link in place of a directory: ELOOP, or ENOTDIR on some systems.
        UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) fail(errno, "cannot open", path);
        dir = std::move(next);
      }
      name = part;
    }
  }
  struct stat st {};
  if (name.empty()) return {};  // "/" itself
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, "cannot open", path);
  if (S_ISLNK(st.st_mode)) fail(ELOOP, "cannot open", path);
  if (!S_ISREG(st.st_mode)) return {};
  // Non-blocking, in case a FIFO took the file's place after the check above; fstat then tells.
  UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) fail(errno, "cannot open", path);
  if (::fstat(fd.get(), &st) != 0) fail(errno, "cannot read", path);
  if (!S_ISREG(st.st_mode)) return {};
  // Back to blocking reads: a regular file never blocks, and callers may hand it to code that
  // expects a plain descriptor.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

FilePrefix read_file_prefix(const std::filesystem::path& path, std::size_t limit) {
  FilePrefix prefix;
  UniqueFd fd = open_regular_file(path);
  if (!fd) return prefix;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail(errno, "cannot read", path);
  prefix.regular = true;
  prefix.size = static_cast<std::uintmax_t>(st.st_size);
  prefix.data.resize(std::min<std::uintmax_t>(limit, prefix.size));
  std::size_t got = 0;
  while (got < prefix.data.size()) {
    ssize_t n = ::read(fd.get(), prefix.data.data() + got, prefix.data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "cannot read", path);
    if (n == 0) break;  // the file shrank while we read it
    got += static_cast<std::size_t>(n);
  }
  prefix.data.resize(got);
  return prefix;
}

}  // namespace corvantis::core
