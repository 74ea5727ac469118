/*
 * Starts the configured MCP servers and wraps each of their tools as an agent Tool. load_mcp_tools
 * gets a plan from the global and project configuration files and starts every usable server on
 * its own thread. It waits for all of them against one shared deadline, then names the tools,
 * drops name clashes and records a status per server. Each tool holds a shared McpServerHandle, so
 * a server stays open while any of its tools exists. The last status is also published behind a
 * mutex for last_mcp_status to read.
 */
#include "corvantis/agent/tools/mcp_tools.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "corvantis/core/env.h"
#include "corvantis/core/log.h"
#include "corvantis/core/text.h"
#include "corvantis/mcp/config.h"
#include "corvantis/mcp/trust.h"

namespace corvantis::agent {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Extra wait beyond the start limit before the loader gives up on a server whose client did not end
// the attempt by itself.
constexpr std::chrono::seconds kMcpWatchdogGrace{5};

// Guards mcp_published_status, which load_mcp_tools writes and last_mcp_status copies, possibly
// from different threads.
std::mutex& mcp_status_mutex() {
  static std::mutex mutex;
  return mutex;
}

Json& mcp_published_status() {
  static Json status{{"servers", Json::array()}, {"total_tools", 0}};
  return status;
}

// Ends its server when the last tool holding it goes (the graph cache dropped the graph, or a
// diagnose load finished).
class McpServerHandle {
 public:
  explicit McpServerHandle(std::shared_ptr<mcp::Session> session) : session_(std::move(session)) {}
  McpServerHandle(const McpServerHandle&) = delete;
  McpServerHandle& operator=(const McpServerHandle&) = delete;
  // Errors from close are logged and swallowed, because an exception leaving a destructor would
  // end the program.
  ~McpServerHandle() {
    try {
      session_->close();
    } catch (const std::exception& e) {
      core::log_line(std::string("[agent.mcp] closing a server failed: ") + e.what());
    }
  }
  mcp::Session& session() { return *session_; }

 private:
  std::shared_ptr<mcp::Session> session_;
};

class McpTool final : public Tool {
 public:
  McpTool(std::shared_ptr<McpServerHandle> server, std::string original_name, ToolDefinition definition)
      : server_(std::move(server)), original_name_(std::move(original_name)), definition_(std::move(definition)) {}

  ToolDefinition definition() const override { return definition_; }

  // Non-object arguments become an empty object, and ctx.stop lets the call be cancelled. Both a
  // server-reported error and an McpError come back as an {"error": ...} result instead of an
  // exception.
  Json invoke(const Json& args, ToolContext& ctx) override {
    try {
      mcp::CallResult result =
          server_->session().call_tool(original_name_, args.is_object() ? args : Json::object(), ctx.stop);
      if (result.is_error) return Json{{"error", result.text}};
      return Json(result.text);
    } catch (const mcp::McpError& e) {
      return Json{{"error", e.type_name() + ": " + e.what()}};
    }
  }

