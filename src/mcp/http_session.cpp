// The streamable HTTP transport: every message is POSTed to the server's one endpoint; a request is
// answered with a JSON body or with an event stream that carries the answer (and possibly the
// server's own requests and notifications first). The session id the server hands out at
// initialize goes with every later message; a 404 for it means the server forgot the session, which
// is initialised again once.
#include "http_session.h"

#include <atomic>
#include <mutex>

#include "client_session.h"
#include "corvantis/core/text.h"
#include "corvantis/core/utf8_cut.h"
#include "corvantis/net/http_client.h"
#include "corvantis/net/sse_parser.h"
#include "corvantis/net/transport.h"
#include "jsonrpc.h"

namespace corvantis::mcp {
namespace {

using core::Json;
using namespace std::chrono_literals;

constexpr std::size_t kErrorExcerptBytes = 200;
constexpr auto kConnectLimit = 10s;
constexpr auto kDeleteLimit = 5s;

// The server no longer knows the session `id`.
struct SessionGone {
  std::string id;
};

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && core::to_lower(std::string(text.substr(0, prefix.size()))) == prefix;
}

class HttpChannel final : public Channel {
 public:
  HttpChannel(const ServerParams& params, const Limits& limits, net::Transport& transport)
      : name_(params.name), url_(params.url), headers_(params.headers), limits_(limits), transport_(transport) {}

  ~HttpChannel() override { end("the session was closed"); }

  Json request(const std::string& method, const Json& params, const Wait& wait) override {
    for (int attempt = 0;; ++attempt) {
      const long long id = next_id_++;
      try {
        return *post(jsonrpc::request(id, method, params), id, wait);
      } catch (const SessionGone& gone) {
        if (attempt > 0 || method == "initialize")
          throw McpError("ConnectionError", "server '" + name_ + "' does not know its session any more (HTTP 404)");
        initialise_again(gone, wait);
      }
    }
  }

  void notify(const std::string& method, const Json& params, const Wait& wait) override {
    try {
      post(jsonrpc::notification(method, params), std::nullopt, wait);
    } catch (const SessionGone&) {
      throw McpError("ConnectionError", "server '" + name_ + "' does not know its session any more (HTTP 404)");
    }
  }

  void set_protocol_version(const std::string& version) override {
    std::lock_guard lock(mutex_);
    protocol_version_ = version;
  }

  bool alive() const override { return !ended_; }

  // Ends the session on the server too (a DELETE with its id; servers may refuse it, which is fine).
  void end(const std::string&) override {
    if (ended_.exchange(true)) return;
    std::string session;
    {
      std::lock_guard lock(mutex_);
      session = session_id_;
    }
    if (session.empty()) return;
    net::HttpRequest request;
    request.method = "DELETE";
    request.url = url_;
    add_headers(request, session);
    request.connect_timeout = kConnectLimit;
    request.timeout = kDeleteLimit;
    try {
      transport_.send(request);
    } catch (const std::exception&) {
    }
  }

 private:
  void add_headers(net::HttpRequest& request, const std::string& session) {
    for (const auto& [name, value] : headers_) request.header(name, value);
    std::lock_guard lock(mutex_);
    if (!session.empty()) request.header("Mcp-Session-Id", session);
    if (!protocol_version_.empty()) request.header("MCP-Protocol-Version", protocol_version_);
  }

  std::string session_id() {
    std::lock_guard lock(mutex_);
    return session_id_;
  }

  void initialise_again(const SessionGone& gone, const Wait& wait) {
    std::lock_guard again(reinit_mutex_);
    {
      std::lock_guard lock(mutex_);
      if (session_id_ != gone.id) return;  // another thread already did
      session_id_.clear();
      protocol_version_.clear();
    }
    handshake(*this, name_, wait);
  }

  // An HTTP error status as an McpError, with a short excerpt of the body that holds none of the
  // configured header values (a server may echo a token back).
  McpError status_error(int status, const std::string& body) const {
    // Whole characters only, and any bytes that are not UTF-8 replaced: the text ends up in JSON.
    const std::string_view head =
        std::string_view(body).substr(0, body.size() > kErrorExcerptBytes ? core::utf8_cut(body, kErrorExcerptBytes) : body.size());
    std::string excerpt = core::utf8_replace(head);
    for (char& c : excerpt)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    for (const auto& [header, value] : headers_) {
      if (value.size() < 4) continue;
      for (auto at = excerpt.find(value); at != std::string::npos; at = excerpt.find(value, at)) excerpt.replace(at, value.size(), "[hidden]");
    }
    excerpt = std::string(core::trim(excerpt));
    const bool unreachable = status >= 500 || status == 401 || status == 403 || status == 404 || status == 407 || status == 408 || status == 429;
    return McpError(unreachable ? "ConnectionError" : "McpError",
                    "server '" + name_ + "' answered HTTP " + std::to_string(status) + (excerpt.empty() ? "" : ": " + excerpt));
  }

  McpError transport_failure(const net::TransportError& e, bool overlong, const Json& message, const Wait& wait) const {
    if (overlong) return message_too_large(name_, limits_);
    if (e.kind() == net::TransportError::Kind::Timeout || e.kind() == net::TransportError::Kind::Aborted || wait.expired())
      return timeout_or_cancelled(name_, message.value("method", "a request"), wait);
    return McpError("ConnectionError", "cannot reach server '" + name_ + "': " + e.what());
  }

