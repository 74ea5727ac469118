// The MCP server files (.warp/mcp-servers.json of a project, ~/.corvantis/mcp-servers.json of the
// user): the last byte picks which file the rest becomes (an approved project file, one nobody
// approved, or the user's own), then the loader (load_mcp_tools), the Connections view (read_file_content,
// list_entries) and the validation of a save (validate_document) read it. Servers are "started" by a
// recording session factory, so nothing runs; the loader must start nothing from a file the user did
// not approve, and none of the readers may leave a file behind.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "corvantis/agent/tools/mcp_tools.h"
#include "corvantis/core/env.h"
#include "corvantis/core/json.h"
#include "corvantis/mcp/client.h"
#include "corvantis/mcp/config.h"
#include "corvantis/mcp/trust.h"
#include "fuzz_support.h"
#include "project_files_support.h"
#include "mcp/config_support.h"

namespace {

using namespace corvantis;
namespace fs = std::filesystem;
using core::Json;

enum class Placement { ApprovedProject, UnapprovedProject, Global };

// Lists one tool and records nothing else; close() is all the loader may do to it besides listing.
class ListingSession final : public mcp::Session {
 public:
  std::vector<mcp::ToolInfo> list_tools(std::stop_token) override { return {mcp::ToolInfo{"search", "", Json::object()}}; }
  mcp::CallResult call_tool(const std::string&, const Json&, std::stop_token) override { return {}; }
  void close() override {}
};

struct McpWorkspace {
  fuzz::ScratchDir scratch{"mcp"};
  fs::path home = scratch.path() / "home";
  fs::path root = scratch.path() / "project";
  std::mutex mutex;
  std::vector<mcp::ServerParams> started;

  McpWorkspace() {
    fs::create_directories(home / ".corvantis");
    fs::create_directories(root / ".warp");
    core::Env::set("HOME", home.string());
    core::Env::unset("CORVANTIS_CONFIG_DIR");
    core::Env::unset("USERPROFILE");
    core::Env::set("FUZZ_TOKEN", "expanded");
  }

  // Every file under the workspace, to see that reading left nothing behind.
  std::set<fs::path> files() const {
    std::set<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(scratch.path())) found.insert(entry.path());
    return found;
  }
};

McpWorkspace& workspace() {
  static McpWorkspace instance;
  return instance;
}

bool tool_name_allowed(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

bool text_or_null(const Json& value) { return value.is_null() || value.is_string(); }

bool texts_of(const Json& value, bool object) {
  if (object ? !value.is_object() : !value.is_array()) return false;
  for (const Json& item : value)
    if (!item.is_string()) return false;
  return true;
}

void check_status(const agent::McpLoad& load, Placement placement, std::size_t started) {
  const Json& status = load.status;
  fuzz::require(status["servers"].is_array() && status["total_tools"] == load.tools.size(), "the status counts the tools");
  std::size_t loaded = 0;
  for (const Json& row : status["servers"]) {
    fuzz::require(row["name"].is_string() && row["loaded"].is_boolean() && texts_of(row["tools"], false),
                  "a status row has its documented fields");
    fuzz::require(row["loaded"] == row["error"].is_null(), "a row has an error exactly when it did not load");
    if (row["loaded"] == true) {
      ++loaded;
      for (const Json& name : row["tools"]) fuzz::require(tool_name_allowed(name), "a tool name keeps the provider's rule");
      continue;
    }
    fuzz::require(row["error"].is_string(), "an error is text");
    const std::string error = row["error"];
    fuzz::require(error.starts_with("ConfigError: server '") || error == mcp::kApprovalRequiredError,
                  "a refused server has a configuration or approval error");
    if (placement == Placement::UnapprovedProject)
      fuzz::require(error == mcp::kApprovalRequiredError, "an unapproved project's servers wait for approval");
  }
  fuzz::require(loaded == started, "exactly the started servers loaded");
  if (placement == Placement::UnapprovedProject) fuzz::require(started == 0, "nothing starts from an unapproved file");
}

void check_params(const mcp::ServerParams& params) {
  fuzz::require(!params.transport.empty(), "a started server has a transport");
  for (const std::string& arg : params.args) fuzz::require(arg.find("${FUZZ_TOKEN}") == std::string::npos, "placeholders are expanded");
}

void check_view(const fs::path& file_path, const std::optional<fs::path>& trusted, const char* source) {
  const mcp::FileContent file = mcp::read_file_content(file_path, trusted);
  fuzz::require(file.parsed() == (file.readable && file.problem.empty()), "a document is there exactly when no problem is");
  Json answer = Json::array();
  for (const mcp::McpServerEntry& entry : mcp::list_entries(file, source)) answer.push_back(mcp::to_json(entry));
  for (const Json& entry : answer) {
    fuzz::require(entry["name"].is_string() && text_or_null(entry["transport"]) && text_or_null(entry["command"]) &&
                      text_or_null(entry["url"]) && texts_of(entry["args"], false) && texts_of(entry["env"], true) &&
                      texts_of(entry["headers"], true) && entry["enabled"].is_boolean() && entry["source"] == source,
                  "a listed entry has the documented fields and types");
  }
  (void)core::dump_json(Json{{"servers", answer}});

  if (!file.parsed()) return;
  try {
    const mcp::ValidatedDocument saved = mcp::validate_document(file.document);
    fuzz::require(saved.text.size() <= mcp::kMaxWrittenBytes, "a saved document stays within the limit");
    fuzz::require(saved.document.size() == 1 && saved.document["mcpServers"].size() == saved.server_count,
                  "a saved document holds its servers under mcpServers");
    fuzz::require(mcp::validate_document(core::parse_json_or_discarded(saved.text)).text == saved.text,
                  "the written form validates to itself");
  } catch (const mcp::McpFileError&) {
    // The documented refusal of a save.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  McpWorkspace& ws = workspace();
  const Placement placement = static_cast<Placement>(data[size - 1] % 3);
  const std::string_view bytes = fuzz::as_text(data, size - 1);

  const fs::path project_file = mcp::project_file(ws.root);
  const fs::path global_file = mcp::loader_global_file();
  std::error_code ec;
  fs::remove(mcp::approvals_file(), ec);
  fs::remove(project_file, ec);
  fs::remove(global_file, ec);
  fuzz::write_file(placement == Placement::Global ? global_file : project_file, bytes);
  if (placement == Placement::ApprovedProject) mcp::approve_project_file(ws.root, bytes);
  {
    std::lock_guard lock(ws.mutex);
    ws.started.clear();
  }
  const std::set<fs::path> before = ws.files();

  agent::McpLoadOptions options;
  options.limits = mcp::Limits{};
  options.make_session = [&ws](const mcp::ServerParams& params, const mcp::Limits&) -> std::shared_ptr<mcp::Session> {
    std::lock_guard lock(ws.mutex);
    ws.started.push_back(params);
    return std::make_shared<ListingSession>();
  };
  const agent::McpLoad load = agent::load_mcp_tools(ws.root.string(), options);
  check_status(load, placement, ws.started.size());
  for (const mcp::ServerParams& params : ws.started) check_params(params);

  if (placement == Placement::Global)
    check_view(global_file, std::nullopt, "global");
  else
    check_view(project_file, mcp::canonical_root(ws.root), "project");
  for (const std::string& name : mcp::referenced_secret_names())
    fuzz::require(!name.empty() && name.find_first_of("${}") == std::string::npos, "a secret name is a bare name");

  fuzz::require(ws.files() == before, "reading the configuration leaves no file behind");
  return 0;
}