 private:
  std::shared_ptr<McpServerHandle> server_;
  // The server's own tool name, which call_tool needs; the definition carries the cleaned,
  // prefixed one.
  std::string original_name_;
  ToolDefinition definition_;
};

// One server of the merged configuration that survived normalisation.
struct McpPlannedServer {
  std::string name;
  std::string error;  // set: the server is not started (approval missing, unusable entry)
  mcp::ServerParams params;
};

// The connection parameters of one entry, or the reason it cannot be used (a hand-edited file may
// hold anything).
std::string mcp_params_of(const std::string& name, const Json& entry, mcp::ServerParams& params) {
  // Returns an empty string on success. A null field counts as absent. Placeholders are expanded
  // in args and env values only, not in command, url or headers.
  params.name = name;
  if (auto it = entry.find("command"); it != entry.end() && !it->is_null()) {
    if (!it->is_string()) return "ConfigError: server '" + name + "' 'command' must be a string";
    params.command = it->get<std::string>();
  }
  if (auto it = entry.find("args"); it != entry.end() && !it->is_null()) {
    if (!it->is_array()) return "ConfigError: server '" + name + "' 'args' must be a list";
    for (const Json& item : *it) {
      if (!item.is_string()) return "ConfigError: server '" + name + "' 'args' items must be strings";
      params.args.push_back(mcp::expand_placeholders(item.get<std::string>()));
    }
  }
  if (auto it = entry.find("env"); it != entry.end() && !it->is_null()) {
    if (!it->is_object()) return "ConfigError: server '" + name + "' 'env' must be an object";
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) return "ConfigError: server '" + name + "' 'env' values must be strings";
      params.env[key] = mcp::expand_placeholders(value.get<std::string>());
    }
  }
  if (auto it = entry.find("url"); it != entry.end() && !it->is_null()) {
    if (!it->is_string()) return "ConfigError: server '" + name + "' 'url' must be a string";
    params.url = it->get<std::string>();
  }
  if (auto it = entry.find("headers"); it != entry.end() && !it->is_null()) {
    if (!it->is_object()) return "ConfigError: server '" + name + "' 'headers' must be an object";
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) return "ConfigError: server '" + name + "' 'headers' values must be strings";
      params.headers[key] = value.get<std::string>();
    }
  }
  // Checked after the field types, so a mistyped field is reported before a missing command and
  // url.
  auto transport = mcp::infer_transport(entry);
  if (!transport) return "ConfigError: server '" + name + "' needs either 'command' or 'url'";
  params.transport = *transport;
  auto inherit = entry.find("inherit_env");
  // inherit_env is true only for a literal boolean true; a missing or non-boolean value gives
  // false.
  params.inherit_env = inherit != entry.end() && inherit->is_boolean() && inherit->get<bool>();
  return "";
}

// Steps 1, 2 and 5 of a load: the files read and merged, disabled and non-object entries left out,
// the project's entries held back unless the user approved the file's content.
std::vector<McpPlannedServer> mcp_plan(const std::optional<std::string>& project_root) {
  mcp::FileContent global = mcp::read_file_content(mcp::loader_global_file());
  Json global_map = global.parsed() ? mcp::server_map(global.document) : Json::object();
  Json project_map = Json::object();
  bool project_approved = true;
  std::vector<McpPlannedServer> plan;
  if (project_root && !project_root->empty()) {
    const fs::path file_path = mcp::project_file(*project_root);
    mcp::FileContent project = mcp::read_file_content(file_path, file_path.parent_path().parent_path());
    if (project.exists) {
      // A project file that exists but cannot be read is treated as not approved.
      project_approved = project.readable && mcp::project_file_approved(*project_root, project.bytes);
      // An unparseable project file that is not approved still shows up as one failed placeholder
      // entry, so the status tells why nothing from it loaded.
      if (project.parsed())
        project_map = mcp::server_map(project.document);
      else if (!project_approved)
        plan.push_back(McpPlannedServer{".warp/mcp-servers.json", mcp::kApprovalRequiredError, {}});
    }
  }
  const Json merged = mcp::merge_server_maps(global_map, project_map);
  for (const auto& [name, entry] : merged.items()) {
    if (!entry.is_object()) continue;
    // Only an explicit boolean false disables a server; a missing or non-boolean "enabled" keeps
    // it.
    if (auto enabled = entry.find("enabled"); enabled != entry.end() && enabled->is_boolean() && !enabled->get<bool>())
      continue;
    McpPlannedServer server;
    server.name = name;
    // When the project file is not approved, every name it defines is held back, even a name the
    // global file defines too.
    if (!project_approved && project_map.contains(name))
      server.error = mcp::kApprovalRequiredError;
    else
      server.error = mcp_params_of(name, entry, server.params);
    plan.push_back(std::move(server));
  }
  return plan;
}

