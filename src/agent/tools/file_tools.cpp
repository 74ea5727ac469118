/*
 * Implements the read_file and write_file tools, confined to the project root. Each call checks
 * its arguments, consults the hook runner (pre_read or pre_write), then resolves the path
 * canonically and rejects anything outside the root. Writes also refuse files that could make
 * commands run without approval. A write captures a prefix of the former content for the diff and
 * writes atomically, keeping an existing file's permission bits. Both tools share one HookRunner,
 * built from the project root when none is supplied. Argument problems come back as {"error": ...}
 * objects, while scope reports problems by throwing runtime_error.
 */
#include "corvantis/agent/tools/file_tools.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "corvantis/core/files.h"
#include "corvantis/core/text.h"

namespace corvantis::agent {

using core::Json;
namespace fs = std::filesystem;

namespace {

// New files get 0644; an existing regular file keeps its own mode bits instead.
constexpr unsigned kNewFileMode = 0644;

// The canonical target of `path` inside the project, or throws with the message the model sees.
struct ScopedPath {
  fs::path root;    // canonical
  fs::path target;  // canonical, inside root
};

// The root is resolved with an empty relative path, and the target is resolved against that
// canonical root. The containment check therefore compares canonical paths.
ScopedPath scope(const std::optional<std::string>& project_root, const std::string& path) {
  if (!project_root) throw std::runtime_error("no active project; open or create a project first");
  auto root = core::resolve_path(*project_root, "");
  if (!root) throw std::runtime_error("project root not found: " + *project_root);
  auto target = core::resolve_path(*root, path);
  if (!target) throw std::runtime_error("cannot resolve path (symbolic link loop?): " + path);
  if (!core::is_within(*root, *target)) throw std::runtime_error("path outside project root: " + target->string());
  return {*root, *target};
}

// Files whose content makes commands run without the user's approval: the project's hooks and MCP
// server list (read from the project root), and any git repository's hooks and configuration,
// including a ".git" file, which can point git at a directory holding both. Compared without case, as
// on the file systems that ignore it.
bool starts_with(const std::vector<std::string>& parts, std::size_t at, std::initializer_list<const char*> prefix) {
  // Callers keep at ≤ parts.size(), so the subtraction cannot wrap.
  if (parts.size() - at < prefix.size()) return false;
  for (const char* name : prefix)
    if (parts[at++] != name) return false;
  return true;
}

bool makes_commands_run(const fs::path& root, const fs::path& target) {
  std::vector<std::string> parts;
  // Components are lowercased, so ".GIT/Hooks/pre-commit" matches like ".git/hooks/pre-commit".
  for (const auto& part : target.lexically_relative(root)) parts.push_back(core::to_lower(part.string()));
  // These two files match only directly under the root: exactly two components.
  if (parts.size() == 2 && (starts_with(parts, 0, {".corvantis", "hooks.json"}) ||
                            starts_with(parts, 0, {".warp", "mcp-servers.json"})))
    return true;
  // Anything under .corvantis/hooks, at any depth, and the directory itself.
  if (starts_with(parts, 0, {".corvantis", "hooks"})) return true;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] != ".git") continue;
    // A ".git" at any depth matches when it is the target itself or when "hooks" follows it, e.g.
    // "vendor/lib/.git/hooks/x".
    if (i + 1 == parts.size() || starts_with(parts, i + 1, {"hooks"})) return true;
    // ".git/config" matches only as the final two components.
    if (i + 2 == parts.size() && parts[i + 1] == "config") return true;
  }
  return false;
}

