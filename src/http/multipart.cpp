#include "corvantis/http/multipart.h"

#include <algorithm>

#include "corvantis/core/text.h"
#include "corvantis/http/errors.h"
#include "corvantis/http/request.h"

namespace corvantis::http {
namespace {

constexpr std::size_t kMaxBoundary = 200;

[[noreturn]] void malformed(const std::string& why) { throw HttpError(400, "Invalid multipart body: " + why); }

// Splits `text` at `sep` outside double-quoted strings.
std::vector<std::string_view> split_unquoted(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == sep && !quoted) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

// A parameter value: a token, or a quoted string whose backslash escapes are removed.
std::string unquote(std::string_view value) {
  value = core::trim(value);
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\' && i + 2 < value.size()) ++i;
    out += value[i];
  }
  return out;
}

struct HeaderValue {
  std::string value;                                        // lower case, before the first ';'
  std::vector<std::pair<std::string, std::string>> params;  // names lower case
  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return &v;
    return nullptr;
  }
};

HeaderValue parse_header_value(std::string_view text) {
  HeaderValue out;
  auto pieces = split_unquoted(text, ';');
  out.value = core::to_lower(core::trim(pieces.front()));
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    auto eq = pieces[i].find('=');
    if (eq == std::string_view::npos) continue;
    out.params.emplace_back(core::to_lower(core::trim(pieces[i].substr(0, eq))), unquote(pieces[i].substr(eq + 1)));
  }
  return out;
}

// filename*=UTF-8''na%C3%AFve.txt (ISO-8859-1 is converted; other charsets are not understood).
std::optional<std::string> decode_extended_value(std::string_view value) {
  auto first = value.find('\'');
  auto second = first == std::string_view::npos ? first : value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset = core::to_lower(value.substr(0, first));
  auto decoded = percent_decode(value.substr(second + 1), false);
  if (!decoded) return std::nullopt;
  if (charset == "utf-8") return core::utf8_replace(*decoded);
  if (charset != "iso-8859-1") return std::nullopt;
  std::string utf8;
  for (unsigned char c : *decoded) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

std::string boundary_of(std::string_view content_type) {
  HeaderValue type = parse_header_value(content_type);
  const std::string* boundary = type.param("boundary");
  if (type.value != "multipart/form-data" || !boundary || boundary->empty())
    throw HttpError(400, "Expected a multipart/form-data body with a boundary");
  if (boundary->size() > kMaxBoundary) throw HttpError(400, "Multipart boundary is too long");
  return *boundary;
}

}  // namespace

const MultipartPart* MultipartForm::find(std::string_view name) const {
  for (const auto& part : parts)
    if (part.name == name) return &part;
  return nullptr;
}

std::optional<std::string> MultipartForm::text(std::string_view name) const {
  for (const auto& part : parts)
    if (part.name == name && !part.filename) return part.data;
  return std::nullopt;
}

// The body is scanned for "\r\n--boundary". A CRLF is put in front of the input so that the first
// delimiter, which has no line break before it, looks like every other one. A delimiter counts only
// when "--" (the end) or optional blanks and a line break follow it; otherwise it is ordinary content.
// Content is handed over as soon as it cannot be the start of a delimiter, so the buffer holds at
// most one delimiter with its padding, or one header block.
struct MultipartParser::State {
  enum class Stage { Preamble, Headers, Data, Epilogue };
  enum class Boundary { NeedMore, NotOne, Close, NextPart };
  static constexpr std::size_t kMaxPadding = 256;

  MultipartLimits limits;
  std::string delimiter;
  std::string buffer = "\r\n";
  std::size_t header_scanned = 0;
  Stage stage = Stage::Preamble;
  MultipartForm form;
  MultipartPart part;
  std::uint64_t expected_body = 0;  // 0: unknown
  std::uint64_t fed = 0;

  // Each step consumes from the front of `buffer`; false when it needs more input.
  bool step() {
    switch (stage) {
      case Stage::Preamble:
      case Stage::Data: return scan_to_boundary();
      case Stage::Headers: return read_headers();
      case Stage::Epilogue: buffer.clear(); return false;
    }
    return false;
  }

  // What the delimiter found at `at` turns out to be; `end` is set past it and its line break.
  Boundary classify(std::size_t at, std::size_t& end) const {
    std::size_t pos = at + delimiter.size();
    if (buffer.size() < pos + 2) return Boundary::NeedMore;
    if (buffer.compare(pos, 2, "--") == 0) {
      end = pos + 2;
      return Boundary::Close;
    }
    // Padding is bounded whether or not its end has arrived yet, so the answer never depends on how
    // the body was cut into pieces.
    std::size_t text = buffer.find_first_not_of(" \t", pos);
    if (text == std::string::npos) return buffer.size() - pos > kMaxPadding ? Boundary::NotOne : Boundary::NeedMore;
    if (text - pos > kMaxPadding || buffer[text] != '\r') return Boundary::NotOne;
    if (buffer.size() < text + 2) return Boundary::NeedMore;
    if (buffer[text + 1] != '\n') return Boundary::NotOne;
    end = text + 2;
    return Boundary::NextPart;
  }

