/*
 * Sends a feedback message to the account service and, when that fails or no upload target exists,
 * appends it as one JSON line to a local file. send_feedback mints an "fb-" ticket, optionally
 * builds a diagnostics bundle first, assembles a single JSON body, tries feedback_upload and
 * otherwise hands the same body to append_feedback_line at feedback_path(). Appends within the
 * process are serialized by one shared mutex, and each line goes out through a write loop that
 * retries partial and interrupted writes. Failures to write the local file surface as
 * std::system_error.
 */
#include "corvantis/telemetry/feedback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "corvantis/account/installation.h"
#include "corvantis/core/log.h"
#include "corvantis/core/paths.h"
#include "corvantis/core/text.h"
#include "corvantis/core/time.h"
#include "corvantis/core/unique_fd.h"
#include "corvantis/http/errors.h"
#include "corvantis/telemetry/diagnostics.h"

namespace corvantis::telemetry {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A fixed tail for bundles attached to feedback, independent of the tail_lines the diagnostics
// route accepts.
constexpr long long kFeedbackDiagnosticsTail = 500;

// The function-local static is created on first use and shared by every append in the process.
std::mutex& feedback_append_mutex() {
  static std::mutex mutex;
  return mutex;
}

[[noreturn]] void feedback_fail(int error, const std::string& what, const fs::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// write may accept fewer bytes than asked, so the view is advanced by n and the loop repeats;
// EINTR retries without consuming anything.
void feedback_write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      feedback_fail(errno, "cannot write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

Json feedback_nullable(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Any failure to read the id yields an empty string, which the body records as null.
std::string feedback_installation_id() {
  try {
    return account::get_installation_id();
  } catch (const std::exception&) {
    return {};
  }
}

// True on a 2xx answer; every failure is swallowed (the caller keeps the message locally).
bool feedback_upload(const Json& body) {
  // Without a target the function returns false without logging.
  auto target = account_upload_target();
  if (!target) return false;
  try {
    const account::HttpResponse answer = target->client->upload_feedback(target->access_token, body);
    if (answer.status_code >= 200 && answer.status_code < 300) return true;
    core::log_line("[telemetry] feedback upload answered " + std::to_string(answer.status_code) + ", kept locally");
  } catch (const account::LicenseClientError& error) {
    core::log_line("[telemetry] feedback upload failed (" + error.kind() + "), kept locally");
  } catch (const std::exception&) {
    core::log_line("[telemetry] feedback upload failed, kept locally");
  }
  return false;
}

}  // namespace

fs::path feedback_path() { return fs::absolute(core::config_dir() / "feedback.jsonl"); }

// The line is serialized before the lock is taken, so the critical section covers only the file
// I/O.
void append_feedback_line(const fs::path& file, const Json& body) {
  const std::string line = core::dump_json(body, core::JsonStyle::Compact) + "\n";
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::lock_guard lock(feedback_append_mutex());
  // O_APPEND makes each write land at the current end; O_NOFOLLOW refuses a symlink as the final
  // path component; mode 0600 applies only when the file is created.
  core::UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) feedback_fail(errno, "cannot open", file);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) feedback_fail(errno, "cannot inspect", file);
  std::string data = line;
  // If the last byte is not a line feed, one is prepended. For example, a file ending in "}"
  // receives "\n{...}\n". An empty file skips the read.
  if (st.st_size > 0) {
    char last = '\n';
    // A failed pread leaves last as '\n', so nothing is prepended.
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') data.insert(data.begin(), '\n');
  }
  // The fchmod call also resets an existing file's mode, which open's mode argument does not
  // touch.
  feedback_write_all(fd.get(), data, file);
  ::fchmod(fd.get(), 0600);
}

core::Json FeedbackResult::to_json() const {
  return Json{{"ticket_id", ticket_id},
              {"delivered", delivered},
              {"diagnostics_ticket_id", feedback_nullable(diagnostics_ticket_id)},
              {"path", feedback_nullable(path)}};
}

FeedbackResult send_feedback(const FeedbackRequest& request) {
  // The blank check runs before a ticket is minted or any diagnostics are built.
  if (core::trim(request.message).empty()) throw http::HttpError(400, "empty_message");
  FeedbackResult result;
  result.ticket_id = mint_ticket_id("fb-");
  std::optional<std::string> diagnostics_url, diagnostics_path;
  if (request.include_diagnostics) {
    // The feedback ticket becomes the bundle's note. If the archive cannot be written,
    // send_diagnostics throws and the feedback is neither uploaded nor saved.
    const DiagnosticsResult diagnostics = send_diagnostics(kFeedbackDiagnosticsTail, result.ticket_id);
    result.diagnostics_ticket_id = diagnostics.ticket_id;
    diagnostics_url = diagnostics.upload_url;
    diagnostics_path = diagnostics.path;
  }
  const std::string installation_id = feedback_installation_id();
  // One body serves both paths: it is uploaded as-is or written as the local line.
  const Json body = {{"ticket_id", result.ticket_id},
                     {"ts", core::iso_utc(core::now())},
                     {"message", request.message},
                     {"contact_email", feedback_nullable(request.contact_email)},
                     {"installation_id", installation_id.empty() ? Json(nullptr) : Json(installation_id)},
                     {"screenshot_b64", feedback_nullable(request.screenshot_b64)},
                     {"diagnostics_ticket_id", feedback_nullable(result.diagnostics_ticket_id)},
                     {"diagnostics_url", feedback_nullable(diagnostics_url)},
                     {"diagnostics_path", feedback_nullable(diagnostics_path)}};
  // On upload, path stays unset, so to_json reports it as null.
  if (feedback_upload(body)) {
    result.delivered = "uploaded";
    return result;
  }
  const fs::path file = feedback_path();
  append_feedback_line(file, body);
  result.delivered = "local";
  result.path = file.string();
  return result;
}

}  // namespace corvantis::telemetry
