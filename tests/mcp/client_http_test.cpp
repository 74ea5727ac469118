// The MCP client over streamable HTTP, against a scripted server behind the Transport seam: JSON and
// event-stream answers, the session id and protocol version headers, a forgotten session, DELETE on
// close, error statuses and time limits.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "corvantis/core/text.h"
#include "corvantis/net/transport.h"
#include "fakes/mcp_servers.h"

namespace corvantis::mcp {
namespace {

using core::Json;
using namespace std::chrono_literals;

// A streamable HTTP MCP server with one echo tool, answering in-process.
class ScriptedMcpHttp : public net::Transport {
 public:
  bool sse = false;              // answer requests with an event stream (a server ping first)
  // When set, initialize still hands out a fresh id and counts it, but the id is never stored, so
  // every later request carrying it hits the 404 branch in stream().
  bool forget_every_session = false;
  int error_status = 0;          // every POST answers this status with error_body
  std::string error_body;
  bool stall = false;            // requests other than initialize never answer
  std::string events_before;     // sse: more events before the answer
  bool answer_twice = false;     // sse: the answer again, with other text, right after it

  // One recorded request: its method, its headers keyed by lower-cased name, and its body parsed
  // as JSON.
  struct Seen {
    std::string method;
    std::map<std::string, std::string> headers;
    Json body;
  };

  // Returns a copy taken under the lock, so a test can inspect it while other threads may still be
  // recording requests.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Emptying the set makes the next request that carries an earlier id answer 404 Session not
  // found; started_ keeps counting, so the next id issued is new.
  void forget_sessions() {
    std::lock_guard lock(mutex_);
    sessions_.clear();
  }
  // Counts initialize requests answered, forgotten sessions included; the session ids are numbered
  // from this counter.
  int sessions_started() {
    std::lock_guard lock(mutex_);
    return started_;
  }

  // Only records the request and answers a bare 200 with no body; every scripted MCP answer comes
  // from stream().
  net::HttpResponse send(const net::HttpRequest& request) override {
    record(request);
    net::HttpResponse response;
    response.status = 200;
    return response;
  }

