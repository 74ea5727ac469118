/*
 * Writes the status line and header block of a response into a string. The handler's headers come
 * first, then the extra ones, then the framing headers the server computes itself, and finally the
 * blank line that ends the head. CR and LF inside header names and values become spaces. Any
 * framing header a handler set is dropped, so it cannot contradict the server's own.
 */
#include "response_head.h"

#include <charconv>

namespace corvantis::http {

namespace {

void append_headers(const Headers* headers, std::string& out) {
  if (!headers) return;
  for (const auto& [name, value] : headers->entries()) {
    // Dropping these keeps a handler's Content-Length or Connection from disagreeing with how the
    // body is actually framed.
    if (is_framing_header(name)) continue;
    append_without_line_breaks(out, name);
    out += ": ";
    append_without_line_breaks(out, value);
    out += "\r\n";
  }
}

void append_number(std::string& out, std::uint64_t value) {
  // 24 bytes hold the 20 digits of the largest 64-bit value, so to_chars cannot run out of room.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

}  // namespace

bool is_framing_header(std::string_view name) {
  return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection");
}

void append_without_line_breaks(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

std::string without_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_without_line_breaks(out, text);
  return out;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // Unlisted codes still give a well-formed status line such as "HTTP/1.1 299 Unknown".
    default: return "Unknown";
  }
}

bool status_has_no_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

void format_response_head(const ResponseHead& head, std::string& out) {
  out += head.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  append_number(out, static_cast<std::uint64_t>(head.status));
  out += ' ';
  out += reason_phrase(head.status);
  out += "\r\n";
  append_headers(head.headers, out);
  append_headers(head.extra, out);
  if (head.content_length) {
    out += "Content-Length: ";
    append_number(out, *head.content_length);
    out += "\r\n";
  }
  if (head.chunked) out += "Transfer-Encoding: chunked\r\n";
  // Only a header that departs from the version's default is written: HTTP/1.1 stays open unless
  // told "close", and HTTP/1.0 closes unless told "keep-alive".
  if (!head.keep_alive && head.version != 10)
    out += "Connection: close\r\n";
  else if (head.keep_alive && head.version == 10)
    out += "Connection: keep-alive\r\n";
  // This empty line ends the head; any body follows directly.
  out += "\r\n";
}

}  // namespace corvantis::http
