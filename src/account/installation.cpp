#include "corvantis/account/installation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "corvantis/core/files.h"
#include "corvantis/core/ids.h"
#include "corvantis/core/json.h"
#include "corvantis/core/log.h"
#include "corvantis/core/paths.h"
#include "corvantis/core/unique_fd.h"

namespace corvantis::account {
namespace {

namespace fs = std::filesystem;

std::mutex installation_mutex;
std::optional<std::string> cached_installation_id;

// The document in the file: an object, or a fresh one when the file is missing or not an object.
core::Json read_installation_document(const fs::path& path) {
  auto text = core::read_file_if_exists(path);
  if (!text) return core::Json::object();
  core::Json doc = core::parse_json_or_discarded(*text);
  return doc.is_object() ? doc : core::Json::object();
}

std::optional<std::string> installation_id_in(const core::Json& doc) {
  auto it = doc.find("installation_id");
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The configuration directory, created owner-only when missing, opened for an exclusive lock that
// makes the read-create-write of the first start one step across processes: two first starts at
// once agree on one id, the second reading what the first wrote. An empty descriptor when the
// directory cannot be created or locked; the caller then goes on unlocked.
core::UniqueFd lock_config_dir(const fs::path& dir) {
  std::error_code ec;
  if (!dir.parent_path().empty()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return {};
  int rc;
  do rc = ::flock(fd.get(), LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return {};
  return fd;  // closing it releases the lock
}

std::string create_installation_id(const fs::path& dir) {
  const fs::path path = dir / "installation.json";
  core::UniqueFd lock = lock_config_dir(dir);
  // Read again under the lock: another process may have just written its id.
  core::Json doc = read_installation_document(path);
  if (auto id = installation_id_in(doc)) return *id;
  const std::string id = core::uuid4();
  doc["installation_id"] = id;
  try {
    core::atomic_write(path, core::dump_json(doc, core::JsonStyle::Indented),
                       {.mode = 0600, .create_parents = true, .sync = true});
  } catch (const std::exception& e) {
    // The id still serves this run; the next start tries again.
    core::log_line(std::string("[auth] installation id not saved: ") + e.what());
  }
  return id;
}

}  // namespace

std::string get_installation_id() {
  std::lock_guard lock(installation_mutex);
  if (cached_installation_id) return *cached_installation_id;
  const fs::path dir = core::config_dir();
  std::optional<std::string> id = installation_id_in(read_installation_document(dir / "installation.json"));
  cached_installation_id = id ? *id : create_installation_id(dir);
  return *cached_installation_id;
}

void reset_installation_id_cache() {
  std::lock_guard lock(installation_mutex);
  cached_installation_id.reset();
}

}  // namespace corvantis::account
