// Project attachments: files dropped into the chat, stored under the project's _bmad-output/uploads/
// with a timestamped, sanitised name where the agent can read them with its file tools.
//
// A stored name is claimed exclusively: the bytes go to a temporary file in the folder, which is then
// hard-linked (or renamed without replacing) to the first free name, so an attachment appears whole or
// not at all and two uploads of one name at one moment get two names instead of one overwriting the
// other. The uploads folder must resolve inside the project (a repository may carry links).
//
// Thread-safe: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "corvantis/core/time.h"

namespace corvantis::orchestrator {

// The attachments folder, relative to the project root.
inline constexpr std::string_view kUploadsDir = "_bmad-output/uploads";
// Longest sanitised file name.
inline constexpr std::size_t kMaxAttachmentNameChars = 180;

// A refused attachment, with the HTTP status to answer (400 unless stated).
class UploadError : public std::runtime_error {
 public:
  explicit UploadError(const std::string& message, int status = 400) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

struct AttachmentResult {
  std::string id;            // the stored file name
  std::string path;          // absolute path
  std::string rel_path;      // "_bmad-output/uploads/<id>"
  std::string content_type;  // media type without parameters
  std::size_t bytes_written = 0;
};

// A name safe to store: the last "/"-separated component, NFKC-normalised, every run of characters other
// than ASCII letters, digits, ".", "_" and "-" replaced by one "_", leading and trailing "." and "_"
// removed, "upload" when nothing is left. A result over 180 characters keeps its extension and loses the
// end of the part before it; an extension that leaves no room for that part is cut itself.
std::string sanitize_filename(std::string_view name);

// The media type of a Content-Type value without parameters and surrounding blanks;
// "application/octet-stream" when nothing is left.
std::string media_type_of(std::string_view content_type);

// Stores `content` as a new attachment of the project at `project_root` and describes it; `now` is the
// time its name carries. Throws
// UploadError: 422 for empty content, 413 beyond the upload limit, 404 when the project directory does
// not exist, 409 when the uploads folder leads outside the project; std::system_error when the file system fails.
AttachmentResult write_attachment(const std::filesystem::path& project_root, std::string_view filename,
                                  std::string_view content, std::string_view content_type,
                                  core::SystemTime now = core::now());

}  // namespace corvantis::orchestrator
