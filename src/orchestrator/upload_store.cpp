/*
 * Stores an uploaded attachment in the project's uploads directory under a name that never
 * replaces an existing file. write_attachment first checks the size and the project directory. It
 * builds the name from a UTC microsecond timestamp, "__" and sanitize_filename's result. It then
 * writes the bytes to a hidden temp file with a random name and fsyncs it. Finally claim_name
 * gives the file its final name, adding ".1", ".2" and so on while names are taken. Every file
 * operation after the directory is opened goes through that directory's descriptor.
 */
#include "corvantis/orchestrator/upload_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "corvantis/core/files.h"
#include "corvantis/core/ids.h"
#include "corvantis/core/text.h"
#include "corvantis/core/time.h"
#include "corvantis/orchestrator/prd_import.h"

namespace corvantis::orchestrator {
namespace {

[[noreturn]] void upload_fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Closes a descriptor when it goes out of scope.
class UploadFd {
 public:
  explicit UploadFd(int fd) : fd_(fd) {}
  UploadFd(const UploadFd&) = delete;
  UploadFd& operator=(const UploadFd&) = delete;
  // A negative descriptor, as a failed open returns, is skipped, so the wrapper can hold a failed
  // result while the caller checks get().
  ~UploadFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool upload_name_char(unsigned char c) {
  // Only ASCII letters, digits, '.', '_' and '-' pass, so each byte of a multi-byte UTF-8
  // character counts as disallowed in sanitize_filename.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// "20260428T014833123456": UTC, microseconds, no separators.
std::string upload_timestamp(core::SystemTime now) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  // The fraction is micros % 1000000 padded to six digits, so 42 microseconds past the second ends
  // the stamp in "000042" and stamps sort as text in time order.
  std::snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d%06lld", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros % 1000000));
  return text;
}

void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) upload_fail("write " + path);
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Gives the file `temp` in `dir` the name `name` unless that name exists. False when it does.
bool claim_name(int dir, const std::string& temp, const std::string& name) {
  // A hard link succeeds only when `name` is free, so the complete file appears under its final
  // name in one step and an existing upload is never overwritten; the caller removes the temp name
  // afterwards.
  if (::linkat(dir, temp.c_str(), dir, name.c_str(), 0) == 0) return true;
  if (errno == EEXIST) return false;
  // Only these four errors, which mean hard links are unavailable here, fall back to the rename;
  // any other failure throws.
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV && errno != EMLINK) upload_fail("link " + name);
  // A file system without hard links.
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  upload_fail("rename " + name);
}

}  // namespace

std::string sanitize_filename(std::string_view name) {
  std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // Only the last path segment is kept, and it is NFKC-normalised so compatibility forms fold to
  // plain characters before the ASCII filter.
  std::string normalised = core::nfkc(name);

  std::string safe;
  safe.reserve(normalised.size());
  bool in_run = false;
  for (unsigned char c : normalised) {
    if (upload_name_char(c)) {
      safe.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      safe.push_back('_');
      in_run = true;
    }
  }
  std::size_t begin = safe.find_first_not_of("._");
  // An empty name, or one made only of dots and underscores, becomes "upload"; the trim also keeps
  // the result from starting with '.'.
  if (begin == std::string::npos) return "upload";
  safe = safe.substr(begin, safe.find_last_not_of("._") - begin + 1);

  if (safe.size() > kMaxAttachmentNameChars) {
    std::string extension = last_extension(safe);
    // An overlong name is cut at its head so that it still ends with last_extension's result, if
    // that result is shorter than the limit; otherwise the name is simply cut to the limit.
    if (extension.size() < kMaxAttachmentNameChars)
      safe = safe.substr(0, kMaxAttachmentNameChars - extension.size()) + extension;
    else
      safe.resize(kMaxAttachmentNameChars);
    safe.erase(safe.find_last_not_of("._") + 1);  // the cut may have ended on either
  }
  return safe;
}

std::string media_type_of(std::string_view content_type) {
  // Parameters after ';' are dropped and whitespace trimmed, so "text/plain; charset=utf-8" gives
  // "text/plain"; if nothing is left, the generic binary type is used.
  std::string_view type = core::trim(content_type.substr(0, content_type.find(';')));
  return type.empty() ? "application/octet-stream" : std::string(type);
}

AttachmentResult write_attachment(const std::filesystem::path& project_root, std::string_view filename,
                                  std::string_view content, std::string_view content_type, core::SystemTime now) {
  // Checks that need no file system run first; the numbers are the HTTP statuses the error
  // carries.
  if (content.empty()) throw UploadError("empty upload", 422);
  if (content.size() > kMaxUploadBytes)
    throw UploadError("file exceeds " + std::to_string(kMaxUploadBytes) + " bytes", 413);
  const std::string stem = upload_timestamp(now) + "__" + sanitize_filename(filename);

  std::error_code missing;
  if (!std::filesystem::is_directory(project_root, missing))
    throw UploadError("project directory '" + project_root.string() + "' does not exist", 404);
  std::optional<std::filesystem::path> dir_path = core::confine(project_root, std::string(kUploadsDir));
  if (!dir_path) throw UploadError(std::string(kUploadsDir) + " leads outside the project", 409);
  std::filesystem::create_directories(*dir_path);
  // O_NOFOLLOW refuses an uploads directory that is itself a symbolic link; the descriptor is kept
  // so that the temp file, link and unlink all refer to this directory.
  UploadFd dir(::open(dir_path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) upload_fail("open " + dir_path->string());

  const std::string temp = ".upload-" + core::uuid4_hex() + ".tmp";
  {
    UploadFd file(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) upload_fail("create " + (*dir_path / temp).string());
    try {
      write_all(file.get(), content, (*dir_path / temp).string());
      // The data reaches the disk before any final name points at it, so after a crash a claimed
      // name never shows a partial file; if the write or fsync fails, the temp file is removed.
      if (::fsync(file.get()) != 0) upload_fail("fsync " + (*dir_path / temp).string());
    } catch (...) {
      ::unlinkat(dir.get(), temp.c_str(), 0);
      throw;
    }
  }

  std::string name = stem;
  try {
    // The stem is kept and a counter appended: if the stem is taken, stem.1 is tried, then stem.2.
    for (int counter = 1; !claim_name(dir.get(), temp, name); ++counter) name = stem + "." + std::to_string(counter);
  } catch (...) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    throw;
  }
  ::unlinkat(dir.get(), temp.c_str(), 0);  // after a rename there is nothing left to remove
  ::fsync(dir.get());

  // Returns the final name, the absolute path, the path relative to the project root, the media
  // type and the byte count.
  return AttachmentResult{name, (*dir_path / name).string(), std::string(kUploadsDir) + "/" + name,
                          media_type_of(content_type), content.size()};
}

}  // namespace corvantis::orchestrator
