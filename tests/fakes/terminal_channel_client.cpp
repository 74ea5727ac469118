/*
 * Wraps a WsClient for the terminal channel, sending JSON as text frames and parsing each frame it
 * reads. next() is the only reader, and until(), output_contains() and create() are built on it.
 * All three treat a null message as the end of the stream.
 */
#include "fakes/terminal_channel_client.h"

namespace corvantis::testing {

using nlohmann::json;

TerminalChannelClient::TerminalChannelClient(int port, const std::string& path) : ws_(port, path) {}
TerminalChannelClient::TerminalChannelClient(WsClientOptions options) : ws_(std::move(options)) {}

bool TerminalChannelClient::send(const json& message) { return ws_.send_text(message.dump()); }

json TerminalChannelClient::next() {
  auto text = ws_.read();
  // json::parse throws on a frame that is not valid JSON; a missing frame yields a null value.
  return text ? json::parse(*text) : json();
}

json TerminalChannelClient::until(const std::string& type, std::string* output) {
  for (;;) {
    json m = next();
    // Messages of other types are thrown away, apart from "output" data, which goes into output
    // when it is given.
    if (m.is_null() || m["type"] == type) return m;
    if (output && m["type"] == "output") *output += m["data"].get<std::string>();
  }
}

bool TerminalChannelClient::output_contains(const std::string& needle, std::string* seen) {
  std::string all;
  while (all.find(needle) == std::string::npos) {
    json m = next();
    // A null message means the stream ended, and the final check then reports whether the needle
    // arrived.
    if (m.is_null()) break;
    if (m["type"] == "output") all += m["data"].get<std::string>();
  }
  if (seen) *seen = all;
  return all.find(needle) != std::string::npos;
}

std::string TerminalChannelClient::create(const std::string& title) {
  // The create request has an empty session_id, and the server's "created" reply carries the new
  // one.
  send({{"session_id", ""}, {"type", "create"}, {"data", title}});
  json created = until("created");
  return created.is_null() ? "" : created["session_id"].get<std::string>();
}

}  // namespace corvantis::testing
