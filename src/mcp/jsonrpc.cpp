/*
 * Builds and reads the JSON-RPC 2.0 messages of the MCP client. It makes request and notification
 * bodies and sorts received messages by kind, so a transport can match responses by id, answer
 * server requests through answer_server_request and drop the rest. sniff_response_id reads a
 * response's id from the first or last bytes of its text without parsing the whole message.
 * tools/list and tools/call results become ToolInfo and CallResult, with binary and resource
 * content named and sized rather than inlined.
 */
#include "jsonrpc.h"

#include <array>
#include <regex>
#include <utility>

namespace corvantis::mcp::jsonrpc {
namespace {

using core::Json;

constexpr std::array<std::string_view, 4> kSupportedVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

bool has_string(const Json& object, const char* key) { return object.contains(key) && object[key].is_string(); }

std::string string_or(const Json& object, const char* key, std::string fallback) {
  return has_string(object, key) ? object[key].get<std::string>() : std::move(fallback);
}

// Decoded size of base64 text, without decoding it.
std::size_t base64_size(const std::string& data) {
  std::size_t padding = 0;
  for (auto it = data.rbegin(); it != data.rend() && *it == '='; ++it) ++padding;
  const std::size_t significant = data.size() - padding;
  return significant * 3 / 4;
}

// For example, an image with mimeType "image/png" and 8 unpadded data characters gives "[image:
// image/png, 6 bytes]"; missing data counts as 0 bytes.
std::string named_binary(const Json& block, const std::string& kind) {
  const std::string data = string_or(block, "data", "");
  return "[" + kind + ": " + string_or(block, "mimeType", "unknown type") + ", " + std::to_string(base64_size(data)) + " bytes]";
}

std::string resource_text(const Json& resource) {
  const std::string uri = string_or(resource, "uri", "unknown uri");
  // Inline text wins: the uri and blob size are shown only for a resource without a text string.
  if (has_string(resource, "text")) return resource["text"].get<std::string>();
  std::string text = "[resource: " + uri;
  if (has_string(resource, "mimeType")) text += ", " + resource["mimeType"].get<std::string>();
  if (has_string(resource, "blob")) text += ", " + std::to_string(base64_size(resource["blob"].get<std::string>())) + " bytes";
  return text + "]";
}

std::string block_text(const Json& block) {
  // A bad block becomes a placeholder instead of throwing, so the other blocks of the result still
  // reach the caller.
  if (!block.is_object()) return "[unreadable content]";
  const std::string type = string_or(block, "type", "");
  if (type == "text") return string_or(block, "text", "");
  if (type == "image" || type == "audio") return named_binary(block, type);
  if (type == "resource_link") return "[resource: " + string_or(block, "uri", "unknown uri") + "]";
  if (type == "resource" && block.contains("resource") && block["resource"].is_object()) return resource_text(block["resource"]);
  return "[" + (type.empty() ? std::string("unknown") : type) + " content]";
}

std::optional<long long> matched_id(std::string_view text, const std::regex& pattern, std::regex_constants::match_flag_type flags) {
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(text.begin(), text.end(), match, pattern, flags)) return std::nullopt;
  try {
    return std::stoll(match[1].str());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool is_supported_protocol_version(std::string_view version) {
  for (std::string_view known : kSupportedVersions)
    if (known == version) return true;
  return false;
}

Json request(long long id, const std::string& method, const Json& params) {
  Json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  return message;
}

Json notification(const std::string& method, const Json& params) {
  Json message{{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  return message;
}

MessageKind kind_of(const Json& message) {
  if (!message.is_object()) return MessageKind::Invalid;
  // Only an integer or string id counts; a null or fractional id makes the message neither a
  // request nor a response.
  const bool has_id = message.contains("id") && (message["id"].is_number_integer() || message["id"].is_string());
  // A method string decides between request and notification before result or error is looked at.
  if (has_string(message, "method")) return has_id ? MessageKind::Request : MessageKind::Notification;
  if (has_id && (message.contains("result") || message.contains("error"))) return MessageKind::Response;
  return MessageKind::Invalid;
}

// Precondition: `request` is of kind Request, since get<std::string> on a missing method would
// throw. The id is echoed back unchanged, whether integer or string.
Json answer_server_request(const Json& request) {
  const std::string method = request["method"].get<std::string>();
  Json answer{{"jsonrpc", "2.0"}, {"id", request["id"]}};
  if (method == "ping") {
    answer["result"] = Json::object();
  } else if (method == "roots/list") {
    answer["result"] = {{"roots", Json::array()}};
  } else {
    answer["error"] = {{"code", -32601}, {"message", "Method not found: " + method}};
  }
  return answer;
}

std::optional<long long> sniff_response_id(std::string_view head, std::string_view tail) {
  // The id must be the object's first member, or come right after "jsonrpc":"2.0";
  // match_continuous anchors this at the start of the 256-byte head. For example,
  // {"jsonrpc":"2.0","id":7,"result":{}} yields 7. At most 18 digits, so the value always fits a
  // long long.
  static const std::regex leading(R"re(^\s*\{(?:\s*"jsonrpc"\s*:\s*"2\.0"\s*,)?\s*"id"\s*:\s*(-?\d{1,18})\s*[,}])re");
  // The fallback: "id" as the last member before the closing brace, searched within the final 256
  // bytes.
  static const std::regex trailing(R"re([{,]\s*"id"\s*:\s*(-?\d{1,18})\s*\}\s*$)re");
  if (auto id = matched_id(head.substr(0, 256), leading, std::regex_constants::match_continuous)) return id;
  return matched_id(tail.size() > 256 ? tail.substr(tail.size() - 256) : tail, trailing, std::regex_constants::match_default);
}

Json initialize_params() {
  return Json{{"protocolVersion", std::string(kLatestProtocolVersion)},
              {"capabilities", Json::object()},
              {"clientInfo", {{"name", "corvantis-backend"}, {"version", "1.0.0"}}}};
}

void append_tools(const Json& result, std::vector<ToolInfo>& tools) {
  if (!result.contains("tools") || !result["tools"].is_array()) return;
  for (const Json& entry : result["tools"]) {
    // Entries without a non-empty string name are skipped; a non-object inputSchema leaves the
    // default empty object.
    if (!entry.is_object() || !has_string(entry, "name") || entry["name"].get<std::string>().empty()) continue;
    ToolInfo tool;
    tool.name = entry["name"].get<std::string>();
    tool.description = string_or(entry, "description", "");
    if (entry.contains("inputSchema") && entry["inputSchema"].is_object()) tool.input_schema = entry["inputSchema"];
    tools.push_back(std::move(tool));
  }
}

std::string error_text(const Json& error) {
  if (!error.is_object()) return "invalid error answer";
  std::string text = string_or(error, "message", "error");
  // For example, {"message":"bad","code":-32602} gives "bad (code -32602)"; a missing message
  // gives "error".
  if (error.contains("code") && error["code"].is_number_integer()) text += " (code " + std::to_string(error["code"].get<long long>()) + ")";
  return text;
}

CallResult to_call_result(const Json& response) {
  CallResult out;
  // An error member takes precedence over any result member in the same answer.
  if (response.contains("error")) {
    out.is_error = true;
    out.text = error_text(response["error"]);
    return out;
  }
  if (!response.contains("result") || !response["result"].is_object())
    throw McpError("ProtocolError", "tools/call was answered without a result object");
  const Json& result = response["result"];
  // Only a real boolean true sets is_error; a string "true" or a number does not.
  out.is_error = result.contains("isError") && result["isError"].is_boolean() && result["isError"].get<bool>();
  const bool has_content = result.contains("content") && result["content"].is_array() && !result["content"].empty();
  // Blocks are joined with one line feed between them. structuredContent is used only when content
  // is missing, not an array or empty; with neither, the text stays empty.
  if (has_content) {
    bool first = true;
    for (const Json& block : result["content"]) {
      if (!std::exchange(first, false)) out.text += '\n';
      out.text += block_text(block);
    }
  } else if (result.contains("structuredContent")) {
    out.text = core::dump_json(result["structuredContent"], core::JsonStyle::Spaced);
  }
  return out;
}

}  // namespace corvantis::mcp::jsonrpc
