// A small MCP server over stdio (newline-delimited JSON-RPC 2.0) whose behaviour, good or broken, is
// chosen by arguments. Used by the MCP client, loader and e2e tests and by the benchmarks.
//
// Tools: echo {text} returns the text; add {a, b} returns the sum; sleep {ms} answers after that
// long; env_dump (with --env-dump) returns the environment it received as a JSON object.
//
//   --tools echo,add,...     the tools listed and callable (default: echo,add,sleep)
//   --start-delay-ms N       sleeps N ms before answering initialize
//   --hang                   reads requests and never answers any
//   --exit-at-once           writes a line to standard error and exits with status 3
//   --garbage                writes non-JSON lines before every answer
//   --huge-line BYTES        answers tools/call with one line of about BYTES bytes
//   --die-mid-call           exits (status 1, no answer) when a tools/call arrives
//   --die-once-file PATH     with --die-mid-call: only when PATH does not exist yet (it is created)
//   --page-size N            tools/list answers N tools per page with nextCursor
//   --error-call             tools/call answers a JSON-RPC error (-32000, "tool exploded")
//   --is-error               tools/call results carry isError true
//   --image                  tools/call results carry an image block after the text
//   --result JSON            tools/call answers with this result object, whatever the tool
//   --env-dump               adds the env_dump tool
//   --notify                 before each answer: a log notification and the requests ping,
//                            roots/list and sampling/createMessage; the answer waits for the
//                            client's replies and is an error when any of them is wrong
//   --pid-file PATH          writes its pid (and the grandchild's, with --grandchild) to PATH
//   --grandchild             starts a `sleep` in its own process group, to prove the group is ended
//   --protocol VERSION       answers initialize with this protocolVersion (default: the client's)
//   --stderr TEXT            writes TEXT to standard error at start
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvantis/core/env.h"
#include "corvantis/core/json.h"
#include "corvantis/core/process.h"
#include "corvantis/core/text.h"

namespace {

using corvantis::core::Json;

struct FakeOptions {
  std::vector<std::string> tools{"echo", "add", "sleep"};
  long start_delay_ms = 0;
  bool hang = false;
  bool exit_at_once = false;
  bool garbage = false;
  std::size_t huge_line = 0;
  bool die_mid_call = false;
  std::string die_once_file;
  std::size_t page_size = 0;
  bool error_call = false;
  bool is_error = false;
  bool image = false;
  std::string result;
  bool notify = false;
  std::string pid_file;
  bool grandchild = false;
  std::string protocol;
  std::string stderr_text;
};

FakeOptions parse_fake_options(int argc, char** argv) {
  FakeOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "fake_mcp_server: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--tools") o.tools = corvantis::core::split(value(), ',');
    else if (a == "--start-delay-ms") o.start_delay_ms = std::stol(value());
    else if (a == "--hang") o.hang = true;
    else if (a == "--exit-at-once") o.exit_at_once = true;
    else if (a == "--garbage") o.garbage = true;
    else if (a == "--huge-line") o.huge_line = std::stoul(value());
    else if (a == "--die-mid-call") o.die_mid_call = true;
    else if (a == "--die-once-file") o.die_once_file = value();
    else if (a == "--page-size") o.page_size = std::stoul(value());
    else if (a == "--error-call") o.error_call = true;
    else if (a == "--is-error") o.is_error = true;
    else if (a == "--image") o.image = true;
    else if (a == "--result") o.result = value();
    else if (a == "--env-dump") o.tools.push_back("env_dump");
    else if (a == "--notify") o.notify = true;
    else if (a == "--pid-file") o.pid_file = value();
    else if (a == "--grandchild") o.grandchild = true;
    else if (a == "--protocol") o.protocol = value();
    else if (a == "--stderr") o.stderr_text = value();
    else {
      std::cerr << "fake_mcp_server: unknown argument " << a << "\n";
      std::exit(2);
    }
  }
  return o;
}

void send(const Json& message) {
  std::string line = corvantis::core::dump_json(message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void send_result(const Json& id, Json result) { send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}); }

