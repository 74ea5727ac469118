// The mcp-servers.json files: locations, reading, the normalised view, merging, validation, canonical
// writing and template installation.
//
// A file is {"mcpServers": {<name>: <entry>}} ("servers" is read too). Reads take regular files only,
// at most 1 MiB, and never follow a link inside a project. Writes are canonical (keys sorted, indent 2,
// final line feed, at most 262144 bytes), mode 0600, through a uniquely named temporary file and a
// rename; read-modify-write of one file is serialised within the process.
//
// Free functions: safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvantis/core/json.h"

namespace corvantis::mcp {

// A refused document or install; the message is the 422 answer's detail.
class McpFileError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::size_t kMaxWrittenBytes = 262144;
inline constexpr std::size_t kMaxReadBytes = 1u << 20;

// The global file the Connections surface reads and writes: CORVANTIS_CONFIG_DIR when set, else
// ~/.corvantis.
std::filesystem::path connections_global_file();
// The global file the loader reads: always ~/.corvantis/mcp-servers.json.
std::filesystem::path loader_global_file();
// <project root>/.warp/mcp-servers.json, with the root made canonical.
std::filesystem::path project_file(const std::filesystem::path& project_root);

// One file as read.
struct FileContent {
  bool exists = false;   // something is at the path
  bool readable = false; // a regular file of at most 1 MiB that could be read
  std::string bytes;     // when readable
  core::Json document;   // the parsed JSON object, or discarded when it is not one
  std::string problem;   // why there is no document ("" when there is one or nothing is there)
  bool parsed() const { return !document.is_discarded(); }
};

// Reads `path`. With a `trusted_root` (a repository's file under its canonical root) no component of
// `path` may be a symbolic link; without one (the user's own files) links are resolved first. Never
// throws.
FileContent read_file_content(const std::filesystem::path& path,
                              const std::optional<std::filesystem::path>& trusted_root = std::nullopt);

// The server map of a document: `mcpServers`, else `servers` (the first present and non-empty), when
// it is an object; else an empty object.
core::Json server_map(const core::Json& document);

// The normalised view of one entry (the GET answers).
struct McpServerEntry {
  std::string name;
  std::optional<std::string> transport;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> headers;
  bool enabled = true;
  std::string source;  // "global" or "project"
};

McpServerEntry normalise_entry(const std::string& name, const core::Json& entry, const std::string& source);
core::Json to_json(const McpServerEntry& entry);
// Every object entry of a file's server map, in file order; empty when the file is missing or unusable.
std::vector<McpServerEntry> list_entries(const FileContent& file, const std::string& source);

// The transport of a raw entry: its `transport` string, else "stdio" for a non-empty `command`, else
// "streamable_http" for a non-empty `url`; nullopt when none applies.
std::optional<std::string> infer_transport(const core::Json& entry);

// `global` then `project`: a project entry replaces the global one of its name whole; global entries
// keep their order, project-only entries follow in theirs.
core::Json merge_server_maps(const core::Json& global, const core::Json& project);

// ${NAME} placeholders replaced by the environment's values; an unset NAME stays as written.
std::string expand_placeholders(const std::string& text);
// The NAMEs of the placeholders in `text`, in order of appearance.
std::vector<std::string> placeholder_names(const std::string& text);

// A document checked and converted for writing (under `mcpServers`, args and env values as text).
struct ValidatedDocument {
  core::Json document;
  std::string text;  // canonical: keys sorted at every level, indent 2, final line feed
  std::size_t server_count = 0;
};
// Throws McpFileError with the message of the first rule broken.
ValidatedDocument validate_document(const core::Json& body);
// Sorted keys at every level, indent 2, final line feed.
std::string canonical_text(const core::Json& document);

struct WriteResult {
  std::string path;
  std::size_t bytes_written = 0;
  std::size_t server_count = 0;
};

// Called with the file's lock held, just before the new bytes replace the file (throwing stops the
// write).
using BeforeWrite = std::function<void(const std::filesystem::path& path, const std::string& text)>;

// Validates `body` and replaces the file. Throws McpFileError (422) or std::system_error.
WriteResult write_document(const std::filesystem::path& path, const core::Json& body, const BeforeWrite& before = {});

// Read-modify-write under the file's lock: `change` gets the current document ({"mcpServers": {}} when
// the file does not exist) and returns the new body, which is validated and written. A file that
// exists but cannot be read or parsed is refused with McpFileError and left alone.
WriteResult update_document(const std::filesystem::path& path, const std::function<core::Json(const core::Json&)>& change,
                            const BeforeWrite& before = {},
                            const std::optional<std::filesystem::path>& trusted_root = std::nullopt);

// A template as the workflow framework lists it.
struct McpTemplate {
  std::string name;
  std::string description;
  std::vector<std::string> required_env_vars;
  core::Json server = core::Json::object();
};
// The usable entries of the framework's answer (objects with a non-empty trimmed name).
std::vector<McpTemplate> normalise_templates(const std::optional<std::vector<core::Json>>& listed);
core::Json to_json(const McpTemplate& item);

struct TemplateInstall {
  std::string slot;       // the entry's name in the file
  core::Json server;      // the entry written
  const McpTemplate* chosen = nullptr;
};
// Resolves the template and the entry to write; throws McpFileError ("template_name is required",
// "unknown template '<name>'", "overrides must be an object", "overrides contain unknown keys: [...]").
TemplateInstall prepare_install(const std::vector<McpTemplate>& templates, const std::string& template_name,
                                const std::optional<std::string>& install_as, const std::string& path_name,
                                const std::optional<core::Json>& overrides);
// The new body of a file holding `current`: the other entries rebuilt from their normalised view
// (keeping `description` and `inherit_env`), the installed entry under its slot.
core::Json install_into(const core::Json& current, const TemplateInstall& install);

// Names of the secrets that the start-up hydration loads for MCP servers: the ${NAME} placeholders of
// the user's own MCP files (and of project files the user has approved). Never throws.
std::vector<std::string> referenced_secret_names();

}  // namespace corvantis::mcp
