/*
 * Reads, validates, writes and removes a project's model settings file, and resolves the endpoint
 * those settings point to. read_config accepts a file only when it is UTF-8 JSON naming a
 * supported provider. write_config normalises the payload first, then replaces the file through a
 * temporary file, so no reader sees a half-written one. resolve_endpoint falls back from the file
 * to environment variables, and endpoint_problem checks only endpoints written in the file.
 */
#include "corvantis/agent/models/llm_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "corvantis/core/env.h"
#include "corvantis/core/trusted_hosts.h"
#include "corvantis/core/files.h"
#include "corvantis/core/text.h"
#include "corvantis/core/time.h"

namespace corvantis::agent::models {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 8> kStringFields = {
    "deployment", "model", "endpoint", "endpoint_secret_name", "api_version", "summary_model", "embeddings_model", "notes"};

// A JSON value as text: strings unchanged, null as "", anything else in its compact JSON form.
std::string as_text(const core::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return core::dump_json(value);
}

std::string normalized_provider(const core::Json& object) {
  auto it = object.find("provider");
  return it == object.end() ? "" : core::to_lower(core::trim(as_text(*it)));
}

// errno is read when the exception is built, so nothing that changes errno may run between the
// failing call and fail.
[[noreturn]] void fail(const fs::path& path, const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// Opens a fresh temporary file "llm.json.tmp.<pid>.<ms>" beside `target`; the name is never shared
// with another writer (O_EXCL), moving on to the next millisecond value if one is taken.
int open_temporary(const fs::path& target, fs::path& temporary) {
  long long millis = core::unix_millis(core::now());
  // Up to 1000 names are tried, bumping the millisecond suffix each time. Any error other than
  // EEXIST returns at once with errno intact, and running out of tries reports EEXIST.
  for (int attempt = 0; attempt < 1000; ++attempt, ++millis) {
    temporary = target;
    temporary += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(millis);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A negative result other than EINTR, or a zero-byte write, aborts; partial writes loop until
    // all the data is out.
    if (n <= 0) fail(path, "cannot write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Synced before close and rename, so the data is on disk before the target name points at it.
  if (::fsync(fd) != 0) fail(path, "cannot sync");
}

void replace_file(const fs::path& target, std::string_view data) {
  fs::path temporary;
  int fd = open_temporary(target, temporary);
  if (fd < 0) fail(target.parent_path(), "cannot create a temporary file in");
  try {
    write_all(fd, data, temporary);
    if (::close(fd) != 0) {
      // fd is marked closed before fail, so the catch block does not close it a second time.
      fd = -1;
      fail(temporary, "cannot close");
    }
    fd = -1;
    // The temporary sits beside the target, so the rename replaces the file in one step within the
    // same directory.
    if (::rename(temporary.c_str(), target.c_str()) != 0) fail(target, "cannot replace");
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace

bool is_supported_provider(std::string_view provider) {
  return std::find(kSupportedProviders.begin(), kSupportedProviders.end(), provider) != kSupportedProviders.end();
}

fs::path config_path(const fs::path& project_root) { return project_root / kLlmConfigRelativePath; }

std::optional<core::Json> read_config(const fs::path& project_root) {
  if (project_root.empty()) return std::nullopt;
  auto bytes = core::read_file_if_exists(config_path(project_root));
  // A missing file, invalid UTF-8, non-object JSON or an unsupported provider all read as no
  // settings. The returned object keeps the provider exactly as written, untrimmed.
  if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
  core::Json config = core::parse_json_or_discarded(*bytes);
  if (config.is_discarded() || !config.is_object()) return std::nullopt;
  if (!is_supported_provider(normalized_provider(config))) return std::nullopt;
  return config;
}

core::Json normalize(const core::Json& payload) {
  const core::Json& source = payload.is_object() ? payload : core::Json::object();
  // Built fresh, so any key outside the known fields and the x_ extensions is dropped.
  core::Json config = {{"version", kLlmConfigVersion}};
  const std::string provider = normalized_provider(source);
  if (!is_supported_provider(provider))
    throw LlmConfigError("unsupported provider '" + provider + "'; expected one of anthropic, openai, azure-openai");
  config["provider"] = provider;
  for (std::string_view key : kStringFields) {
    auto it = source.find(key);
    if (it == source.end()) continue;
    std::string text = as_text(*it);
    // Values become text and empty ones are left out: null is dropped, and 5 becomes "5".
    if (!text.empty()) config[std::string(key)] = text;
  }
  for (const auto& [key, value] : source.items())
    if (key.starts_with("x_")) config[key] = value;
  if (provider == "azure-openai" && !config.contains("deployment"))
    throw LlmConfigError("azure-openai provider requires a 'deployment' name");
  return config;
}

core::Json write_config(const fs::path& project_root, const core::Json& payload) {
  core::Json config = normalize(payload);
  const fs::path path = config_path(project_root);
  fs::create_directories(path.parent_path());
  replace_file(path, core::dump_json(config, core::JsonStyle::Indented) + "\n");
  return config;
}

bool clear_config(const fs::path& project_root) {
  std::error_code error;
  // True only when a file was actually removed; a missing file or an error gives false without
  // throwing.
  return fs::remove(config_path(project_root), error) && !error;
}

std::optional<std::string> resolve_endpoint(const core::Json& config) {
  if (config.is_object()) {
    // Order: the file's endpoint; then the environment variable named by endpoint_secret_name, if
    // its value has a URL origin; then AZURE_OPENAI_ENDPOINT, which may itself be absent.
    if (std::string endpoint = as_text(config.value("endpoint", core::Json())); !endpoint.empty()) return endpoint;
    if (std::string name = as_text(config.value("endpoint_secret_name", core::Json())); !name.empty())
      if (auto value = core::Env::get(name); value && core::url_origin(*value)) return value;
  }
  return core::Env::get("AZURE_OPENAI_ENDPOINT");
}

std::optional<std::string> endpoint_problem(const core::Json& config) {
  auto endpoint = resolve_endpoint(config);
  if (!endpoint) return std::nullopt;
  const bool from_file = config.is_object() && !as_text(config.value("endpoint", core::Json())).empty();
  // Endpoints from the environment are not checked; only one written in the file is. Its message
  // points at the PUT route, which confirms the host after writing.
  if (!from_file) return std::nullopt;
  return core::project_address_problem(
      *endpoint, {core::Env::get_or("AZURE_OPENAI_ENDPOINT", "")},
      "confirm it by saving this project's model settings with this endpoint (PUT /api/orchestrator/projects/{slug}/llm)");
}

}  // namespace corvantis::agent::models
