// A server run as a child process, spoken to with one JSON-RPC message per line on its standard
// streams. One reader thread per child matches answers to waiting requests by id, answers the
// server's own requests and keeps the tail of its standard error for error texts.
#include "stdio_channel.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <set>
#include <thread>

#include "corvantis/core/env.h"
#include "corvantis/core/log.h"
#include "corvantis/core/process.h"
#include "corvantis/core/text.h"
#include "jsonrpc.h"

namespace corvantis::mcp {
namespace {

using core::Json;
using namespace std::chrono_literals;

// How long the reader may take to hand its answer to a server request to a child that is slow to read.
constexpr auto kServerRequestAnswerLimit = 10s;
// A child that closed its output gets this long to exit by itself before its group is killed.
constexpr auto kExitGrace = 200ms;
// How long its standard error is still read after that (a process that left the group may hold it).
constexpr auto kStderrGrace = 500ms;

bool inherited_by_default(const std::string& name) {
  static const std::set<std::string> kNames = {
      "HOME", "USER", "LOGNAME", "PATH", "SHELL", "TERM", "LANG", "TMPDIR",
      "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "no_proxy", "all_proxy",
      "SSL_CERT_FILE", "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"};
  return kNames.count(name) > 0 || name.starts_with("LC_");
}

// The last lines of a server's standard error, for an error text.
std::string stderr_excerpt(const std::string& tail) {
  const std::string_view text = core::trim(tail);
  return text.empty() ? std::string() : ": " + std::string(text);
}

struct PendingRequest {
  std::optional<Json> answer;
  std::string failure;  // a protocol fault that belongs to this request
};

class StdioChannel final : public Channel {
 public:
  StdioChannel(const ServerParams& params, const Limits& limits) : name_(params.name), limits_(limits) {}

  ~StdioChannel() override {
    end("the session was closed");
    if (reader_.joinable()) reader_.join();
  }

  // Spawns the child and starts the reader. Throws McpError("ConnectionError").
  void start(const ServerParams& params) {
    core::ProcessOptions options;
    options.argv.push_back(params.command);
    options.argv.insert(options.argv.end(), params.args.begin(), params.args.end());
    options.env = child_environment(params);
    options.keep_stdin_open = true;
    options.stderr_tail = std::max<std::size_t>(limits_.stderr_tail_bytes, 1);
    options.max_line = limits_.max_message_bytes;
    if (!process_.start(options)) throw McpError("ConnectionError", "cannot start server '" + name_ + "': " + process_.error());
    reader_ = std::thread([this] { read_loop(); });
  }

  Json request(const std::string& method, const Json& params, const Wait& wait) override {
    const long long id = next_id_++;
    PendingRequest pending;
    {
      std::lock_guard lock(mutex_);
      if (ended_) throw McpError("ConnectionError", end_reason_);
      pending_[id] = &pending;
    }
    struct Unregister {
      StdioChannel* self;
      long long id;
      ~Unregister() {
        std::lock_guard lock(self->mutex_);
        self->pending_.erase(id);
      }
    } unregister{this, id};

    if (!send(jsonrpc::request(id, method, params), wait)) {
      std::lock_guard lock(mutex_);
      if (ended_) throw McpError("ConnectionError", end_reason_);
      if (wait.expired() || wait.stop.stop_requested()) throw timeout_or_cancelled(name_, method, wait);
      throw McpError("ConnectionError", "cannot write to server '" + name_ + "'");
    }
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, wait.stop, wait.deadline, [&] { return pending.answer || !pending.failure.empty() || ended_; });
    if (pending.answer) return std::move(*pending.answer);
    if (!pending.failure.empty()) throw McpError("ProtocolError", pending.failure);
    if (ended_) throw McpError("ConnectionError", end_reason_);
    throw timeout_or_cancelled(name_, method, wait);
  }

  void notify(const std::string& method, const Json& params, const Wait& wait) override {
    if (!send(jsonrpc::notification(method, params), wait)) {
      std::lock_guard lock(mutex_);
      throw McpError("ConnectionError", ended_ ? end_reason_ : "cannot write to server '" + name_ + "'");
    }
  }

  bool alive() const override {
    std::lock_guard lock(mutex_);
    return !ended_;
  }

  void end(const std::string& reason) override {
    {
      std::lock_guard lock(mutex_);
      if (!ended_) {
        ended_ = true;
        end_reason_ = "server '" + name_ + "' was ended: " + reason;
      }
    }
    changed_.notify_all();
    process_.close_stdin();
    process_.kill();
    process_.interrupt_reads();
  }

 private:
  bool send(const Json& message, const Wait& wait) {
    std::string line = core::dump_json(message);
    line += '\n';
    return process_.write_stdin(line, wait.deadline);
  }