// Text cut at a byte limit may end inside a character; that piece is dropped, nothing else.
std::string_view without_cut_character(std::string_view text) {
  std::size_t start = text.size();
  while (start > 0 && text.size() - start < 3 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  // Empty text, or text made only of continuation bytes, is returned unchanged.
  if (start == 0) return text;
  const auto lead = static_cast<unsigned char>(text[start - 1]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // For example, text ending in 0xE2 0x82 has a three-byte lead with only two bytes present, so
  // both bytes are dropped; a complete final character is kept.
  return text.size() - (start - 1) < length ? text.substr(0, start - 1) : text;
}

Json error(const std::string& text) { return Json{{"error", text}}; }

// The string argument `name`, or nullopt when missing or not a string.
std::optional<std::string> string_arg(const Json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json schema(Json properties, std::initializer_list<const char*> required) {
  Json names = Json::array();
  for (const char* name : required) names.push_back(name);
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}};
}

class FileTool : public Tool {
 public:
  FileTool(std::optional<std::string> root, std::shared_ptr<const HookRunner> hooks)
      : root_(std::move(root)), hooks_(std::move(hooks)) {}

 protected:

  // nullopt when the hooks allow the call, else the blocked result.
  std::optional<Json> refused_by_hooks(const char* event, const std::string& path) const {
    // The hook sees the path as the model gave it, before scope resolves it, so hooks are
    // consulted even for paths that scope will reject.
    HookDecision decision = hooks_->run(event, Json{{"path", path}});
    if (decision.allowed) return std::nullopt;
    return blocked_result(decision, event, "path", path);
  }

  std::optional<std::string> root_;
  std::shared_ptr<const HookRunner> hooks_;
};

class ReadFileTool final : public FileTool {
 public:
  using FileTool::FileTool;

  ToolDefinition definition() const override {
    return ToolDefinition{"read_file", "Read a text file from the active project. Path is relative to the project root.",
                          schema(Json{{"path", Json{{"type", "string"}}},
                                      {"max_bytes", Json{{"type", "integer"}, {"default", kReadDefaultBytes}}}},
                                 {"path"})};
  }

  Json invoke(const Json& args, ToolContext&) override {
    auto path = string_arg(args, "path");
    if (!path) return error("path must be a string");
    long long max_bytes = static_cast<long long>(kReadDefaultBytes);
    if (auto it = args.find("max_bytes"); it != args.end() && !it->is_null()) {
      if (!it->is_number_integer()) return error("max_bytes must be an integer");
      // An unsigned value beyond the signed range is simply huge.
      max_bytes = it->is_number_unsigned() && it->get<unsigned long long>() > LLONG_MAX ? LLONG_MAX : it->get<long long>();
      if (max_bytes < 0) return error("max_bytes must not be negative");
    }
    if (auto blocked = refused_by_hooks("pre_read", *path)) return *blocked;
    const ScopedPath scoped = scope(root_, *path);
    // The read never exceeds kReadHardLimit, whatever max_bytes asks for.
    const std::size_t limit = std::min<unsigned long long>(static_cast<unsigned long long>(max_bytes), kReadHardLimit);

    core::FilePrefix file;
    try {
      file = core::read_file_prefix(scoped.target, limit);
    } catch (const std::system_error& e) {
      // A missing file, or a path that runs through a non-directory, becomes "not found"; other
      // system errors propagate.
      if (e.code().value() == ENOENT || e.code().value() == ENOTDIR) return error("not found: " + *path);
      throw;
    }
    if (!file.regular) return error("not a regular file: " + *path);
    // Truncated means the file holds more bytes than were read.
    const bool truncated = file.size > file.data.size();
    // Only truncated data has a cut character trimmed; any other invalid UTF-8 makes the file
    // count as binary.
    auto content = core::utf8_strict(truncated ? without_cut_character(file.data) : std::string_view(file.data));
    if (!content) return error("binary file: " + *path);
    return Json{{"path", *path}, {"content", std::move(*content)}, {"size", file.size}, {"truncated", truncated}};
  }
};

class WriteFileTool final : public FileTool {
 public:
  using FileTool::FileTool;

  ToolDefinition definition() const override {
    return ToolDefinition{
        "write_file",
        "Write content to a file in the active project. Creates parent dirs as needed. Overwrites if the file exists.",
        schema(Json{{"path", Json{{"type", "string"}}}, {"content", Json{{"type", "string"}}}}, {"path", "content"})};
  }

  Json invoke(const Json& args, ToolContext&) override {
    auto path = string_arg(args, "path");
    if (!path) return error("path must be a string");
    auto content = string_arg(args, "content");
    if (!content) return error("content must be a string");
    if (auto blocked = refused_by_hooks("pre_write", *path)) return *blocked;
    const ScopedPath scoped = scope(root_, *path);
    // The check runs on the canonical target, so a link or a case variant leading to a guarded
    // file is caught too.
    if (makes_commands_run(scoped.root, scoped.target)) {
      HookDecision refusal{false,
                           "writing " + scoped.target.lexically_relative(scoped.root).generic_string() +
                               " could make commands run without approval; the user must make this change",
                           std::nullopt};
      return blocked_result(refusal, "pre_write", "path", *path);
    }

    std::string before;
    core::AtomicWriteOptions options;
    options.mode = kNewFileMode;
    try {
      // Only a prefix of up to kWriteBeforeBytes is kept, with invalid bytes replaced; a missing
      // file leaves "before" empty.
      core::FilePrefix former = core::read_file_prefix(scoped.target, kWriteBeforeBytes);
      if (former.regular) before = core::utf8_replace(former.data);
    } catch (const std::system_error&) {
      // No former content to show; the write goes on.
    }
    struct stat st {};
    if (::lstat(scoped.target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) options.mode = st.st_mode & 0777;  // not set-id bits: the new file is ours
    core::atomic_write(scoped.target, *content, options);
    // "bytes" is the byte size of the content; tool_result_payload takes before, after and path
    // from this result as diff fields.
    return Json{{"path", *path}, {"bytes", content->size()}, {"before", std::move(before)}, {"after", *content}};
  }
};

}  // namespace

ToolSet make_file_tools(const std::optional<std::string>& project_root, std::shared_ptr<const HookRunner> hooks) {
  // A null hooks argument is replaced by a HookRunner built from the project root.
  if (!hooks) hooks = std::make_shared<const HookRunner>(project_root);
  return ToolSet{std::make_shared<ReadFileTool>(project_root, hooks), std::make_shared<WriteFileTool>(project_root, hooks)};
}

}  // namespace corvantis::agent
