#include "summarized_refs.h"

#include <stdexcept>
#include <unordered_map>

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

// Finds a message's position: first where the previous one ended (the usual case), else by id.
class PositionFinder {
 public:
  explicit PositionFinder(const std::vector<Message>& messages) : messages_(messages) {}

  std::size_t find(const std::string& id, std::size_t hint) {
    if (hint < messages_.size() && messages_[hint].id == id) return hint;
    if (by_id_.empty()) {
      for (std::size_t i = 0; i < messages_.size(); ++i) by_id_.emplace(messages_[i].id, i);
    }
    auto it = by_id_.find(id);
    return it == by_id_.end() ? std::string::npos : it->second;
  }

 private:
  const std::vector<Message>& messages_;
  std::unordered_map<std::string, std::size_t> by_id_;
};

}  // namespace

Json encode_summarized(const std::vector<Message>& summarized, const std::vector<Message>& messages) {
  Json out = Json::array();
  PositionFinder finder(messages);
  std::size_t next = std::string::npos;
  for (const Message& message : summarized) {
    std::size_t pos = finder.find(message.id, next);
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
