// MCP servers for tests: our own fake (tests/fakes/mcp_server, behaviour chosen by arguments; see the
// comment at the top of fake_mcp_server.cpp) and the reference servers installed from the npm lockfile
// in tests/mcp_servers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "corvantis/core/env.h"
#include "corvantis/core/process.h"
#include "corvantis/mcp/client.h"
#include "fakes/test_support.h"

namespace corvantis::testing {

// The fake server's executable.
inline std::string fake_mcp_server_path() { return CORVANTIS_FAKE_MCP_SERVER; }

// Parameters that start the fake over stdio with `args`.
inline mcp::ServerParams fake_mcp_params(std::vector<std::string> args = {}, std::string name = "fake") {
  mcp::ServerParams params;
  params.name = std::move(name);
  params.transport = "stdio";
  params.command = fake_mcp_server_path();
  params.args = std::move(args);
  return params;
}

inline std::vector<std::string> tool_names(const std::vector<mcp::ToolInfo>& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool.name);
  return names;
}

// The pids a fake wrote with --pid-file (its own, then its grandchild's with --grandchild).
inline std::vector<pid_t> read_pid_file(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (long pid; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// The McpError an operation throws; fails the test when it throws none.
template <typename F>
mcp::McpError mcp_error_of(F&& operation) {
  try {
    operation();
  } catch (const mcp::McpError& e) {
    return e;
  }
  ADD_FAILURE() << "no McpError was thrown";
  return mcp::McpError("none", "");
}

// The script a reference server's package installs as `bin` (node_modules/.bin/<bin>), or "" when the
// packages are not installed (the caller fails with reference_servers_missing()).
inline std::string reference_server_script(const std::string& bin) {
  std::error_code ec;
  auto script = std::filesystem::canonical(std::filesystem::path(CORVANTIS_MCP_SERVERS_DIR) / "node_modules" / ".bin" / bin, ec);
  return ec ? std::string() : script.string();
}

inline std::string reference_servers_missing() {
  return std::string("the reference MCP servers are not installed: run `npm ci --prefix ") + CORVANTIS_MCP_SERVERS_DIR +
         " --no-audit --no-fund` (scripts/test.sh does this before the build)";
}

// server-everything over stdio.
inline mcp::ServerParams everything_stdio_params() {
  mcp::ServerParams params;
  params.name = "everything";
  params.transport = "stdio";
  params.command = "node";
  params.args = {reference_server_script("mcp-server-everything"), "stdio"};
  return params;
}

// server-filesystem over stdio, allowed to work inside `root` only.
inline mcp::ServerParams filesystem_stdio_params(const std::filesystem::path& root) {
  mcp::ServerParams params;
  params.name = "filesystem";
  params.transport = "stdio";
  params.command = "node";
  params.args = {reference_server_script("mcp-server-filesystem"), root.string()};
  return params;
}

// server-everything over streamable HTTP on a free loopback port (it takes the port from PORT and
// serves /mcp), started by the constructor, which returns once it listens; ended by the destructor.
class EverythingHttpServer {
 public:
  EverythingHttpServer() {
    const std::string script = reference_server_script("mcp-server-everything");
    if (script.empty()) {
      ADD_FAILURE() << reference_servers_missing();
      return;
    }
    port_ = free_port();
    core::ProcessOptions options;
    options.argv = {"node", script, "streamableHttp"};
    options.env = core::Env::snapshot_entries();
    options.env->push_back("PORT=" + std::to_string(port_));
    options.merge_stderr = true;
    options.timeout = std::chrono::seconds(60);
    process_ = std::make_unique<core::Process>();
    if (!process_->start(options)) {
      ADD_FAILURE() << "cannot start server-everything: " << process_->error();
      return;
    }
    std::string seen;
    while (auto line = process_->read_line()) {
      if (line->find("listening on port") != std::string::npos) {
        ready_ = true;
        return;
      }
      seen += *line + "\n";
    }
    ADD_FAILURE() << "server-everything did not start listening:\n" << seen;
  }
  ~EverythingHttpServer() {
    if (process_) process_->kill();
  }
  EverythingHttpServer(const EverythingHttpServer&) = delete;
  EverythingHttpServer& operator=(const EverythingHttpServer&) = delete;

  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  mcp::ServerParams params() const {
    mcp::ServerParams params;
    params.name = "everything_http";
    params.transport = "streamable_http";
    params.url = url();
    return params;
  }

 private:
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<core::Process> process_;
};

}  // namespace corvantis::testing
