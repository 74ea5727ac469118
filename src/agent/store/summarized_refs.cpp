#include "summarized_refs.h"

#include <stdexcept>

namespace corvantis::agent {

using core::Json;

bool same_message(const Message& a, const Message& b) {
  if (a.type != b.type || a.id != b.id || a.tool_call_id != b.tool_call_id || a.name != b.name) return false;
  if (a.content != b.content || a.usage != b.usage || a.tool_calls.size() != b.tool_calls.size()) return false;
  for (std::size_t i = 0; i < a.tool_calls.size(); ++i) {
    const ToolCall& x = a.tool_calls[i];
    const ToolCall& y = b.tool_calls[i];
    if (x.id != y.id || x.name != y.name || x.args != y.args) return false;
  }
  return true;
}

namespace {

// A message's position: where the previous one ended (the usual case), else by a scan from the end,
// where the model's window of messages lies. npos when the thread has no message with that id.
std::size_t find_position(const std::vector<Message>& messages, const std::string& id, std::size_t hint) {
  if (hint < messages.size() && messages[hint].id == id) return hint;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].id == id) return i;
  }
  return std::string::npos;
}

}  // namespace

Json encode_summarized(const std::vector<Message>& summarized, const std::vector<Message>& messages) {
  Json out = Json::array();
  // A window that ends the conversation is the usual shape: guess its start.
  std::size_t next = messages.size() >= summarized.size() ? messages.size() - summarized.size() : std::string::npos;
  for (const Message& message : summarized) {
    std::size_t pos = find_position(messages, message.id, next);
    if (pos == std::string::npos || !same_message(messages[pos], message)) {
      out.push_back(to_json(message));
      next = std::string::npos;
      continue;
    }
    if (!out.empty() && out.back().is_array() && out.back()[1].get<std::size_t>() == pos) {
      out.back()[1] = pos + 1;
    } else {
      out.push_back(Json::array({pos, pos + 1}));
    }
    next = pos + 1;
  }
  return out;
}

std::vector<Message> decode_summarized(const Json& encoded, const std::vector<Message>& messages) {
  std::vector<Message> out;
  if (!encoded.is_array()) return out;
  for (const Json& entry : encoded) {
    if (!entry.is_array()) {
      out.push_back(message_from_json(entry));
      continue;
    }
    auto start = entry.at(0).get<std::size_t>();
    auto end = entry.at(1).get<std::size_t>();
    if (start > end || end > messages.size()) throw std::runtime_error("snapshot refers to messages the thread lacks");
    out.insert(out.end(), messages.begin() + static_cast<std::ptrdiff_t>(start),
               messages.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

}  // namespace corvantis::agent