// One server being started on its own thread.
struct McpStartJob {
  // Shared by the starter thread and the waiting loader; the mutex guards finished, session, tools
  // and error.
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::shared_ptr<mcp::Session> session;
  std::vector<mcp::ToolInfo> tools;
  std::string error;
  std::stop_source stop;
};

std::string mcp_error_text(const std::string& type, const std::string& message) {
  return type + ": " + (message.empty() ? type : message);
}

void mcp_start(const McpPlannedServer& server, const mcp::Limits& limits, const McpSessionFactory& factory,
               McpStartJob& job) {
  std::string error;
  std::vector<mcp::ToolInfo> tools;
  try {
    auto session = factory ? factory(server.params, limits) : mcp::make_session(server.params, limits);
    if (!session) throw mcp::McpError("McpError", "no session for server '" + server.name + "'");
    {
      std::lock_guard lock(job.mutex);
      // Published before list_tools, so a wait that times out can close the session and unblock
      // the starter.
      job.session = session;
    }
    tools = session->list_tools(job.stop.get_token());
  } catch (const mcp::McpError& e) {
    error = mcp_error_text(e.type_name(), e.what());
  } catch (const std::exception& e) {
    error = mcp_error_text("Error", e.what());
  } catch (...) {
    error = "Error: unknown failure";
  }
  // finished is set on every path, success or failure, so the waiter's predicate can turn true.
  std::lock_guard lock(job.mutex);
  job.tools = std::move(tools);
  job.error = std::move(error);
  job.finished = true;
  job.finished_cv.notify_all();
}

// Waits for the job until `deadline`; past it, stops and closes the attempt and says so.
void mcp_await(McpStartJob& job, const std::string& name, std::chrono::steady_clock::time_point deadline,
               const mcp::Limits& limits) {
  std::unique_lock lock(job.mutex);
  if (job.finished_cv.wait_until(lock, deadline, [&job] { return job.finished; })) return;
  job.stop.request_stop();
  auto session = job.session;
  // The lock is released around close, because the starter needs the same mutex to finish.
  lock.unlock();
  if (session) session->close();
  lock.lock();
  // Waits without a limit for the starter to end, then discards whatever it reported in favour of
  // the timeout error.
  job.finished_cv.wait(lock, [&job] { return job.finished; });
  job.tools.clear();
  job.error = "TimeoutError: server '" + name + "' did not start within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.start_timeout).count()) + " s";
}

std::string mcp_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

Json mcp_definition_schema(const Json& schema) {
  return schema.is_object() ? schema : Json{{"type", "object"}, {"properties", Json::object()}};
}

}  // namespace

mcp::Limits mcp_limits_from_settings() {
  auto seconds = [](const char* name, long long fallback) {
    long long value = core::Env::integer(name, fallback);
    // Non-positive values fall back. Example: 0 or -5 for the start limit gives 60 s, and 30 gives
    // 30000 ms.
    return std::chrono::milliseconds((value > 0 ? value : fallback) * 1000);
  };
  mcp::Limits limits;
  limits.start_timeout = seconds("CORVANTIS_MCP_START_TIMEOUT_SECONDS", 60);
  limits.call_timeout = seconds("CORVANTIS_MCP_CALL_TIMEOUT_SECONDS", 120);
  return limits;
}

McpLoad load_mcp_tools(const std::optional<std::string>& project_root) { return load_mcp_tools(project_root, {}); }

