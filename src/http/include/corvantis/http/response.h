// A response a route handler returns.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvantis/core/json.h"
#include "corvantis/core/unique_fd.h"
#include "corvantis/http/headers.h"

namespace corvantis::http {

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this file, streamed from disk (body is ignored).
  std::optional<std::filesystem::path> file;
  // With `file`: the descriptor that file was already opened and checked through. The body is read
  // from it, so what is sent is what was checked even if the path changes meanwhile.
  std::shared_ptr<core::UniqueFd> opened_file;

  // Compact JSON with "application/json".
  static Response json(const core::Json& value, int status = 200);
  static Response text(std::string body, std::string content_type = "text/plain; charset=utf-8", int status = 200);
  // A file from disk with the media type of its extension (see media_types.h) unless one is given;
  // with `download_name`, a Content-Disposition attachment header.
  static Response file_response(const std::filesystem::path& path, std::string media_type = {},
                                std::optional<std::string> download_name = std::nullopt);
  // As file_response(), reading from a descriptor already opened (see `opened_file`).
  static Response opened_file_response(core::UniqueFd fd, const std::filesystem::path& path, std::string media_type = {});
  static Response empty(int status = 204);
};

}  // namespace corvantis::http