  bool scan_to_boundary() {
    std::size_t from = 0;
    for (;;) {
      std::size_t at = buffer.find(delimiter, from);
      if (at == std::string::npos) {
        hand_over(buffer.size() < delimiter.size() ? 0 : buffer.size() - (delimiter.size() - 1));
        return false;
      }
      std::size_t end = 0;
      Boundary kind = classify(at, end);
      if (kind == Boundary::NotOne) {
        from = at + 1;
        continue;
      }
      hand_over(at);
      if (kind == Boundary::NeedMore) return false;
      buffer.erase(0, end - at);
      if (stage == Stage::Data) {
        // A part that ended well short of the room it was given hands the rest back, so parts of one
        // body never hold more than the body between them.
        if (part.data.capacity() - part.data.size() > 4096) part.data.shrink_to_fit();
        form.parts.push_back(std::move(part));
      }
      if (kind == Boundary::Close) {
        stage = Stage::Epilogue;
      } else if (form.parts.size() >= limits.max_parts) {
        throw HttpError(413, "Too many parts in multipart body (at most " + std::to_string(limits.max_parts) + ")");
      } else {
        stage = Stage::Headers;
      }
      return true;
    }
  }

  // The first `count` bytes are content: part data, or preamble to drop.
  void hand_over(std::size_t count) {
    if (count == 0) return;
    if (stage == Stage::Data) append(std::string_view(buffer).substr(0, count));
    buffer.erase(0, count);
  }

  bool read_headers() {
    std::size_t end = buffer.starts_with("\r\n") ? 0 : buffer.find("\r\n\r\n", header_scanned);
    if (end == std::string::npos) {
      // The last three bytes may begin the CRLFCRLF that ends a block still within the limit.
      if (buffer.size() > limits.max_part_header_bytes + 3) malformed("part headers are too large");
      header_scanned = buffer.size() < 3 ? 0 : buffer.size() - 3;  // resume where a CRLFCRLF could start
      return false;
    }
    if (end > limits.max_part_header_bytes) malformed("part headers are too large");
    start_part(std::string_view(buffer).substr(0, end));
    buffer.erase(0, end == 0 ? 2 : end + 4);
    header_scanned = 0;
    stage = Stage::Data;
    return true;
  }

  static std::vector<std::pair<std::string, std::string>> header_lines(std::string_view block) {
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t start = 0;
    while (start < block.size()) {
      std::size_t end = std::min(block.find("\r\n", start), block.size());
      std::string_view line = block.substr(start, end - start);
      start = end + 2;
      if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !fields.empty()) {  // folded continuation
        fields.back().second += " " + std::string(core::trim(line));
        continue;
      }
      auto colon = line.find(':');
      if (colon == std::string_view::npos || core::trim(line.substr(0, colon)).empty()) malformed("bad part header line");
      fields.emplace_back(core::trim(line.substr(0, colon)), core::trim(line.substr(colon + 1)));
    }
    return fields;
  }

  void start_part(std::string_view block) {
    part = MultipartPart{};
    for (const auto& [name, value] : header_lines(block)) part.headers.add(name, value);
    auto disposition = part.headers.get("Content-Disposition");
    if (!disposition) malformed("part without Content-Disposition");
    HeaderValue value = parse_header_value(*disposition);
    const std::string* name = value.param("name");
    if (value.value != "form-data" || !name) malformed("part without a form-data name");
    part.name = *name;
    if (const std::string* extended = value.param("filename*")) part.filename = decode_extended_value(*extended);
    if (!part.filename)
      if (const std::string* plain = value.param("filename")) part.filename = *plain;
    part.content_type = std::string(part.headers.get("Content-Type").value_or(""));
    if (part.filename && expected_body > fed)
      // What is still to come of the body bounds the part; `buffer` holds bytes already counted in `fed`.
      part.data.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(expected_body - fed + buffer.size(), limits.max_file_bytes + 1)));
  }

  void append(std::string_view bytes) {
    part.size += bytes.size();
    std::size_t limit = part.filename ? limits.max_file_bytes : limits.max_field_bytes;
    if (!part.filename && part.size > limit)
      throw HttpError(413, "Multipart field '" + part.name + "' exceeds " + std::to_string(limit) + " bytes");
    std::size_t keep = std::min(bytes.size(), limit + 1 > part.data.size() ? limit + 1 - part.data.size() : 0);
    if (part.data.size() + keep > part.data.capacity())
      // Grow by half, and never past what the limit lets the part keep.
      part.data.reserve(std::min(limit + 1, std::max(part.data.size() + keep, part.data.capacity() + part.data.capacity() / 2)));
    part.data.append(bytes.substr(0, keep));
    part.exceeded = part.size > limit;
  }
};

MultipartParser::MultipartParser(std::string_view content_type, MultipartLimits limits)
    : state_(std::make_shared<State>()) {
  state_->limits = limits;
  state_->delimiter = "\r\n--" + boundary_of(content_type);
}

void MultipartParser::expect_body(std::uint64_t bytes) { state_->expected_body = bytes; }

void MultipartParser::feed(std::string_view data) {
  if (state_->stage == State::Stage::Epilogue) return;
  state_->fed += data.size();
  state_->buffer.append(data);
  while (state_->step()) {
  }
}

MultipartForm MultipartParser::finish() {
  if (state_->stage != State::Stage::Epilogue) malformed("the closing boundary is missing");
  return std::move(state_->form);
}

}  // namespace corvantis::http
