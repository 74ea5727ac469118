// The streaming multipart parser: limits, the boundary and the cut points of the body come from the
// input; the body is fed once whole and once in those pieces, as the server feeds what arrives. Both
// must give the same parts or the same refusal, and the size bounds hold.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvantis/http/errors.h"
#include "corvantis/http/multipart.h"
#include "fuzz_support.h"

namespace {

using namespace corvantis;

struct Outcome {
  std::optional<http::MultipartForm> form;
  int status = 0;
  std::string message;
};

Outcome parse(const std::string& content_type, const http::MultipartLimits& limits, std::string_view body,
              const std::vector<std::size_t>& cuts) {
  Outcome outcome;
  try {
    http::MultipartParser parser(content_type, limits);
    parser.expect_body(body.size());
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      parser.feed(body.substr(at, cut - at));
      at = cut;
    }
    parser.feed(body.substr(at));
    outcome.form = parser.finish();
  } catch (const http::HttpError& error) {
    outcome.status = error.status();
    outcome.message = error.what();
  }
  return outcome;
}

void check_bounds(const http::MultipartForm& form, const http::MultipartLimits& limits) {
  fuzz::require(form.parts.size() <= limits.max_parts, "at most max_parts parts");
  for (const http::MultipartPart& part : form.parts) {
    const std::size_t limit = part.filename ? limits.max_file_bytes : limits.max_field_bytes;
    fuzz::require(part.data.size() <= limit + 1, "a part keeps at most limit + 1 bytes");
    fuzz::require(part.data.size() == std::min(part.size, limit + 1), "a part keeps what it received, up to its room");
    fuzz::require(part.exceeded == (part.size > limit), "exceeded says whether the size passed the limit");
    fuzz::require(part.filename || !part.exceeded, "a field over its limit is refused, not kept");
  }
}

bool same_parts(const http::MultipartForm& a, const http::MultipartForm& b) {
  if (a.parts.size() != b.parts.size()) return false;
  for (std::size_t i = 0; i < a.parts.size(); ++i) {
    const http::MultipartPart& x = a.parts[i];
    const http::MultipartPart& y = b.parts[i];
    if (x.name != y.name || x.filename != y.filename || x.content_type != y.content_type || x.data != y.data ||
        x.size != y.size || x.exceeded != y.exceeded)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // Small limits, so that every bound is within reach of short inputs.
  http::MultipartLimits limits;
  limits.max_file_bytes = input.ConsumeIntegralInRange<std::size_t>(0, 64);
  limits.max_field_bytes = input.ConsumeIntegralInRange<std::size_t>(0, 64);
  limits.max_parts = input.ConsumeIntegralInRange<std::size_t>(1, 8);
  limits.max_part_header_bytes = input.ConsumeIntegralInRange<std::size_t>(0, 300);
  const std::string content_type = "multipart/form-data; boundary=" + input.ConsumeRandomLengthString(80);
  std::vector<std::size_t> pieces;
  for (std::size_t count = input.ConsumeIntegralInRange<std::size_t>(0, 16); count > 0; --count)
    pieces.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 64));
  const std::string body = input.ConsumeRemainingBytesAsString();

  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  for (std::size_t piece : pieces) {
    at = std::min(at + piece, body.size());
    cuts.push_back(at);
  }
  // The rest of the body one byte at a time when the pieces run out early: the hardest split there is.
  const bool bytewise = !pieces.empty() && pieces.back() == 0;
  if (bytewise)
    while (at < body.size()) cuts.push_back(++at);

  const Outcome whole = parse(content_type, limits, body, {});
  const Outcome split = parse(content_type, limits, body, cuts);
  fuzz::require(whole.status == split.status, "the same refusal whatever the split");
  fuzz::require(whole.message == split.message, "the same reason whatever the split");
  if (whole.status != 0) {
    fuzz::require(whole.status == 400 || whole.status == 413, "a refusal is 400 or 413");
    return 0;
  }
  check_bounds(*whole.form, limits);
  fuzz::require(same_parts(*whole.form, *split.form), "the same parts whatever the split");
  return 0;
}
