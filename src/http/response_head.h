// The status line and header block of an answer, written as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvantis/http/headers.h"

namespace corvantis::http {

struct ResponseHead {
  int status = 200;
  unsigned version = 11;                       // 10 or 11, as the request
  const Headers* headers = nullptr;            // the handler's headers
  const Headers* extra = nullptr;              // added after them (CORS)
  std::optional<std::uint64_t> content_length;
  bool chunked = false;                        // Transfer-Encoding: chunked (a streamed body)
  bool keep_alive = true;
};

// Appends the head to `out`. Framing headers the handler set (Content-Length, Transfer-Encoding,
// Connection) are replaced by the server's own; line breaks inside names and values become spaces.
void format_response_head(const ResponseHead& head, std::string& out);

// Content-Length, Transfer-Encoding and Connection: the server decides these itself.
bool is_framing_header(std::string_view name);

// `text` with CR and LF replaced by spaces, so a value cannot inject header lines of its own.
std::string without_line_breaks(std::string_view text);
void append_without_line_breaks(std::string& out, std::string_view text);

// "Not Found" for 404 and so on; "Unknown" for a code without a standard reason.
std::string_view reason_phrase(int status);

// True when an answer with this status never has a body (1xx, 204, 304).
bool status_has_no_body(int status);

}  // namespace corvantis::http
