// An MCP server's answers over streamable HTTP, through the real session (handshake, JSON or
// event-stream answers, the server's own requests, paging, size limit) and the tool-result conversion.
// The server is in-process: initialize is answered properly, and the answer to the operation under
// test (tools/call or tools/list, id 2) is the fuzzer's bytes with a status and media type it chose,
// delivered in pieces it chose. The outcome must not depend on the split; a converted result is valid
// UTF-8 and its size is bounded by the message limit. The id sniffing used for overlong stdio lines
// gets the same bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/core/text.h"
#include "corvantis/mcp/client.h"
#include "corvantis/net/transport.h"
#include "fuzz_support.h"
#include "mcp/jsonrpc.h"

namespace {

using corvantis::core::Json;
namespace mcp = corvantis::mcp;
namespace net = corvantis::net;
namespace fuzz = corvantis::fuzz;

constexpr std::size_t kMessageLimit = 1024;  // low enough for the fuzzer to pass it
constexpr int kStatuses[] = {200, 200, 200, 202, 400, 404, 500};

struct Script {
  bool list = false;  // tools/list instead of tools/call
  int status = 200;
  bool event_stream = false;
  std::string body;
  std::vector<std::string_view> pieces;
};

class ScriptedServer final : public net::Transport {
 public:
  explicit ScriptedServer(const Script& script, std::vector<std::string_view> pieces)
      : script_(script), pieces_(std::move(pieces)) {}

  net::HttpResponse send(const net::HttpRequest&) override { return net::HttpResponse{200, {}, ""}; }

  net::HttpResponse stream(const net::HttpRequest& request, const net::ResponseStartCallback& on_start,
                           const net::BodyChunkCallback& on_chunk) override {
    const Json message = Json::parse(request.body);
    net::HttpResponse response;
    std::vector<std::string_view> pieces;
    std::string handshake;
    if (message.value("method", "") == "initialize") {
      response.status = 200;
      response.headers = {{"content-type", "application/json"}, {"mcp-session-id", "s1"}};
      handshake = corvantis::core::dump_json(
          Json{{"jsonrpc", "2.0"},
               {"id", message["id"]},
               {"result", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}, {"serverInfo", {{"name", "f"}}}}}});
      pieces = {handshake};
    } else if (!message.contains("id") || !message.contains("method")) {
      response.status = 202;  // notifications and our answers to the server's requests
    } else {
      response.status = script_.status;
      response.headers = {{"content-type", script_.event_stream ? "text/event-stream" : "application/json"}};
      pieces = pieces_;
    }
    if (!on_start(response.status, response.headers)) throw net::TransportError(net::TransportError::Kind::Aborted, "aborted");
    for (std::string_view piece : pieces)
      if (!on_chunk(piece)) throw net::TransportError(net::TransportError::Kind::Aborted, "aborted");
    return response;
  }

 private:
  const Script& script_;
  std::vector<std::string_view> pieces_;
};

std::string run(const Script& script, const std::vector<std::string_view>& pieces) {
  ScriptedServer server(script, pieces);
  mcp::ServerParams params;
  params.name = "fuzz";
  params.transport = "streamable_http";
  params.url = "http://mcp.invalid/mcp";
  mcp::Limits limits;
  limits.max_message_bytes = kMessageLimit;
  auto session = mcp::make_session(params, limits, &server);
  std::string outcome;
  try {
    if (script.list) {
      for (const mcp::ToolInfo& tool : session->list_tools()) {
        fuzz::require(!tool.name.empty() && tool.input_schema.is_object(), "a listed tool has a name and a schema object");
        outcome += tool.name + "\n" + tool.description + "\n" + corvantis::core::dump_json(tool.input_schema) + "\n";
      }
    } else {
      const mcp::CallResult result = session->call_tool("echo", Json{{"text", "hi"}});
      fuzz::require(corvantis::core::is_valid_utf8(result.text), "a tool result is valid UTF-8");
      // Each content block adds at most a short label to what it held.
      fuzz::require(result.text.size() <= 2 * kMessageLimit + 64, "a tool result is bounded by the message limit");
      outcome = (result.is_error ? "error: " : "result: ") + result.text;
    }
  } catch (const mcp::McpError& e) {
    fuzz::require(corvantis::core::is_valid_utf8(e.what()), "an error text is valid UTF-8");
    outcome = "McpError " + e.type_name() + ": " + e.what();
  }
  session->close();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  Script script;
  script.list = provider.ConsumeBool();
  script.event_stream = provider.ConsumeBool();
  script.status = provider.PickValueInArray(kStatuses);
  script.body = provider.ConsumeBytesAsString(provider.ConsumeIntegralInRange<std::size_t>(0, provider.remaining_bytes()));
  for (std::string_view rest(script.body); !rest.empty();) {
    const std::size_t n = provider.remaining_bytes() > 0 ? provider.ConsumeIntegralInRange<std::size_t>(1, 128) : rest.size();
    script.pieces.push_back(rest.substr(0, std::min(n, rest.size())));
    rest.remove_prefix(std::min(n, rest.size()));
  }

  const std::string whole = run(script, {script.body});
  const std::string split = run(script, script.pieces);
  if (split != whole) std::fprintf(stderr, "whole: %.300s\nsplit: %.300s\n", whole.c_str(), split.c_str());
  fuzz::require(split == whole, "the outcome does not depend on how the answer is split");

  const Json message = corvantis::core::parse_json_or_discarded(script.body);
  if (message.is_object()) {
    try {
      const mcp::CallResult result = mcp::jsonrpc::to_call_result(message);
      fuzz::require(corvantis::core::is_valid_utf8(result.text), "a converted result is valid UTF-8");
    } catch (const mcp::McpError& e) {
      fuzz::require(e.type_name() == "ProtocolError", "an answer without a result is a protocol error");
    }
  }
  const std::size_t half = script.body.size() / 2;
  if (auto id = mcp::jsonrpc::sniff_response_id(std::string_view(script.body).substr(0, half),
                                                  std::string_view(script.body).substr(half))) {
    fuzz::require(script.body.find(std::to_string(*id)) != std::string::npos, "a sniffed id appears in the text");
  }
  return 0;
}
