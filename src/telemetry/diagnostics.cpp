/*
 * Builds a diagnostics archive and either delivers it to the account service or keeps it on disk.
 * send_diagnostics mints an id and calls build_bundle. build_bundle finds the last lines of the
 * usage log with find_usage_tail and copies them, with their scopes redacted again, into an
 * unlinked scratch file. It then zips that file with a manifest and a scrubbed listing of
 * CORVANTIS_ variables into an owner-only directory. diag_upload posts the archive,
 * base64-encoded, when an upload target exists and the archive is under the size limit; a
 * successful upload deletes the local copy.
 */
#include "corvantis/telemetry/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "corvantis/account/installation.h"
#include "corvantis/account/session.h"
#include "corvantis/core/env.h"
#include "corvantis/core/files.h"
#include "corvantis/core/ids.h"
#include "corvantis/core/log.h"
#include "corvantis/core/paths.h"
#include "corvantis/core/switches.h"
#include "corvantis/core/text.h"
#include "corvantis/core/time.h"
#include "corvantis/core/unique_fd.h"
#include "corvantis/telemetry/redact.h"
#include "corvantis/telemetry/usage_log.h"

namespace corvantis::telemetry {
namespace {

namespace fs = std::filesystem;
using core::Json;

// One buffer of this size serves both scans of the log and the tail copy; only one block is held
// at a time.
constexpr std::size_t kDiagBlockBytes = 1024 * 1024;

[[noreturn]] void diag_fail(int error, const std::string& what, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// Reads up to `count` bytes at `offset`; fewer only at the end of the file.
std::size_t diag_pread(int fd, char* buffer, std::size_t count, std::uint64_t offset, const fs::path& path) {
  std::size_t done = 0;
  while (done < count) {
    // Each read continues at offset + done, so a short read resumes where it stopped; EINTR is
    // retried and any other error throws.
    const ssize_t n = ::pread(fd, buffer + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      diag_fail(errno, "cannot read", path);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The directory, created owner-only, or made owner-only when it already exists.
void diag_private_dir(const fs::path& dir) {
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
  // The directory is created with mode 0700; the process umask can only narrow that.
  if (::mkdir(dir.c_str(), 0700) == 0) return;
  if (errno != EEXIST) diag_fail(errno, "cannot create directory", dir);
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path fails the directory check instead
  // of being used.
  if (::lstat(dir.c_str(), &st) != 0) diag_fail(errno, "cannot inspect", dir);
  if (!S_ISDIR(st.st_mode)) diag_fail(ENOTDIR, "not a directory:", dir);
  // Only the permission bits are compared: an existing 0755 directory is changed to 0700, and a
  // 0700 one is left alone.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) diag_fail(errno, "cannot restrict", dir);
}

// The toolchain runtime the backend was built with, as "<compiler>-<version>".
std::string diag_runtime() {
#if defined(__clang__)
  std::string version = __clang_version__;
  // Only the first word of the version string is kept, so "X.Y (details)" becomes "clang-X.Y".
  return "clang-" + version.substr(0, version.find(' '));
#elif defined(__GNUC__)
  std::string version = __VERSION__;
  return "gcc-" + version.substr(0, version.find(' '));
#else
  return "unknown";
#endif
}

std::string diag_installation_id() {
  try {
    return account::get_installation_id();
  } catch (const std::exception&) {
    // An unreadable id gives an empty string, which the manifest records as null.
    return {};
  }
}

// A usage line as it goes into the archive: parsed lines are written back compact with their scope
// redacted again; anything that does not parse goes in unchanged.
void diag_write_usage_line(std::string_view line, std::FILE* out) {
  Json parsed = core::parse_json_or_discarded(line);
  if (parsed.is_discarded()) {
    std::fwrite(line.data(), 1, line.size(), out);
  } else {
    if (parsed.is_object()) {
      auto scope = parsed.find("scope");
      // Only an object-valued "scope" is redacted again; all other fields are written as parsed.
      if (scope != parsed.end() && scope->is_object()) *scope = redact_scope(*scope);
    }
    const std::string text = core::dump_json(parsed, core::JsonStyle::Compact, true);
    std::fwrite(text.data(), 1, text.size(), out);
  }
  std::fputc('\n', out);
}

// Copies the log's bytes [start, end) line by line into `out`; returns the number of lines. One line
// at most kMaxParsedUsageLineBytes (plus a block) is held; a longer one is streamed through unchanged.
long long diag_copy_tail(int fd, const fs::path& log, std::uint64_t start, std::uint64_t end, std::FILE* out) {
  std::string block(kDiagBlockBytes, '\0');
  std::string line;
  bool streaming = false;  // the current line outgrew the parse limit
  long long lines = 0;
  for (std::uint64_t pos = start; pos < end;) {
    const std::size_t n = diag_pread(fd, block.data(), std::min<std::uint64_t>(block.size(), end - pos), pos, log);
    if (n == 0) break;
    pos += n;
    std::string_view chunk(block.data(), n);
    while (!chunk.empty()) {
      const std::size_t lf = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, lf);
      if (streaming) {
        std::fwrite(piece.data(), 1, piece.size(), out);
      } else {
        line.append(piece);
        // Once the held line exceeds kMaxParsedUsageLineBytes, what has been gathered is written
        // raw and its memory released. The rest of that line is then streamed out up to its line
        // feed and never parsed.
        if (line.size() > kMaxParsedUsageLineBytes) {
          std::fwrite(line.data(), 1, line.size(), out);
          std::string().swap(line);
          streaming = true;
        }
      }
      // With no line feed in this chunk, the line continues into the next block, so the pieces
      // gathered so far stay in `line`.
      if (lf == std::string_view::npos) break;
      if (streaming)
        std::fputc('\n', out);
      else
        diag_write_usage_line(line, out);
      line.clear();
      // Each line feed ends exactly one line, so "a\nb\n" counts as 2.
      streaming = false;
      ++lines;
      chunk.remove_prefix(lf + 1);
    }
  }
  // A last line without a line feed is still written with one and counted, so "a\nb" also counts
  // as 2.
  if (streaming || !line.empty()) {
    if (streaming)
      std::fputc('\n', out);
    else
      diag_write_usage_line(line, out);
    ++lines;
  }
  return lines;
}

// An unlinked scratch file in `dir`, so nothing is left behind whatever happens.
std::FILE* diag_scratch_file(const fs::path& dir) {
  std::string name = (dir / ".scratch-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) diag_fail(errno, "cannot create a scratch file in", dir);
  ::unlink(name.c_str());
  // "w+" allows the tail to be written and then rewound and read back for the archive.
  std::FILE* file = ::fdopen(fd, "w+");
  if (!file) {
    const int error = errno;
    ::close(fd);
    diag_fail(error, "cannot open a scratch file in", dir);
  }
  return file;
}

class DiagZip {
 public:
  // Opens a new archive at `path`, which must already exist as an empty owner-only file: the archive
  // library writes into a temporary file that takes the existing file's mode, then renames it over.
  explicit DiagZip(const fs::path& path) {
    int error = 0;
    zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip_) {
      zip_error_t details;
      zip_error_init_with_code(&details, error);
      const std::string message = zip_error_strerror(&details);
      zip_error_fini(&details);
      throw std::runtime_error("cannot create the archive: " + message);
    }
  }
  ~DiagZip() {
    // An archive that was never closed is discarded, so a failure part way through does not leave
    // the library writing a half-built archive.
    if (zip_) zip_discard(zip_);
  }
  DiagZip(const DiagZip&) = delete;
  DiagZip& operator=(const DiagZip&) = delete;

  // REQUIRES: `data` stays alive until close().
  void add_text(const char* name, std::string_view data) {
    // Flag 0 tells the library not to free the buffer; the library reads from it during close(),
    // hence the lifetime rule.
    add(name, zip_source_buffer(zip_, data.data(), data.size(), 0));
  }
  // Takes `file` over (closed by the archive library, also on failure).
  void add_file(const char* name, std::FILE* file) { add(name, zip_source_filep(zip_, file, 0, -1), file); }

  void close() {
    if (zip_close(zip_) != 0) throw std::runtime_error(std::string("cannot write the archive: ") + zip_strerror(zip_));
    // Cleared after a successful close so that the destructor does not discard the archive.
    zip_ = nullptr;
  }

 private:
  void add(const char* name, zip_source_t* source, std::FILE* owned = nullptr) {
    if (!source) {
      // A failed source creation means the file was never handed over, so it is closed here.
      if (owned) std::fclose(owned);
      throw std::runtime_error(std::string("cannot add ") + name + " to the archive: " + zip_strerror(zip_));
    }
    const zip_int64_t index = zip_file_add(zip_, name, source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      // A source that was not added to the archive is still ours to free.
      zip_source_free(source);
      throw std::runtime_error(std::string("cannot add ") + name + " to the archive: " + zip_strerror(zip_));
    }
    // Level 0 selects the library's default deflate level.
    if (zip_set_file_compression(zip_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
      throw std::runtime_error(std::string("cannot compress ") + name + ": " + zip_strerror(zip_));
  }

  zip_t* zip_ = nullptr;
};

bool diag_valid_ticket(std::string_view ticket) {
  // Only lowercase letters, digits and '-' pass, so the id cannot bring a slash or a dot into the
  // "<id>.zip" file name.
  return !ticket.empty() && std::all_of(ticket.begin(), ticket.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}


}  // namespace

// The prefix is followed by the first 12 characters of the uuid text.
std::string mint_ticket_id(std::string_view prefix) { return std::string(prefix) + core::uuid4_hex().substr(0, 12); }

fs::path diagnostics_dir() { return fs::absolute(core::config_dir() / "diagnostics"); }

UsageTail find_usage_tail(const fs::path& log, long long tail_lines) {
  UsageTail tail;
  core::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // A missing, unreadable, non-regular or empty log gives the default UsageTail.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return tail;
  tail.size = static_cast<std::uint64_t>(st.st_size);
  try {
    std::string block(kDiagBlockBytes, '\0');
    char last = 0;
    diag_pread(fd.get(), &last, 1, tail.size - 1, log);
    const bool ends_with_lf = last == '\n';
    // Line feeds before `content_end` separate lines; a final one only ends the last line.
    const std::uint64_t content_end = ends_with_lf ? tail.size - 1 : tail.size;
    long long seen = 0;
    bool found = false;
    // Scans backwards block by block, counting line feeds; the tail starts just after the
    // tail_lines-th one. For "a\nb\nc\n" (size 6) and 2 lines, scanning from index 4 finds feeds
    // at 3 and then 1, so start_offset is 2 and the tail is "b\nc\n".
    for (std::uint64_t pos = content_end; tail_lines > 0 && pos > 0 && !found;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), pos));
      pos -= n;
      // A short read means the file shrank in the meantime; the search stops with `found` still
      // false.
      if (diag_pread(fd.get(), block.data(), n, pos, log) != n) break;
      for (std::size_t i = n; i-- > 0;) {
        if (block[i] == '\n' && ++seen == tail_lines) {
          tail.start_offset = pos + i + 1;
          found = true;
          break;
        }
      }
    }
    // The total needs every line feed: one sequential pass, one block in memory.
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    long long feeds = 0;
    for (std::uint64_t pos = 0; pos < tail.size;) {
      const std::size_t n = diag_pread(fd.get(), block.data(), std::min<std::uint64_t>(block.size(), tail.size - pos), pos, log);
      if (n == 0) break;
      feeds += std::count(block.data(), block.data() + n, '\n');
      pos += n;
    }
    // The last line counts even without a line feed: "a\nb" has one feed and two lines.
    tail.total_lines = feeds + (ends_with_lf ? 0 : 1);
    // When the file has fewer lines than asked, or tail_lines is not positive, start_offset keeps
    // its default and the total count is reported.
    tail.tail_lines = found ? tail_lines : tail.total_lines;
  } catch (const std::system_error&) {
    // Any read failure gives an empty result rather than a partly filled one.
    return UsageTail{};
  }
  return tail;
}

std::string environment_listing(const std::vector<std::pair<std::string, std::string>>& environment,
                                 const std::vector<std::string>& extra_secrets) {
  std::vector<std::string> known = extra_secrets;
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [name, value] : environment) {
    // Secret variables' values are collected so that they are scrubbed wherever they reappear
    // inside CORVANTIS_ values.
    if (is_secret_variable(name)) known.push_back(value);
    if (name.starts_with("CORVANTIS_")) ours.emplace_back(name, value);
  }
  std::sort(ours.begin(), ours.end());
  Json values = Json::object();
  for (const auto& [name, value] : ours) values[name] = scrub_credentials(value, known);
  const Json redacted = redact_scope(values);
  std::string out;
  for (const auto& [name, value] : redacted.items()) {
    const std::string shown =
        is_secret_variable(name) ? std::string(kRedacted) : (value.is_string() ? value.get<std::string>() : value.dump());
    out += name + "=" + shown + "\n";
  }
  return out;
}

DiagnosticsBundle build_bundle(const std::string& ticket_id, long long tail_lines, const fs::path& usage_log,
                               const fs::path& out_dir) {
  if (!diag_valid_ticket(ticket_id)) throw std::invalid_argument("invalid ticket id");
  // The ticket check comes first because the id becomes part of the archive's file name.
  diag_private_dir(out_dir);

  DiagnosticsBundle bundle;
  bundle.ticket_id = ticket_id;
  const UsageTail tail = find_usage_tail(usage_log, tail_lines);
  std::FILE* usage = diag_scratch_file(out_dir);
  try {
    core::UniqueFd log(::open(usage_log.c_str(), O_RDONLY | O_CLOEXEC));
    // The log is opened again because find_usage_tail closed its descriptor; the copy stops at the
    // size measured then, so lines appended since are left out.
    if (log && tail.size > 0) bundle.line_count = diag_copy_tail(log.get(), usage_log, tail.start_offset, tail.size, usage);
    // Buffered writes are flushed and checked here, before rewind lets the archive read the file
    // from its start.
    if (std::fflush(usage) != 0 || std::ferror(usage)) diag_fail(errno, "cannot write a scratch file in", out_dir);
    std::rewind(usage);
  } catch (...) {
    std::fclose(usage);
    throw;
  }

  std::vector<std::string> extra_secrets;
  try {
    // The session's access token, if there is one, is also scrubbed from the environment listing;
    // failing to read it is ignored.
    if (auto session = account::get_session_manager()) extra_secrets.push_back(session->session().access_token);
  } catch (const std::exception&) {
  }
  const std::string installation_id = diag_installation_id();
  bundle.manifest = Json{{"app_version", core::Env::get_or("CORVANTIS_APP_VERSION", "dev")},
                         {"generated_at", core::iso_utc(core::now())},
                         {"installation_id", installation_id.empty() ? Json(nullptr) : Json(installation_id)},
                         {"platform", usage_os_string()},
                         {"runtime", diag_runtime()},
                         {"ticket_id", ticket_id},
                         {"usage_lines_included", bundle.line_count},
                         {"usage_lines_total", tail.total_lines}};
  const std::string manifest_text = core::dump_json(bundle.manifest, core::JsonStyle::Indented);
  const std::string env_text = environment_listing(core::Env::snapshot(), extra_secrets);

  bundle.path = out_dir / (ticket_id + ".zip");
  {
    // O_EXCL turns an existing file with this id into an error instead of overwriting it; the
    // descriptor closes at once, leaving an empty 0600 file for DiagZip.
    core::UniqueFd created(::open(bundle.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!created) {
      const int error = errno;
      // The scratch file has not yet been handed to the archive, so it must be closed here.
      std::fclose(usage);
      diag_fail(error, "cannot create", bundle.path);
    }
  }
  try {
    DiagZip zip(bundle.path);
    zip.add_text("manifest.json", manifest_text);
    // Ownership passes to the archive and `usage` becomes null, so the catch below closes the file
    // only if the hand-over never happened.
    zip.add_file("usage.ndjson", std::exchange(usage, nullptr));
    zip.add_text("env.txt", env_text);
    zip.close();
    struct stat st {};
    if (::stat(bundle.path.c_str(), &st) != 0) diag_fail(errno, "cannot inspect", bundle.path);
    // The size is read after close() because the archive is written to disk only then.
    bundle.bytes_written = st.st_size;
  } catch (...) {
    if (usage) std::fclose(usage);
    std::error_code ignored;
    // Any failure removes the empty or partial archive; errors while removing it are ignored.
    fs::remove(bundle.path, ignored);
    throw;
  }
  return bundle;
}

std::optional<AccountUpload> account_upload_target() {
  // There is no target when offline, without a license base URL, without a session, with an empty
  // token, or when any step throws.
  if (core::is_offline()) return std::nullopt;
  if (core::trim(core::Env::get_or("CORVANTIS_LICENSE_BASE_URL", "")).empty()) return std::nullopt;
  try {
    auto session = account::get_session_manager();
    if (!session) return std::nullopt;
    session->refresh_if_needed();
    std::string token = session->session().access_token;
    if (token.empty()) return std::nullopt;
    return AccountUpload{account::build_default_client(), std::move(token)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

core::Json DiagnosticsResult::to_json() const {
  return Json{{"ticket_id", ticket_id},
              {"bytes", bytes},
              {"line_count", line_count},
              {"delivered", delivered},
              {"path", path ? Json(*path) : Json(nullptr)},
              {"upload_url", upload_url ? Json(*upload_url) : Json(nullptr)}};
}

namespace {

struct DiagUploadOutcome {
  bool uploaded = false;
  std::optional<std::string> upload_url;
};

DiagUploadOutcome diag_upload(const DiagnosticsBundle& bundle, const std::optional<std::string>& note) {
  auto target = account_upload_target();
  if (!target) return {};
  // Archives larger than kMaxDiagnosticsUploadBytes are not sent and stay local; the log line
  // records the id and the size.
  if (static_cast<std::uint64_t>(bundle.bytes_written) > kMaxDiagnosticsUploadBytes) {
    core::log_line("[telemetry] diagnostics " + bundle.ticket_id + ": archive of " +
                   std::to_string(bundle.bytes_written) + " bytes is above the upload limit, kept locally");
    return {};
  }
  try {
    // The whole archive is read into memory and base64-encoded into the body, next to the manifest
    // and the optional note.
    const Json body = {{"ticket_id", bundle.ticket_id},
                       {"manifest", bundle.manifest},
                       {"note", note ? Json(*note) : Json(nullptr)},
                       {"payload_b64", core::base64_encode(core::read_file(bundle.path))}};
    const account::HttpResponse answer = target->client->upload_diagnostics(target->access_token, body);
    if (answer.status_code < 200 || answer.status_code >= 300) {
      core::log_line("[telemetry] diagnostics upload answered " + std::to_string(answer.status_code) + ", kept locally");
      return {};
    }
    DiagUploadOutcome outcome{true, std::nullopt};
    auto url = answer.body.find("upload_url");
    // A missing or non-string upload_url still counts as uploaded, just with no URL.
    if (url != answer.body.end() && url->is_string()) outcome.upload_url = url->get<std::string>();
    return outcome;
  } catch (const account::LicenseClientError& error) {
    core::log_line("[telemetry] diagnostics upload failed (" + error.kind() + "), kept locally");
  } catch (const std::exception&) {
    core::log_line("[telemetry] diagnostics upload failed, kept locally");
  }
  return {};
}

}  // namespace

DiagnosticsResult send_diagnostics(long long tail_lines, const std::optional<std::string>& note) {
  const DiagnosticsBundle bundle = build_bundle(mint_ticket_id("diag-"), tail_lines, sink_path(), diagnostics_dir());
  DiagnosticsResult result;
  result.ticket_id = bundle.ticket_id;
  result.bytes = bundle.bytes_written;
  result.line_count = bundle.line_count;
  const DiagUploadOutcome outcome = diag_upload(bundle, note);
  if (outcome.uploaded) {
    std::error_code ignored;
    // The local archive is deleted only after a successful upload; otherwise its path is returned.
    fs::remove(bundle.path, ignored);
    result.delivered = "uploaded";
    result.upload_url = outcome.upload_url;
  } else {
    result.delivered = "local";
    result.path = bundle.path.string();
  }
  return result;
}

}  // namespace corvantis::telemetry
