// The line framing of a child's standard output (MCP servers over stdio, the framework tool's streamed
// lines): core::LineBuffer fed in input-chosen pieces gives the same lines as fed whole, pieces stay
// within max_line, and no byte but a line ending goes missing.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "corvantis/core/line_buffer.h"
#include "fuzz_support.h"

namespace {

using Lines = std::vector<std::pair<std::string, bool>>;

Lines line_buffer_drain(corvantis::core::LineBuffer& buffer, bool at_end) {
  Lines out;
  while (auto line = at_end ? buffer.finish() : buffer.next_line()) out.emplace_back(*line, buffer.line_continues());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvantis;
  FuzzedDataProvider input(data, size);
  const std::size_t max_line = input.ConsumeIntegralInRange<std::size_t>(0, 64);
  std::vector<std::size_t> cuts;
  for (std::size_t n = input.ConsumeIntegralInRange<std::size_t>(0, 16); n > 0; --n)
    cuts.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 256));
  const std::string text = input.ConsumeRemainingBytesAsString();

  core::LineBuffer whole(max_line);
  whole.append(text);
  Lines expected = line_buffer_drain(whole, false);
  for (auto& line : line_buffer_drain(whole, true)) expected.push_back(std::move(line));

  core::LineBuffer pieces(max_line);
  Lines got;
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    const std::size_t n = std::min(cut, text.size() - at);
    pieces.append(std::string_view(text).substr(at, n));
    at += n;
    for (auto& line : line_buffer_drain(pieces, false)) got.push_back(std::move(line));
  }
  pieces.append(std::string_view(text).substr(at));
  for (auto& line : line_buffer_drain(pieces, false)) got.push_back(std::move(line));
  for (auto& line : line_buffer_drain(pieces, true)) got.push_back(std::move(line));
  fuzz::require(got == expected, "the lines do not depend on how the input was split");

  // Nothing but line endings goes missing: with every "\r" and "\n" left out, the lines joined are
  // the input.
  const auto without_endings = [](std::string_view value) {
    std::string out;
    for (char c : value)
      if (c != '\r' && c != '\n') out += c;
    return out;
  };
  std::string joined;
  for (const auto& [line, continues] : expected) {
    if (max_line > 0) fuzz::require(line.size() <= max_line, "a piece stays within max_line");
    fuzz::require(line.find('\n') == std::string::npos, "a line holds no line feed");
    joined += line;
  }
  fuzz::require(without_endings(joined) == without_endings(text), "the lines hold every byte of the input");
  return 0;
}
