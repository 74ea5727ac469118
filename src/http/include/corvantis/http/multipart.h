// multipart/form-data. The parser is incremental: the server feeds it the body as it arrives, and a
// part beyond its size limit keeps only limit + 1 bytes (so the route can refuse it with the size it
// knows is exceeded) while the rest is discarded, never held in memory. Whatever is fed, the parser
// holds at most one part header block and one boundary besides the kept part data.
// A line that starts like the boundary but is not followed by "--" or a line break is content.
// Not thread-safe: one parser per request body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/http/headers.h"

namespace corvantis::http {

struct MultipartPart {
  std::string name;                      // from Content-Disposition
  std::optional<std::string> filename;   // present for file parts
  std::string content_type;              // as sent, "" when absent
  Headers headers;
  std::string data;                      // at most limit + 1 bytes
  std::size_t size = 0;                  // bytes received, counted past the limit
  bool exceeded = false;                 // size went beyond the part's limit
};

struct MultipartForm {
  std::vector<MultipartPart> parts;
  // The first part with this name, or nullptr.
  const MultipartPart* find(std::string_view name) const;
  // The text of a non-file field, or nullopt when absent.
  std::optional<std::string> text(std::string_view name) const;
};

struct MultipartLimits {
  std::size_t max_file_bytes = 26214400;   // per file part
  std::size_t max_field_bytes = 1 << 20;    // per non-file field
  std::size_t max_parts = 64;
  std::size_t max_part_header_bytes = 16384;
};

class MultipartParser {
 public:
  // `content_type` is the request's Content-Type header; the boundary is taken from it.
  // Throws HttpError 400 when it is not multipart/form-data with a boundary.
  MultipartParser(std::string_view content_type, MultipartLimits limits);

  // The length of the whole body, when the request declares it. A file part then gets its room in
  // one allocation (at most what is left of the body, never beyond its limit) instead of growing by
  // doubling, which would hold up to twice the part in memory.
  void expect_body(std::uint64_t bytes);

  // Feeds the next piece of the body. Throws HttpError 400 on a malformed body (part headers over
  // max_part_header_bytes, a part without a form-data name), 413 on too many parts or a non-file
  // field over max_field_bytes. Input after the closing boundary is ignored.
  void feed(std::string_view data);
  // Ends the body; throws HttpError 400 when the closing boundary never came.
  MultipartForm finish();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvantis::http