  // Checks run in a fixed order: a configured error status first, then an unknown session (404),
  // then a missing session on anything but initialize (400), then messages lacking a method or an
  // id (202). Only after those is a result built, so error_status fails even initialize.
  net::HttpResponse stream(const net::HttpRequest& request, const net::ResponseStartCallback& on_start,
                           const net::BodyChunkCallback& on_chunk) override {
    Seen message = record(request);
    // Read from the lower-cased copy, so the client may send the header in any case; an empty
    // string means no session.
    const std::string session = message.headers.count("mcp-session-id") ? message.headers["mcp-session-id"] : "";
    std::vector<std::pair<std::string, std::string>> headers;
    // Sends status and headers through on_start, then each chunk through on_chunk; either callback
    // returning false becomes an Aborted TransportError, as if the connection dropped. The
    // returned response has status and headers but no body, since the body already went out as
    // chunks; headers is captured by reference, so a session id pushed before the call is
    // included.
    auto answer = [&](int status, const std::string& type, const std::vector<std::string>& chunks) {
      if (!type.empty()) headers.emplace_back("content-type", type);
      if (!on_start(status, headers)) throw net::TransportError(net::TransportError::Kind::Aborted, "aborted");
      for (const auto& chunk : chunks)
        if (!on_chunk(chunk)) throw net::TransportError(net::TransportError::Kind::Aborted, "aborted");
      net::HttpResponse response;
      response.status = status;
      response.headers = headers;
      return response;
    };
    // The body goes out unchanged, so any header value echoed in it has to be hidden by the
    // client, as the error-status test checks.
    if (error_status != 0) return answer(error_status, "text/plain", {error_body});
    {
      std::lock_guard lock(mutex_);
      if (!session.empty() && !sessions_.count(session)) return answer(404, "text/plain", {"Session not found"});
    }
    const Json& body = message.body;
    const std::string method = body.value("method", "");
    // Any request other than initialize sent before a session id exists is refused here, so the
    // client has to send initialize first and then carry its id.
    if (method != "initialize" && session.empty()) return answer(400, "text/plain", {"Bad Request: Server not initialized"});
    // Notifications and the client's own answers to server requests, such as the ping reply, lack
    // a method or an id; they get 202 with no content type and no body.
    if (!body.contains("method") || !body.contains("id")) return answer(202, "", {});  // notifications, our answers
    Json result;
    if (method == "initialize") {
      std::lock_guard lock(mutex_);
      // Ids run session-1, session-2 and so on in the order initialize arrives; the counter rises
      // even when the id is not kept.
      const std::string id = "session-" + std::to_string(++started_);
      if (!forget_every_session) sessions_.insert(id);
      headers.emplace_back("mcp-session-id", id);
      // The server answers an older protocol version than the client asks for, so the tests can
      // check the client adopts the server's version in later headers.
      result = {{"protocolVersion", "2025-06-18"}, {"capabilities", {{"tools", Json::object()}}}};
    } else if (stall) {
      // Polls every 10 ms until request.timeout has passed, throwing Aborted as soon as
      // request.stop is requested and Timeout otherwise; with a 300 ms call limit that is about 30
      // polls. This only works if the client copies its time limit and stop token into each
      // request. initialize is handled in the branch above, so a stalled server still starts
      // sessions.
      for (auto until = std::chrono::steady_clock::now() + request.timeout; std::chrono::steady_clock::now() < until;) {
        if (request.stop.stop_requested()) throw net::TransportError(net::TransportError::Kind::Aborted, "stopped");
        std::this_thread::sleep_for(10ms);
      }
      throw net::TransportError(net::TransportError::Kind::Timeout, "timed out");
    } else if (method == "tools/list") {
      result = {{"tools", Json::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}})}};
    } else if (method == "tools/call") {
      // Echoes the text argument; a call without text answers an empty string.
      result = {{"content", Json::array({{{"type", "text"}, {"text", body["params"]["arguments"].value("text", "")}}})}};
    }
    // The request's id is copied back as it came; any other method that reaches here answers with
    // a null result.
    const std::string reply = core::dump_json(Json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", result}});
    if (!sse) return answer(200, "application/json", {reply});
    const std::string ping = core::dump_json(Json{{"jsonrpc", "2.0"}, {"id", "srv-ping"}, {"method", "ping"}});
    // The stream opens with an event holding only an id and empty data, then a ping request from
    // the server under id srv-ping, then events_before, then the answer; the client must answer
    // the ping and skip the rest to find its reply.
    std::string events = "id: 1\ndata: \n\nevent: message\ndata: " + ping + "\n\n" + events_before + "data: " + reply + "\n\n";
    // A second answer under the same id, with the text again, follows at once; the tests expect
    // the first answer to be the one returned.
    if (answer_twice)
      events += "data: " + core::dump_json(Json{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", {{"content", Json::array({{{"type", "text"}, {"text", "again"}}})}}}}) + "\n\n";
    // Cut at bytes 30 and 47: the event line ends at byte 28, so the first chunk ends with the d
    // of the ping's data field, and the second holds ata: plus the first 12 bytes of the ping
    // JSON, so the client must join lines across chunks.
    return answer(200, "text/event-stream", {events.substr(0, 30), events.substr(30, 17), events.substr(47)});
  }

 private:
  Seen record(const net::HttpRequest& request) {
    Seen message;
    message.method = request.method;
    // Header names are lower-cased so lookups match whatever case the client used; a name sent
    // twice keeps its last value.
    for (const auto& [name, value] : request.headers) message.headers[core::to_lower(name)] = value;
    message.body = core::parse_json_or_discarded(request.body);
    std::lock_guard lock(mutex_);
    seen_.push_back(message);
    return message;
  }

  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::set<std::string> sessions_;
  int started_ = 0;
};

// Requests go to the transport passed to make_session, so this URL only has to pass the scheme
// check; the Authorization header gives the error tests a value that must not appear in messages.
ServerParams scripted_params() {
  ServerParams params;
  params.name = "remote";
  params.transport = "streamable_http";
  params.url = "http://127.0.0.1:1/mcp";
  params.headers = {{"Authorization", "Bearer tok-secret-123"}};
  return params;
}

// Five seconds for starting and for each call, ample for a server that answers in-process; tests
// that want a time-out lower call_timeout.
Limits http_test_limits() {
  Limits limits;
  limits.start_timeout = 5s;
  limits.call_timeout = 5s;
  return limits;
}

TEST(McpHttpClientTest, JsonAnswersCarryTheSessionAndProtocolHeaders) {
  ScriptedMcpHttp server;
  auto session = make_session(scripted_params(), http_test_limits(), &server);
  EXPECT_EQ(testing::tool_names(session->list_tools()), std::vector<std::string>{"echo"});
  EXPECT_EQ(session->call_tool("echo", Json{{"text", "over http"}}).text, "over http");

  auto seen = server.seen();
  ASSERT_EQ(seen.size(), 4u);  // initialize, initialized, tools/list, tools/call
  EXPECT_EQ(seen[0].body["method"], "initialize");
  // The client offers a newer version than the 2025-06-18 the server answers; later headers must
  // switch to the server's.
  EXPECT_EQ(seen[0].body["params"]["protocolVersion"], "2025-11-25");
  EXPECT_FALSE(seen[0].headers.count("mcp-session-id"));
  EXPECT_EQ(seen[1].body["method"], "notifications/initialized");
  // Every request, the notification included, is a POST that accepts both JSON and an event stream
  // and carries the configured Authorization header.
  for (const auto& message : seen) {
    EXPECT_EQ(message.method, "POST");
    EXPECT_EQ(message.headers.at("accept"), "application/json, text/event-stream");
    EXPECT_EQ(message.headers.at("authorization"), "Bearer tok-secret-123");
  }
  // From the initialized notification on, each request carries session-1 and the negotiated
  // version, even the one answered with 202.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].headers["mcp-session-id"], "session-1");
    EXPECT_EQ(seen[i].headers["mcp-protocol-version"], "2025-06-18");
  }
}

TEST(McpHttpClientTest, EventStreamAnswersAndServerRequestsInTheStream) {
  ScriptedMcpHttp server;
  server.sse = true;
  auto session = make_session(scripted_params(), http_test_limits(), &server);
  ASSERT_EQ(session->list_tools().size(), 1u);
  EXPECT_EQ(session->call_tool("echo", Json{{"text", "streamed"}}).text, "streamed");
  int pings_answered = 0;
  for (const auto& message : server.seen())
    if (message.body.value("id", Json()) == "srv-ping" && message.body.value("result", Json()) == Json::object()) ++pings_answered;
  EXPECT_EQ(pings_answered, 3);  // one per request answered with a stream
}

TEST(McpHttpClientTest, ForgottenSessionIsInitialisedAgainOnce) {
  ScriptedMcpHttp server;
  auto session = make_session(scripted_params(), http_test_limits(), &server);
  ASSERT_EQ(session->list_tools().size(), 1u);
  // Dropping the server's sessions makes the next call answer 404; the client must start session-2
  // with a new initialize and retry the call once under it.
  server.forget_sessions();
  EXPECT_EQ(session->call_tool("echo", Json{{"text", "after 404"}}).text, "after 404");
  EXPECT_EQ(server.sessions_started(), 2);
  EXPECT_EQ(server.seen().back().headers["mcp-session-id"], "session-2");

  ScriptedMcpHttp forgetful;  // forgets every session at once: one new session, then the call fails
  forgetful.forget_every_session = true;
  auto doomed = make_session(scripted_params(), http_test_limits(), &forgetful);
  McpError e = testing::mcp_error_of([&] { doomed->list_tools(); });
  EXPECT_EQ(e.type_name(), "ConnectionError");
  // At most three initialize requests are allowed: some retrying, but no endless loop of new
  // sessions.
  EXPECT_LE(forgetful.sessions_started(), 3);
}

TEST(McpHttpClientTest, CloseDeletesTheSession) {
  ScriptedMcpHttp server;
  auto session = make_session(scripted_params(), http_test_limits(), &server);
  ASSERT_EQ(session->list_tools().size(), 1u);
  // Closing twice must send a single DELETE carrying the session id; the second close sends
  // nothing.
  session->close();
  session->close();
  auto seen = server.seen();
  int deletes = 0;
  for (const auto& message : seen)
    if (message.method == "DELETE") {
      ++deletes;
      EXPECT_EQ(message.headers.at("mcp-session-id"), "session-1");
    }
  EXPECT_EQ(deletes, 1);
}

TEST(McpHttpClientTest, ErrorStatusesNameTheStatusWithoutHeaderValues) {
  struct Case {
    int status;
    const char* type;
  };
  // 500 and 401 become ConnectionError while 400 stays a plain McpError; a fresh server per case
  // means initialize itself fails with the status.
  for (const Case& c : {Case{500, "ConnectionError"}, Case{401, "ConnectionError"}, Case{400, "McpError"}}) {
    ScriptedMcpHttp server;
    server.error_status = c.status;
    server.error_body = "refused; you sent Bearer tok-secret-123\n";
    McpError e = testing::mcp_error_of([&] { make_session(scripted_params(), http_test_limits(), &server)->list_tools(); });
    EXPECT_EQ(e.type_name(), c.type) << c.status;
    const std::string text = e.what();
    EXPECT_NE(text.find("HTTP " + std::to_string(c.status)), std::string::npos) << text;
    EXPECT_EQ(text.find("tok-secret-123"), std::string::npos) << text;
    // The body excerpt is kept in the message, but the token it echoes from the Authorization
    // header is replaced with [hidden].
    EXPECT_NE(text.find("refused; you sent [hidden]"), std::string::npos) << text;
  }
}

TEST(McpHttpClientTest, CallTimeLimitAndStopToken) {
  ScriptedMcpHttp server;
  Limits limits = http_test_limits();
  limits.call_timeout = 300ms;
  auto session = make_session(scripted_params(), limits, &server);
  ASSERT_EQ(session->list_tools().size(), 1u);
  server.stall = true;
  // With stall set, tools/call blocks until the 300 ms request time-out runs out in the transport,
  // which must surface as TimeoutError.
  EXPECT_EQ(testing::mcp_error_of([&] { session->call_tool("echo", Json{{"text", "x"}}); }).type_name(), "TimeoutError");

  limits.call_timeout = 30s;
  // A second session on the same server gets session-2; its 30 s limit leaves the stop token as
  // the only way the stalled call can end.
  auto patient = make_session(scripted_params(), limits, &server);
  std::stop_source stop;
  // After 200 ms the stop is requested; the transport sees it through request.stop, which must
  // surface as CancelledError rather than a time-out.
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  server.stall = false;
  ASSERT_EQ(patient->list_tools().size(), 1u);
  server.stall = true;
  EXPECT_EQ(testing::mcp_error_of([&] { patient->call_tool("echo", Json{{"text", "x"}}, stop.get_token()); }).type_name(),
            "CancelledError");
  stopper.join();
}

TEST(McpHttpClientTest, ErrorExcerptsAreWholeUtf8Characters) {
  struct Case {
    std::string body;
    std::string excerpt_end;  // how the message ends
  };
  const std::string a199(199, 'a');
  // Excerpts hold at most 200 bytes: 199 a plus the 2-byte é would make 201, so the é is dropped
  // whole, while 198 a plus é fits exactly and is kept. An invalid 0xFF byte becomes the
  // replacement character EF BF BD. Each message must be valid UTF-8 and end with the excerpt.
  for (const Case& c : {Case{a199 + "\xC3\xA9 more", a199}, Case{"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
                        Case{a199.substr(1) + "\xC3\xA9 more", a199.substr(1) + "\xC3\xA9"}}) {
    ScriptedMcpHttp server;
    server.error_status = 400;
    server.error_body = c.body;
    const std::string text =
        testing::mcp_error_of([&] { make_session(scripted_params(), http_test_limits(), &server)->list_tools(); }).what();
    EXPECT_TRUE(core::is_valid_utf8(text)) << text;
    EXPECT_TRUE(text.ends_with(c.excerpt_end)) << text;
  }

  Limits limits = http_test_limits();  // an error body longer than a message is still an HTTP error
  limits.max_message_bytes = 1024;
  ScriptedMcpHttp server;
  server.error_status = 400;
  server.error_body = std::string(5000, 'b');
  McpError e = testing::mcp_error_of([&] { make_session(scripted_params(), limits, &server)->list_tools(); });
  EXPECT_EQ(e.type_name(), "McpError");
  // Only the first 200 bytes of the 5000-byte body are quoted, and the 1024-byte message limit
  // does not turn this into a ProtocolError.
  EXPECT_NE(std::string(e.what()).find("answered HTTP 400: " + std::string(200, 'b')), std::string::npos) << e.what();
}

TEST(McpHttpClientTest, EventStreamsTakeTheFirstAnswerAndBoundEachEventNotTheWhole) {
  ScriptedMcpHttp twice;
  twice.sse = true;
  twice.answer_twice = true;
  auto session = make_session(scripted_params(), http_test_limits(), &twice);
  EXPECT_EQ(session->call_tool("echo", Json{{"text", "first"}}).text, "first");

  Limits limits = http_test_limits();
  limits.max_message_bytes = 1024;
  ScriptedMcpHttp chatty;  // far more than the limit in notifications, each of them small
  chatty.sse = true;
  // Each progress notification is about 75 bytes, some 7.5 KB for all 100, well over the 1024-byte
  // limit; the call succeeds because the limit applies to each event.
  for (int i = 0; i < 100; ++i)
    chatty.events_before += "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progress\":" + std::to_string(i) + "}}\n\n";
  EXPECT_EQ(make_session(scripted_params(), limits, &chatty)->call_tool("echo", Json{{"text", "after"}}).text, "after");

  ScriptedMcpHttp large;  // one event over the limit
  large.sse = true;
  // One notification of over 6000 bytes exceeds the limit alone. events_before goes into every
  // streamed answer, initialize included, so it already arrives while the session starts and fails
  // the call with a ProtocolError naming the limit.
  large.events_before = "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{\"text\":\"" + std::string(6000, 'x') + "\"}}\n\n";
  McpError e = testing::mcp_error_of([&] { make_session(scripted_params(), limits, &large)->call_tool("echo", Json::object()); });
  EXPECT_EQ(e.type_name(), "ProtocolError");
  EXPECT_NE(std::string(e.what()).find("larger than 1024 bytes"), std::string::npos) << e.what();
}

TEST(McpHttpClientTest, UrlMustBeHttp) {
  ServerParams params = scripted_params();
  params.url = "file:///etc/passwd";
  // A file URL is refused by make_session itself with a plain McpError, before any request; no
  // transport is passed here.
  EXPECT_EQ(testing::mcp_error_of([&] { make_session(params, http_test_limits()); }).type_name(), "McpError");
}

}  // namespace
}  // namespace corvantis::mcp
