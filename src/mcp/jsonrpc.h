// JSON-RPC 2.0 as MCP uses it: building messages, answering the server's own requests, and reading
// the parts of answers the client needs (protocol versions, tool lists, tool results). Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvantis/core/json.h"
#include "corvantis/mcp/client.h"

namespace corvantis::mcp::jsonrpc {

// The protocol version the client asks for, and every version it accepts when a server answers an
// earlier one.
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
bool is_supported_protocol_version(std::string_view version);

core::Json request(long long id, const std::string& method, const core::Json& params);
core::Json notification(const std::string& method, const core::Json& params);

enum class MessageKind { Request, Notification, Response, Invalid };
MessageKind kind_of(const core::Json& message);

// The answer to a request the server sent us: ping -> {}, roots/list -> no roots, anything else ->
// "method not found".
core::Json answer_server_request(const core::Json& request);

// The integer id of a response whose text was too long to keep, guessed from its first or last bytes
// (servers put "id" first or last); nullopt when neither shows it.
std::optional<long long> sniff_response_id(std::string_view head, std::string_view tail);

// The initialize request's parameters.
core::Json initialize_params();

// Appends the tools of one tools/list page (malformed entries are skipped).
void append_tools(const core::Json& result, std::vector<ToolInfo>& tools);

// A tools/call answer (the whole response message) as the agent sees it. Throws McpError
// ("ProtocolError") when it holds neither a result object nor an error.
CallResult to_call_result(const core::Json& response);

// "<message> (code <n>)" of a JSON-RPC error object.
std::string error_text(const core::Json& error);

}  // namespace corvantis::mcp::jsonrpc
