// The /ws/terminal message exchange on top of WsClient, for the terminal's in-process and
// end-to-end tests: JSON messages out, parsed messages in, and waits for a reply type or for text in
// the output stream. Every wait is bounded by the client's read limit.
//
// Not thread-safe: one thread uses a client at a time.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "fakes/ws_client.h"

namespace corvantis::testing {

class TerminalChannelClient {
 public:
  TerminalChannelClient(int port, const std::string& path = "/ws/terminal");
  explicit TerminalChannelClient(WsClientOptions options);

  WsClient& ws() { return ws_; }
  bool send(const nlohmann::json& message);
  // The next message, parsed; null when none came.
  nlohmann::json next();
  // Messages up to and including the first of `type` (null when the stream ended first); the data of
  // output messages on the way is appended to `output`.
  nlohmann::json until(const std::string& type, std::string* output = nullptr);
  // Reads output until it contains `needle`; everything read goes to `seen`.
  bool output_contains(const std::string& needle, std::string* seen = nullptr);
  // Sends "create" and returns the new session's identifier ("" on failure).
  std::string create(const std::string& title = "");

 private:
  WsClient ws_;
};

}  // namespace corvantis::testing
