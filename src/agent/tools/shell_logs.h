// The log files of run_shell: where they live, how they are created, and how read_log finds and reads
// them.
//
// The directory is <project root>/.corvantis/logs, or <HOME>/.corvantis/logs without a project (the
// current directory when HOME is unset). The project's copy travels with the repository, so neither
// .corvantis nor logs may be a symbolic link there: each is opened without following links, created
// 0700 when missing, and a new log file is created owner-only and exclusively, so no link planted in
// the repository can make the backend write elsewhere. The home copy is the user's own and may be a
// link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvantis::agent {

// One open log file. Move-only; closes on destruction. Write errors are ignored (a log that cannot
// be written never fails a command). Not synchronised: its owner locks around it.
class ShellLogFile {
 public:
  ShellLogFile() = default;
  ShellLogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ShellLogFile(ShellLogFile&& other) noexcept;
  ShellLogFile& operator=(ShellLogFile&& other) noexcept;
  ShellLogFile(const ShellLogFile&) = delete;
  ShellLogFile& operator=(const ShellLogFile&) = delete;
  ~ShellLogFile() { close(); }

  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }
  // `line` and a line feed, written at once (the file is current after every line).
  void write_line(std::string_view line);
  void write(std::string_view text);
  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Refusal of a log directory that leads out of the project.
class LogDirRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ShellLogDir {
 public:
  explicit ShellLogDir(std::optional<std::string> project_root) : project_root_(std::move(project_root)) {}

  // A new, empty "<32 hex digits>.log" in the directory, which is created when missing. Throws
  // LogDirRefused ("log directory is not inside the project: <where it leads>") when .corvantis or
  // logs is a symbolic link in a project, std::system_error when the directory cannot be made.
  ShellLogFile create_file() const;

  // The directory's canonical path as read_log compares against it; nullopt when it is refused.
  std::optional<std::filesystem::path> canonical() const;

 private:
  std::filesystem::path base() const;
  std::optional<std::string> project_root_;
};

struct LogRead {
  std::optional<std::string> error;  // "path outside log directory: <path>" or "not found: <path>"
  std::uint64_t total_lines = 0;     // lines kept by the filter
  std::string tail;
  bool truncated = false;
};

// Reads the log at `path` (relative to the current directory when not absolute) if it lies inside
// `log_dir`, streaming it line by line and keeping only the last `tail` lines that contain `grep`.
LogRead read_log_file(const std::optional<std::filesystem::path>& log_dir, const std::string& path,
                      const std::optional<std::string>& grep, long long tail);

}  // namespace corvantis::agent
