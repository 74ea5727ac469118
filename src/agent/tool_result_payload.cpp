/*
 * Builds the JSON payload that describes one tool result: tool name and id, plus command, tail,
 * exit code and diff fields taken from object-shaped content, and a preview capped at 800
 * characters. Content that is a JSON string is parsed first, so a tool returning a serialized
 * object yields the same fields as one returning an object.
 */
#include "corvantis/agent/stream_bridge.h"
#include "corvantis/core/text.h"

namespace corvantis::agent {

using core::Json;

namespace {

// Longest "tail" copied into the payload, cut with core::utf8_prefix.
constexpr std::size_t kTailChars = 65536;
constexpr std::size_t kJsonPreviewChars = 400;
constexpr std::size_t kPreviewChars = 800;

Json parsed_content(const Json& content) {
  if (content.is_object()) return content;
  if (!content.is_string()) return nullptr;
  Json parsed = core::parse_json_or_discarded(content.get<std::string>());
  // Text that fails to parse becomes null, so plain text results get only a preview. Parsed arrays
  // or numbers are kept but ignored by the field extraction, which needs an object.
  return parsed.is_discarded() ? Json(nullptr) : parsed;
}

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : core::dump_json(value); }

std::string preview_of(const Message& result, const Json& parsed) {
  // A write_file result is summarised rather than shown, e.g. "wrote 12 bytes → src/a.txt"; a
  // missing "bytes" shows 0 and a missing "path" shows nothing.
  if (result.name == "write_file" && !parsed.is_null()) {
    const Json bytes = parsed.is_object() ? parsed.value("bytes", Json(0)) : Json(0);
    const Json path = parsed.is_object() ? parsed.value("path", Json("")) : Json("");
    return "wrote " + text_of(bytes) + " bytes → " + text_of(path);
  }
  if (result.content.is_string()) return result.content.get<std::string>();
  // Non-string content is dumped in the spaced style and cut to 400 here, before the 800 cap
  // applies to the preview as a whole.
  return core::utf8_prefix(core::dump_json(result.content, core::JsonStyle::Spaced), kJsonPreviewChars);
}

}  // namespace

Json tool_result_payload(const Message& result) {
  Json payload{{"tool", result.name}, {"tool_id", result.tool_call_id}};
  const Json parsed = parsed_content(result.content);
  if (parsed.is_object()) {
    // An empty command string is left out of the payload.
    if (auto it = parsed.find("command"); it != parsed.end() && it->is_string() && !it->get<std::string>().empty()) {
      payload["command"] = *it;
    }
    if (auto it = parsed.find("tail"); it != parsed.end() && it->is_string()) {
      payload["tail"] = core::utf8_prefix(it->get<std::string>(), kTailChars);
    }
    if (auto it = parsed.find("exit_code"); it != parsed.end() && it->is_number_integer()) payload["exit_code"] = *it;
    auto before = parsed.find("before"), after = parsed.find("after"), path = parsed.find("path");
    // Diff fields are added only when "before", "after" and "path" are all present and all
    // strings; write_file's result has exactly this shape.
    if (before != parsed.end() && after != parsed.end() && path != parsed.end() && before->is_string() &&
        after->is_string() && path->is_string()) {
      payload["diff_before"] = *before;
      payload["diff_after"] = *after;
      payload["diff_path"] = *path;
    }
  }
  payload["preview"] = core::utf8_prefix(preview_of(result, parsed), kPreviewChars);
  return payload;
}

}  // namespace corvantis::agent