void send_error(const Json& id, int code, const std::string& message) {
  send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

Json tool_descriptor(const std::string& name) {
  Json properties = Json::object();
  if (name == "echo") properties["text"] = {{"type", "string"}};
  if (name == "add") properties = {{"a", {{"type", "number"}}}, {"b", {{"type", "number"}}}};
  if (name == "sleep") properties["ms"] = {{"type", "integer"}};
  return Json{{"name", name},
              {"description", "The fake's " + name + " tool"},
              {"inputSchema", {{"type", "object"}, {"properties", properties}}}};
}

class FakeServer {
 public:
  explicit FakeServer(FakeOptions options) : o_(std::move(options)) {}

  int run() {
    std::string line;
    while (next_line(line)) {
      Json message = corvantis::core::parse_json_or_discarded(line);
      if (message.is_discarded() || !message.is_object() || !message.contains("method")) continue;
      if (o_.hang) continue;
      if (!message.contains("id")) continue;  // notifications need no answer
      handle(message);
    }
    return 0;
  }

 private:
  // Lines read while waiting for the client's replies to our own requests are kept for later.
  bool next_line(std::string& line) {
    if (!held_.empty()) {
      line = std::move(held_.front());
      held_.pop_front();
      return true;
    }
    return static_cast<bool>(std::getline(std::cin, line));
  }

  void handle(const Json& request) {
    const Json id = request["id"];
    const std::string method = request["method"].is_string() ? request["method"].get<std::string>() : "";
    if (o_.garbage) {
      const std::string garbage = "this is not JSON\n{\"half\": \n";
      std::fwrite(garbage.data(), 1, garbage.size(), stdout);
      std::fflush(stdout);
    }
    if (o_.notify) {
      std::string problem = exercise_client();
      if (!problem.empty()) return send_error(id, -32001, "client answered wrongly: " + problem);
    }
    if (method == "initialize") {
      if (o_.start_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o_.start_delay_ms));
      Json params = request.value("params", Json::object());
      std::string version = !o_.protocol.empty() ? o_.protocol : params.value("protocolVersion", "2025-06-18");
      return send_result(id, {{"protocolVersion", version},
                              {"capabilities", {{"tools", Json::object()}}},
                              {"serverInfo", {{"name", "fake_mcp_server"}, {"version", "1.0.0"}}}});
    }
    if (method == "ping") return send_result(id, Json::object());
    if (method == "tools/list") return list_tools(id, request.value("params", Json::object()));
    if (method == "tools/call") return call_tool(id, request.value("params", Json::object()));
    send_error(id, -32601, "Method not found: " + method);
  }

  void list_tools(const Json& id, const Json& params) {
    std::size_t start = 0;
    if (params.contains("cursor") && params["cursor"].is_string()) start = std::stoul(params["cursor"].get<std::string>());
    const std::size_t size = o_.page_size > 0 ? o_.page_size : o_.tools.size();
    Json tools = Json::array();
    for (std::size_t i = start; i < o_.tools.size() && i < start + size; ++i) tools.push_back(tool_descriptor(o_.tools[i]));
    Json result{{"tools", tools}};
    if (start + size < o_.tools.size()) result["nextCursor"] = std::to_string(start + size);
    send_result(id, result);
  }

  void call_tool(const Json& id, const Json& params) {
    if (o_.die_mid_call && (o_.die_once_file.empty() || !std::ifstream(o_.die_once_file))) {
      if (!o_.die_once_file.empty()) std::ofstream(o_.die_once_file) << "died\n";
      std::cerr << "fake_mcp_server: dying mid-call as asked" << std::endl;
      std::_Exit(1);
    }
    if (o_.error_call) return send_error(id, -32000, "tool exploded");
    if (!o_.result.empty()) return send_result(id, corvantis::core::parse_json_or_discarded(o_.result));
    if (o_.huge_line > 0) {
      return send_result(id, {{"content", Json::array({{{"type", "text"}, {"text", std::string(o_.huge_line, 'x')}}})}});
    }
    const std::string name = params.value("name", "");
    const Json args = params.value("arguments", Json::object());
    std::string text;
    if (std::find(o_.tools.begin(), o_.tools.end(), name) == o_.tools.end()) {
      return send_error(id, -32602, "Unknown tool: " + name);
    } else if (name == "echo") {
      text = args.value("text", "");
    } else if (name == "add") {
      const Json a = args.value("a", Json(0)), b = args.value("b", Json(0));
      if (!a.is_number() || !b.is_number()) return send_error(id, -32602, "a and b must be numbers");
      text = a.is_number_integer() && b.is_number_integer() ? std::to_string(a.get<long long>() + b.get<long long>())
                                                            : corvantis::core::dump_json(a.get<double>() + b.get<double>());
    } else if (name == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
      text = "slept";
    } else if (name == "env_dump") {
      Json env = Json::object();
      for (const auto& [key, value] : corvantis::core::Env::snapshot()) env[key] = value;
      text = corvantis::core::dump_json(env);
    }
    Json content = Json::array({{{"type", "text"}, {"text", text}}});
    if (o_.image) content.push_back({{"type", "image"}, {"mimeType", "image/png"}, {"data", "iVBORw0KGgo="}});
    Json result{{"content", content}};
    if (o_.is_error) result["isError"] = true;
    send_result(id, result);
  }

  // Sends a notification and three requests, waits for the three replies and checks them.
  std::string exercise_client() {
    send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}, {"data", "hello"}}}});
    const std::string base = "srv-" + std::to_string(++request_counter_);
    send(Json{{"jsonrpc", "2.0"}, {"id", base + "-ping"}, {"method", "ping"}});
    send(Json{{"jsonrpc", "2.0"}, {"id", base + "-roots"}, {"method", "roots/list"}});
    send(Json{{"jsonrpc", "2.0"}, {"id", base + "-sampling"}, {"method", "sampling/createMessage"}, {"params", Json::object()}});
    std::set<std::string> waiting{base + "-ping", base + "-roots", base + "-sampling"};
    std::string problem;
    std::string line;
    while (!waiting.empty() && std::getline(std::cin, line)) {
      Json reply = corvantis::core::parse_json_or_discarded(line);
      const bool is_reply = reply.is_object() && !reply.contains("method") && reply.contains("id") && reply["id"].is_string();
      if (!is_reply || !waiting.count(reply["id"].get<std::string>())) {
        held_.push_back(line);
        continue;
      }
      const std::string rid = reply["id"].get<std::string>();
      waiting.erase(rid);
      if (rid == base + "-ping" && reply.value("result", Json()) != Json::object()) problem += "ping; ";
      if (rid == base + "-roots" && !(reply.contains("result") && reply["result"].value("roots", Json()).is_array())) problem += "roots/list; ";
      if (rid == base + "-sampling" && !(reply.contains("error") && reply["error"].value("code", 0) == -32601))
        problem += "sampling/createMessage; ";
    }
    if (!waiting.empty()) problem += "no reply to " + std::to_string(waiting.size()) + " request(s)";
    return problem;
  }

  FakeOptions o_;
  std::deque<std::string> held_;
  int request_counter_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  FakeOptions options = parse_fake_options(argc, argv);
  if (!options.stderr_text.empty()) std::cerr << options.stderr_text << std::endl;
  if (options.exit_at_once) {
    std::cerr << "fake_mcp_server: exiting at once as asked" << std::endl;
    return 3;
  }
  std::unique_ptr<corvantis::core::Process> grandchild;
  if (options.grandchild) {
    grandchild = std::make_unique<corvantis::core::Process>();
    corvantis::core::ProcessOptions sleeper;
    sleeper.argv = {"sleep", "1000"};
    sleeper.own_group = false;
    if (!grandchild->start(sleeper)) std::cerr << "fake_mcp_server: no grandchild: " << grandchild->error() << std::endl;
  }
  if (!options.pid_file.empty()) {
    std::ofstream out(options.pid_file + ".tmp");
    out << ::getpid() << "\n";
    if (grandchild) out << grandchild->pid() << "\n";
    out.close();
    std::rename((options.pid_file + ".tmp").c_str(), options.pid_file.c_str());
  }
  std::ios::sync_with_stdio(false);
  int rc = FakeServer(std::move(options)).run();
  if (grandchild) grandchild.release();  // left running on purpose: whoever ends our group ends it
  return rc;
}
