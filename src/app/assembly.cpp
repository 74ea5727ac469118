/*
 * Wires the process's subsystems together: registers each subsystem's routes on its router and
 * fills the start-up and shutdown services of the Assembly that assemble returns. The agent part
 * builds one GraphCache from graph_deps, whose callbacks pick models, build tool sets and reach
 * the process-wide checkpointer. That cache, one TurnRegistry and one ExecutorRegistry are shared
 * among the chat, thread, settings and connections routes. Model calls get their token through
 * access_token, which refreshes the account session first, while settings only read the token
 * already held.
 */
#include "corvantis/app/assembly.h"

#include "corvantis/account/identity.h"
#include "corvantis/account/routes.h"
#include "corvantis/account/session.h"
#include "corvantis/agent/chat_routes.h"
#include "corvantis/agent/graph_cache.h"
#include "corvantis/agent/llm_routes.h"
#include "corvantis/agent/models/budget.h"
#include "corvantis/agent/models/selection.h"
#include "corvantis/agent/models/summary_spec.h"
#include "corvantis/agent/settings.h"
#include "corvantis/agent/store/maintenance_routes.h"
#include "corvantis/agent/store/prune.h"
#include "corvantis/agent/store/sqlite_checkpointer.h"
#include "corvantis/agent/store/stores.h"
#include "corvantis/agent/thread_routes.h"
#include "corvantis/agent/auto_approve_routes.h"
#include "corvantis/agent/session_approval_account.h"
#include "corvantis/agent/thread_terminal_routes.h"
#include "corvantis/agent/tools/approvals.h"
#include "corvantis/agent/tools/mcp_tools.h"
#include "corvantis/agent/tools/shell_tools.h"
#include "corvantis/agent/tools/thread_terminals.h"
#include "corvantis/agent/tools/tool_set.h"
#include "corvantis/agent/tools/tracker_tools.h"
#include "corvantis/connections/catalog.h"
#include "corvantis/connections/routes.h"
#include "corvantis/core/paths.h"
#include "corvantis/core/worker_pool.h"
#include "corvantis/framework/adapter_registry.h"
#include "corvantis/mcp/client.h"
#include "corvantis/mcp/config.h"
#include "corvantis/orchestrator/routes.h"
#include "corvantis/terminal/pty_manager.h"
#include "corvantis/terminal/terminal_routes.h"
#include "corvantis/telemetry/analytics.h"
#include "corvantis/telemetry/routes.h"
#include "corvantis/telemetry/usage_log.h"
#include "corvantis/terminal/websocket_manager.h"

