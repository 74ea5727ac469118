/*
 * Creates the log files of shell commands in a two-level directory under the project root or home,
 * and reads them back for read_log. create_file opens the base and then each directory level with
 * openat relative to the descriptor already opened, so every step is checked against the directory
 * actually reached; in a project, a symbolic link at either level is refused with LogDirRefused.
 * canonical gives the path that read_log_file compares a requested path against. read_log_file
 * opens the target without following links and streams it through a LineSplitter into a
 * LineWindow, filtering by grep.
 */
#include "shell_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "corvantis/agent/tools/shell_tools.h"
#include "corvantis/core/files.h"
#include "corvantis/core/ids.h"
#include "corvantis/core/paths.h"
#include "corvantis/core/text.h"
#include "shell_text.h"

namespace corvantis::agent {

namespace fs = std::filesystem;

namespace {

// Both levels are opened and checked one at a time, in this order, by create_file and canonical.
constexpr const char* kLogDirParts[] = {".corvantis", "logs"};

// A descriptor closed at the end of its scope.
struct ScopedFd {
  int fd = -1;
  // Takes ownership even of a failed open's -1; the destructor then closes nothing.
  explicit ScopedFd(int value) : fd(value) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// The caller passes errno in, so it is captured before later calls can overwrite it.
std::system_error io_error(int error, const std::string& what, const fs::path& path) {
  return std::system_error(error, std::generic_category(), what + " " + path.string());
}

// False when the entry cannot be stat'ed at all, so only a real link counts.
bool is_symlink_at(int parent, const char* name) {
  struct stat st {};
  return ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens (creating it 0700 when missing) the directory `relative` below `base`, whose parent is open
// as `parent`; with `confined` a symbolic link there is refused instead of followed.
int open_log_dir_part(int parent, const fs::path& base, const fs::path& relative, bool confined) {
  const fs::path shown = base / relative;
  // Only the last component is made, because `parent` is already its containing directory.
  const std::string name = relative.filename().string();
  // EEXIST is tolerated, so an existing entry goes on to openat, which rejects anything that is
  // not a directory.
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) throw io_error(errno, "cannot create", shown);
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (confined ? O_NOFOLLOW : 0));
  if (fd >= 0) return fd;
  // Saved before is_symlink_at, whose fstatat may change errno.
  const int error = errno;
  // The refusal is only raised when a link caused the failure; any other failure reports the saved
  // error.
  if (confined && is_symlink_at(parent, name.c_str())) {
    // Resolves both levels from the base, so the message shows where the chain leads; it falls
    // back to `shown` when that cannot be resolved.
    const auto leads_to = core::resolve_path(base, fs::path(kLogDirParts[0]) / kLogDirParts[1]);
    throw LogDirRefused("log directory is not inside the project: " + leads_to.value_or(shown).string());
  }
  throw io_error(error, "cannot open", shown);
}

}  // namespace

// The moved-from object holds -1, so its destructor closes nothing.
ShellLogFile::ShellLogFile(ShellLogFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ShellLogFile& ShellLogFile::operator=(ShellLogFile&& other) noexcept {
  // Without this guard a self-move would close the descriptor it is about to keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void ShellLogFile::write(std::string_view text) {
  while (fd_ >= 0 && !text.empty()) {
    const ssize_t n = ::write(fd_, text.data(), text.size());
    // An interrupted write is retried.
    if (n < 0 && errno == EINTR) continue;
    // An error or a zero-byte write drops the rest of the text silently.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ShellLogFile::write_line(std::string_view line) {
  std::string record;
  record.reserve(line.size() + 1);
  record.append(line).push_back('\n');
  write(record);
}

void ShellLogFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

fs::path ShellLogDir::base() const {
  const fs::path base = project_root_ ? fs::path(*project_root_) : core::home_dir_from_home_only();
  std::error_code ec;
  // A base that is missing or cannot be resolved falls back to its absolute form instead of
  // throwing.
  fs::path canonical = fs::canonical(base, ec);
  return ec ? fs::absolute(base) : canonical;
}

ShellLogFile ShellLogDir::create_file() const {
  const fs::path base = this->base();
  const bool confined = project_root_.has_value();
  // The ScopedFds close the base and both levels on every exit, including throws from later steps.
  ScopedFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (base_fd.fd < 0) throw io_error(errno, "cannot open", base);
  ScopedFd top(open_log_dir_part(base_fd.fd, base, kLogDirParts[0], confined));
  ScopedFd logs(open_log_dir_part(top.fd, base, fs::path(kLogDirParts[0]) / kLogDirParts[1], confined));
  const std::string name = core::uuid4_hex() + ".log";
  // O_EXCL fails on an existing name instead of reusing it, and O_NOFOLLOW refuses a link at the
  // final name.
  const int fd = ::openat(logs.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Built only for messages and the result; the file is opened through `logs`.
  const fs::path path = base / kLogDirParts[0] / kLogDirParts[1] / name;
  if (fd < 0) throw io_error(errno, "cannot create", path);
  return ShellLogFile(fd, path.string());
}

std::optional<fs::path> ShellLogDir::canonical() const {
  const fs::path base = this->base();
  if (!project_root_) {
    std::error_code ec;
    // Without a project, links are followed, and missing parts do not fail weakly_canonical.
    fs::path dir = fs::weakly_canonical(base / kLogDirParts[0] / kLogDirParts[1], ec);
    return ec ? std::nullopt : std::optional<fs::path>(dir);
  }
  fs::path dir = base;
  for (const char* part : kLogDirParts) {
    dir /= part;
    std::error_code ec;
    // A missing level has a non-link status, so it passes; only a link makes the directory
    // refused.
    if (fs::is_symlink(fs::symlink_status(dir, ec))) return std::nullopt;
  }
  return dir;
}

LogRead read_log_file(const std::optional<fs::path>& log_dir, const std::string& path,
                      const std::optional<std::string>& grep, long long tail) {
  LogRead read;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  // A current directory that cannot be read leaves no target, which is refused below.
  const auto target = ec ? std::nullopt : core::resolve_path(cwd, path);
  if (!log_dir || !target || !core::is_within(*log_dir, *target)) {
    read.error = "path outside log directory: " + path;
    return read;
  }
  // Not blocking on a FIFO, and not following a link swapped in since the path was resolved.
  ScopedFd fd(::open(target->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  // ENOENT, ENOTDIR and ELOOP (a link at the last component) become "not found"; other errors
  // throw.
  if (fd.fd < 0 && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) throw io_error(errno, "cannot open", *target);
  // O_NONBLOCK keeps a FIFO from blocking the open; the S_ISREG check then rejects it.
  if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    read.error = "not found: " + path;
    return read;
  }

  LineWindow window = tail_window(tail);
  LineSplitter lines(kShellLineLimit, [&](std::string_view raw) {
    std::string line = core::utf8_replace(raw);
    if (!grep || line.find(*grep) != std::string::npos) window.push(std::move(line));
  });
  // Reads in chunks as large as the line limit.
  std::string buffer(kShellLineLimit, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw io_error(errno, "cannot read", *target);
    if (n == 0) break;
    lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  lines.finish();
  read.total_lines = window.total();
  read.tail = window.tail(tail);
  // A negative tail counts as 0; e.g. tail 50 with 120 matching lines gives total 120 and
  // truncated true.
  read.truncated = window.total() > static_cast<std::uint64_t>(std::max(tail, 0LL));
  return read;
}

}  // namespace corvantis::agent