  void read_loop() {
    try {
      while (auto line = process_.read_line()) {
        if (process_.line_continues()) {
          skip_overlong(*line);
          continue;
        }
        handle_line(*line);
      }
    } catch (const std::exception& e) {
      core::log_line("[agent.mcp] " + name_ + ": reader failed: " + e.what());
    }
    finish();
  }

  // The child closed its output (or was ended): whatever waits learns why, with its last words.
  void finish() {
    process_.kill(kExitGrace);
    const std::string tail = process_.drain_stderr(std::chrono::steady_clock::now() + kStderrGrace);
    const core::ProcessResult result = process_.wait();
    {
      std::lock_guard lock(mutex_);
      if (!ended_) {
        ended_ = true;
        std::string how = result.signal != 0 ? "was killed by signal " + std::to_string(result.signal)
                                             : "exited with status " + std::to_string(result.exit_code);
        end_reason_ = "server '" + name_ + "' " + how + stderr_excerpt(tail);
      }
    }
    changed_.notify_all();
  }

  void handle_line(const std::string& line) {
    if (core::trim(line).empty()) return;
    Json message = core::parse_json_or_discarded(line);
    if (message.is_array()) {
      for (const Json& item : message) handle_message(item);
      return;
    }
    handle_message(message);
  }

  void handle_message(const Json& message) {
    switch (jsonrpc::kind_of(message)) {
      case jsonrpc::MessageKind::Response:
        return deliver(message);
      case jsonrpc::MessageKind::Request: {
        const Wait wait = Wait::within(std::chrono::duration_cast<std::chrono::milliseconds>(kServerRequestAnswerLimit), {});
        send(jsonrpc::answer_server_request(message), wait);
        return;
      }
      case jsonrpc::MessageKind::Notification:
        return;
      case jsonrpc::MessageKind::Invalid:
        if (garbage_lines_++ == 0)
          core::log_line("[agent.mcp] " + name_ + ": ignored output that is not JSON-RPC (further such lines are not logged)");
        return;
    }
  }

  void deliver(const Json& message) {
    if (!message["id"].is_number_integer()) return;  // not one of ours
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(message["id"].get<long long>());
      if (it == pending_.end()) return;  // answered after its caller stopped waiting
      it->second->answer = message;
    }
    changed_.notify_all();
  }

  // A line longer than the message limit is read to its end and dropped, never held whole; the
  // request it answers fails (all waiting requests, when its id cannot be seen).
  void skip_overlong(const std::string& head) {
    std::string last;
    while (auto piece = process_.read_line()) {
      if (!process_.line_continues()) {
        last = std::move(*piece);
        break;
      }
    }
    const std::string failure = message_too_large(name_, limits_).what();
    core::log_line("[agent.mcp] " + name_ + ": dropped a message larger than " + std::to_string(limits_.max_message_bytes) + " bytes");
    const std::optional<long long> id = jsonrpc::sniff_response_id(head, last);
    {
      std::lock_guard lock(mutex_);
      for (auto& [pending_id, pending] : pending_)
        if (!id || *id == pending_id) pending->failure = failure;
    }
    changed_.notify_all();
  }

  const std::string name_;
  const Limits limits_;
  core::Process process_;
  std::thread reader_;
  std::atomic<long long> next_id_{1};
  std::size_t garbage_lines_ = 0;  // reader thread only

  mutable std::mutex mutex_;  // guards pending_, ended_, end_reason_
  std::condition_variable_any changed_;
  std::map<long long, PendingRequest*> pending_;
  bool ended_ = false;
  std::string end_reason_;
};

class StdioSession final : public McpSession {
 public:
  using McpSession::McpSession;

 protected:
  std::shared_ptr<Channel> open(const Wait& wait) override {
    auto channel = std::make_shared<StdioChannel>(params(), limits());
    channel->start(params());
    return initialised(std::move(channel), wait);
  }
};

}  // namespace

std::vector<std::string> child_environment(const ServerParams& params) {
  std::map<std::string, std::string> env;
  for (auto& [name, value] : core::Env::snapshot())
    if (params.inherit_env || inherited_by_default(name)) env[name] = std::move(value);
  for (const auto& [name, value] : params.env) {
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
      throw McpError("McpError", "server '" + params.name + "' has an invalid environment variable name");
    env[name] = value;
  }
  std::vector<std::string> entries;
  entries.reserve(env.size());
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

std::shared_ptr<Session> make_stdio_session(const ServerParams& params, const Limits& limits) {
  if (params.command.empty()) throw McpError("McpError", "server '" + params.name + "' has no command to start");
  return std::make_shared<StdioSession>(params, limits);
}

}  // namespace corvantis::mcp