  // POSTs one message; for a request (an `id`), returns its answer. Throws McpError or SessionGone.
  std::optional<Json> post(const Json& message, std::optional<long long> id, const Wait& wait) {
    if (wait.expired() || wait.stop.stop_requested()) throw timeout_or_cancelled(name_, message.value("method", "a request"), wait);
    const std::string session = session_id();
    net::HttpRequest request;
    request.method = "POST";
    request.url = url_;
    request.json(message);
    request.header("Accept", "application/json, text/event-stream");
    add_headers(request, session);
    request.timeout = wait.remaining();
    request.connect_timeout = std::min<std::chrono::milliseconds>(kConnectLimit, wait.remaining());
    request.stop = wait.stop;

    int status = 0;
    bool stream = false;
    bool overlong = false;
    std::string given_session, body;
    std::optional<Json> answer;
    // An event holds one message and the few bytes that frame it; a longer one is refused while it
    // is still being received, however the stream arrives.
    net::SseParser parser([&](const net::SseEvent& event) {
      Json received = core::parse_json_or_discarded(event.data);
      if (received.is_array()) {
        for (const Json& item : received) take(item, id, answer);
      } else {
        take(received, id, answer);
      }
    }, limits_.max_message_bytes + 4096);
    auto on_start = [&](int code, const std::vector<std::pair<std::string, std::string>>& headers) {
      status = code;
      for (const auto& [name, value] : headers) {
        if (name == "content-type") stream = starts_with_ci(value, "text/event-stream");
        if (name == "mcp-session-id") given_session = value;
      }
      return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
      if (status >= 400) {
        // Only an excerpt is kept, so the message limit does not apply; one byte past the excerpt
        // shows whether its last character goes on.
        if (body.size() <= kErrorExcerptBytes) body.append(chunk);
        return true;
      }
      if (!stream) {
        body.append(chunk);
        overlong = body.size() > limits_.max_message_bytes;
        return !overlong;
      }
      try {
        parser.feed(chunk);
      } catch (const net::SseError&) {
        overlong = true;
        return false;
      }
      return !answer;  // the rest of the stream is not needed
    };

    try {
      transport_.stream(request, on_start, on_chunk);
      if (stream) parser.finish();
    } catch (const net::TransportError& e) {
      // Once the answer is in, the rest of the stream was abandoned on purpose.
      if (!answer) throw transport_failure(e, overlong, message, wait);
    } catch (const net::SseError&) {
      throw message_too_large(name_, limits_);  // the last event, unterminated
    }

    if (status == 404 && !session.empty()) throw SessionGone{session};
    if (status >= 400 || status < 200) throw status_error(status, body);
    if (!given_session.empty()) {
      std::lock_guard lock(mutex_);
      if (session_id_.empty()) session_id_ = given_session;
    }
    if (!id) return std::nullopt;
    if (!stream) {
      Json received = core::parse_json_or_discarded(body);
      if (received.is_array()) {
        for (const Json& item : received) take(item, id, answer);
      } else {
        take(received, id, answer);
      }
    }
    if (!answer) throw McpError("ProtocolError", "server '" + name_ + "' did not answer " + message.value("method", "a request"));
    return answer;
  }

  // One message received while waiting for the answer to `id`.
  void take(const Json& received, std::optional<long long> id, std::optional<Json>& answer) {
    switch (jsonrpc::kind_of(received)) {
      case jsonrpc::MessageKind::Response:
        // The first answer counts: a repeated one may come in the same piece or never be read.
        if (!answer && id && received["id"].is_number_integer() && received["id"].get<long long>() == *id) answer = received;
        return;
      case jsonrpc::MessageKind::Request:
        reply(jsonrpc::answer_server_request(received));
        return;
      default:
        return;  // notifications and anything unreadable
    }
  }

  // Our answer to a server's request, POSTed on its own.
  void reply(const Json& answer) {
    try {
      post(answer, std::nullopt, Wait::within(std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit), {}));
    } catch (const std::exception&) {
      // The server asked something we cannot reach it to answer; it will time out on its side.
    } catch (const SessionGone&) {
    }
  }

  const std::string name_;
  const std::string url_;
  const std::map<std::string, std::string> headers_;
  const Limits limits_;
  net::Transport& transport_;
  std::atomic<long long> next_id_{1};
  std::atomic<bool> ended_{false};
  std::mutex reinit_mutex_;
  std::mutex mutex_;  // guards session_id_ and protocol_version_
  std::string session_id_;
  std::string protocol_version_;
};

class HttpSession final : public McpSession {
 public:
  HttpSession(const ServerParams& params, const Limits& limits, net::Transport& transport)
      : McpSession(params, limits), transport_(transport) {}

 protected:
  std::shared_ptr<Channel> open(const Wait& wait) override {
    return initialised(std::make_shared<HttpChannel>(params(), limits(), transport_), wait);
  }

 private:
  net::Transport& transport_;
};

}  // namespace

std::shared_ptr<Session> make_http_session(const ServerParams& params, const Limits& limits, net::Transport* transport) {
  if (!params.url.starts_with("http://") && !params.url.starts_with("https://"))
    throw McpError("McpError", "server '" + params.name + "' needs an http:// or https:// url");
  return std::make_shared<HttpSession>(params, limits, transport ? *transport : net::CurlTransport::shared());
}

}  // namespace corvantis::mcp