McpLoad load_mcp_tools(const std::optional<std::string>& project_root, const McpLoadOptions& options) {
  // Starts with an empty status, so a failed plan still yields a valid, empty result.
  McpLoad load{{}, Json{{"servers", Json::array()}, {"total_tools", 0}}};
  std::vector<McpPlannedServer> plan;
  try {
    plan = mcp_plan(project_root);
  } catch (const std::exception& e) {
    core::log_line(std::string("[agent.mcp] configuration could not be read: ") + e.what());
  }
  const mcp::Limits limits = options.limits.value_or(mcp_limits_from_settings());

  // Every usable server starts at once; the load waits for all of them, each within its own limit.
  std::vector<std::unique_ptr<McpStartJob>> jobs;
  std::vector<std::thread> threads;
  for (const McpPlannedServer& server : plan) {
    // One job per plan entry, even for entries already in error, keeps jobs[i] aligned with
    // plan[i]. The unique_ptr keeps each job at a fixed address while the vector grows.
    jobs.push_back(std::make_unique<McpStartJob>());
    if (!server.error.empty()) continue;
    McpStartJob& job = *jobs.back();
    // The captured references into plan, limits and options stay valid because every thread is
    // joined below, before any of them goes out of scope.
    threads.emplace_back([&server, &limits, &options, &job] { mcp_start(server, limits, options.make_session, job); });
  }
  // Example: a 60 s start limit gives a deadline 65 s from now, while a 2 s limit adds only 2 s of
  // grace, giving 4 s.
  const auto grace = std::min<std::chrono::milliseconds>(kMcpWatchdogGrace, limits.start_timeout);
  const auto deadline = std::chrono::steady_clock::now() + limits.start_timeout + grace;
  // The awaits run one after another but share the deadline, so the whole wait stays bounded by
  // it.
  for (std::size_t i = 0; i < plan.size(); ++i)
    if (plan[i].error.empty()) mcp_await(*jobs[i], plan[i].name, deadline, limits);
  for (auto& thread : threads) thread.join();

  std::set<std::string> taken;
  std::size_t loaded_servers = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const McpPlannedServer& server = plan[i];
    McpStartJob& job = *jobs[i];
    std::string error = server.error.empty() ? job.error : server.error;
    std::vector<std::string> names;
    if (error.empty()) {
      auto handle = std::make_shared<McpServerHandle>(job.session);
      for (const mcp::ToolInfo& info : job.tools) {
        std::string name = mcp_tool_name(server.name, info.name);
        // On a name clash the tool from the earlier server in plan order keeps the name; later
        // ones are logged and left out.
        if (!taken.insert(name).second) {
          core::log_line("[agent.mcp] " + server.name + ": tool '" + info.name + "' left out: the name " + name +
                         " is already taken");
          continue;
        }
        names.push_back(name);
        load.tools.push_back(std::make_shared<McpTool>(
            handle, info.name, ToolDefinition{name, info.description, mcp_definition_schema(info.input_schema)}));
      }
      // A server that started counts as loaded even when it has no tools or all of them clashed.
      ++loaded_servers;
      core::log_line("[agent.mcp] " + server.name + ": loaded " + std::to_string(names.size()) + " tool(s) " +
                     mcp_name_list(names));
    } else {
      // A session created before a failure or timeout is closed here, since no handle will own it.
      if (job.session) {
        try {
          job.session->close();
        } catch (const std::exception&) {
        }
      }
      core::log_line("[agent.mcp] " + server.name + ": FAILED \xE2\x80\x94 " + error);
    }
    load.status["servers"].push_back(
        Json{{"name", server.name}, {"loaded", error.empty()}, {"tools", names}, {"error", error.empty() ? Json(nullptr) : Json(error)}});
  }
  load.status["total_tools"] = load.tools.size();
  if (!plan.empty())
    core::log_line("[agent.mcp] total: " + std::to_string(load.tools.size()) + " tool(s) from " +
                   std::to_string(loaded_servers) + "/" + std::to_string(plan.size()) + " server(s)");
  {
    std::lock_guard lock(mcp_status_mutex());
    // Replaces the published status wholesale; the returned load keeps its own copy.
    mcp_published_status() = load.status;
  }
  return load;
}

Json last_mcp_status() {
  std::lock_guard lock(mcp_status_mutex());
  return mcp_published_status();
}

}  // namespace corvantis::agent