namespace corvantis::app {

namespace {

// The session's access token as it is held; nullopt when nobody is signed in.
std::optional<std::string> held_access_token() {
  // An empty token means nobody is signed in.
  std::string token = account::get_session_manager()->session().access_token;
  if (token.empty()) return std::nullopt;
  return token;
}

// The access token a model call sends in hosted mode, renewed first when it is about to expire.
std::optional<std::string> access_token() {
  account::get_session_manager()->refresh_if_needed();
  return held_access_token();
}

class TelemetryTurnAnalytics final : public agent::TurnAnalytics {
 public:
  // Forwards turn analytics unchanged to the telemetry client.
  void capture(const std::string& event, const core::Json& properties) override {
    telemetry::capture(event, properties);
  }
};

std::shared_ptr<agent::Checkpointer> process_checkpointer() {
  // The process-wide store lives until exit; the pointer does not own it.
  return std::shared_ptr<agent::Checkpointer>(std::shared_ptr<void>(), &agent::get_checkpointer());
}

agent::GraphDeps graph_deps() {
  agent::GraphDeps deps;
  deps.pick_model = [](const agent::OptionalText& project_root) {
    // A missing project root is passed as an empty string; the token is refreshed before every
    // model pick.
    agent::models::PickedModel picked = agent::models::pick_model(project_root.value_or(""), access_token());
    return agent::ModelChoice{picked.client, picked.model, picked.compaction};
  };
  deps.pick_summary_model = [](const agent::OptionalText& project_root) {
    agent::SummaryChoice choice;
    choice.spec = agent::models::summary_model_spec(project_root.value_or(""));
    // The summary model is built only when a spec exists; otherwise choice.model keeps its default
    // value.
    if (choice.spec) choice.model = agent::models::build_named_model(*choice.spec);
    return choice;
  };
  agent::ToolSetDeps tools;
  tools.adapter = framework::get_adapter;
  tools.pty = &terminal::pty_manager();
  // Looks up the terminal session bound to the thread.
  tools.bound_session = [](const agent::OptionalText& thread_id) { return agent::thread_terminals().get(thread_id); };
  tools.approve = agent::make_shell_approval_gate();
  tools.memory_store = agent::get_store;
  tools.tracker_tools = [](const agent::OptionalText& project_id) {
    return agent::make_tracker_tools(project_id, trackers::TrackerRegistry::shared(), framework::get_adapter);
  };
  tools.mcp_tools = [](const agent::OptionalText& project_root) { return agent::load_mcp_tools(project_root).tools; };
  // The tool dependencies are captured by value, so they outlive this function.
  deps.tools = [tools](const agent::OptionalText& project_id, const agent::OptionalText& project_root) {
    return agent::build_tool_set(tools, project_id, project_root);
  };
  deps.checkpointer = process_checkpointer;
  deps.fold_budget = [](const core::Json& budget, const core::Json& usage, const std::string& model) {
    return agent::models::fold_into_budget(budget, usage, model);
  };
  // Read through a lambda, so each call asks for the current limit.
  deps.max_cost = [] { return agent::models::max_cost_per_thread(); };
  return deps;
}

// The pair's second member is the project directory, which thread_project_dir uses.
agent::ProjectPair resolve(const std::string& slug) { return agent::resolve_project(*framework::get_adapter(), slug); }

// A thread whose id is a project's slug opens its terminal in that project.
std::optional<std::string> thread_project_dir(const std::string& thread_id) { return resolve(thread_id).second; }

PruneOutcome prune_outcome(const agent::PruneResult& result) {
  PruneOutcome outcome;
  outcome.skipped_reason = result.skipped_reason;
  outcome.threads_seen = result.threads_seen;
  outcome.checkpoints_before = result.checkpoints_before;
  outcome.checkpoints_after = result.checkpoints_after;
  outcome.writes_before = result.writes_before;
  outcome.writes_after = result.writes_after;
  outcome.bytes_before = result.bytes_before;
  outcome.bytes_after = result.bytes_after;
  // Freed bytes come from the prune result's own calculation, not from the copied fields.
  outcome.bytes_freed = result.bytes_freed();
  outcome.duration_seconds = result.duration_seconds;
  return outcome;
}

void assemble_agent(Assembly& assembly) {
  // One cache serves the executors, the settings routes and the connections routes, so clearing it
  // from any of them affects all.
  auto graphs = std::make_shared<agent::GraphCache>(graph_deps());
  agent::TurnServices services;
  services.graphs = graphs;
  services.approvals = std::make_shared<agent::AccountApprovalBridge>(std::make_shared<agent::SessionApprovalAccount>());
  services.analytics = std::make_shared<TelemetryTurnAnalytics>();
  // Process-wide: the chat routes hold it by reference for the life of the server.
  static auto executors = std::make_shared<agent::ExecutorRegistry>(
      [services] { return std::make_unique<agent::GraphExecutor>(services); });
  // The chat and thread routes share this registry, so both see the same running turns.
  auto turns = std::make_shared<agent::TurnRegistry>();
  agent::register_chat_routes(assembly.routers.agent, *executors, resolve, turns, [](const std::string& thread_id) {
    // The thread's project id comes from its latest checkpoint; with no snapshot it is empty.
    auto snapshot = process_checkpointer()->latest(thread_id);
    return snapshot ? snapshot->state.project_id : agent::OptionalText{};
  });

  agent::SettingsDeps settings;
  settings.store_secret = [](const std::string& name, const std::string& value) {
    framework::get_adapter()->secrets_set(name, value);
  };
  settings.effective_provider = [](const std::optional<std::string>& project_root) {
    return agent::models::effective_provider(project_root.value_or(""));
  };
  // Only shows whether hosted mode is on: no refresh, so a slow account service never delays the settings.
  settings.access_token = held_access_token;
  // Clears the same graph cache the executors use; the connections routes clear it too.
  settings.clear_graph_cache = [graphs] { graphs->clear(); };
  settings.reset_memory_store = agent::reset_store;
  settings.env_file = [] { return core::corvantis_home() / "env"; };

  agent::ThreadRouteDeps threads;
  threads.checkpointer = process_checkpointer;
  threads.resolve_project = resolve;
  threads.executors = executors;
  // settings is copied into the lambda, so later changes to the local do not reach it.
  threads.current_provider = [settings] { return agent::current_provider(settings); };
  threads.turns = turns;
  agent::register_thread_routes(assembly.routers.agent, threads);
  agent::register_settings_routes(assembly.routers.agent, settings);
  agent::register_auto_approve_routes(assembly.routers.agent, agent::auto_approve_registry());
  agent::register_thread_terminal_routes(
      assembly.routers.agent,
      agent::ThreadTerminalRouteDeps{terminal::pty_manager(), agent::thread_terminals(), thread_project_dir});

  agent::register_llm_routes(assembly.routers.orchestrator,
                             [](const std::string& slug) { return framework::get_adapter()->project_root(slug); });
  orchestrator::register_orchestrator_routes(
      assembly.routers.orchestrator,
      orchestrator::OrchestratorDeps{framework::get_adapter, account::get_identity, telemetry::usage_activity_sink(), nullptr});
  connections::register_connections_routes(
      assembly.routers.connections,
      connections::ConnectionsDeps{framework::get_adapter, [graphs] { graphs->clear(); },
                                   [](const agent::OptionalText& project_root) { return agent::load_mcp_tools(project_root).status; }});
  agent::register_maintenance_routes(assembly.routers.maintenance, core::WorkerPool::shared());
  // Converts the agent's prune result into the application's PruneOutcome.
  assembly.services.prune_checkpoints = [] { return prune_outcome(agent::prune_checkpoints()); };
  assembly.services.warm_up_stores = agent::warm_up_stores;
}

}  // namespace

Assembly assemble() {
  Assembly assembly;
  // Subsystems register their routes and start-up steps here as they join the build.
  terminal::register_terminal_routes(assembly.routers.terminal, terminal::pty_manager(), terminal::websocket_manager());
  // Hands the server's I/O executor to the websocket manager.
  assembly.services.set_terminal_loop = [](boost::asio::any_io_executor loop) {
    terminal::websocket_manager().set_main_loop(std::move(loop));
  };
  // Shuts down shell jobs first, then PTY sessions, then MCP sessions.
  assembly.services.terminate_all_sessions = [] {
    agent::shell_jobs().terminate_all();
    terminal::pty_manager().terminate_all_sessions();
    mcp::close_all_sessions();
  };
  // Start-up hydration reads the keys the framework's secret store exported.
  assembly.services.hydration.secrets_export_lines = [] { return framework::get_adapter()->secrets_export_lines(); };
  assembly.services.hydration.catalog_secret_names = connections::all_secret_names;
  assembly.services.hydration.mcp_secret_names = mcp::referenced_secret_names;
  // The agent reuses the same PTY manager that the terminal routes above were given.
  assemble_agent(assembly);
  account::register_auth_routes(assembly.routers.auth);
  account::register_account_routes(assembly.routers.account);
  telemetry::register_metering_routes(assembly.routers.metering);
  telemetry::register_diagnostics_routes(assembly.routers.diagnostics);
  // The same refresh that access_token performs before each model call.
  assembly.services.restore_account_session = [] { account::get_session_manager()->refresh_if_needed(); };
  return assembly;
}

}  // namespace corvantis::app
