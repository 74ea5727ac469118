/*
 * Keeps named secrets either as Secret Service items tagged tool=bmad and name, or in a JSON
 * object file under the tool home written with mode 0600. The constructor picks the keyring unless
 * BMAD_SECRETS_PROVIDER is "file" or no Secret Service is available. all() reads the file first
 * and lets keyring values override; set prefers the keyring and then drops any file copy; remove
 * clears both places. Keyring errors from listing and clearing are rethrown as ToolError.
 */
#include "secret_store.h"

#include <algorithm>

#include "cli.h"
#include "corvantis/core/env.h"
#include "corvantis/core/files.h"
#include "corvantis/keyring/secret_service.h"
#include "registry.h"

namespace bmad {
namespace fs = std::filesystem;
namespace keyring = corvantis::keyring;
using corvantis::core::Env;

namespace {

// A function-local static, built once on first use; items are looked up by the "tool" and "name"
// attributes.
const keyring::Schema& schema() {
  static const keyring::Schema s{"bmad.Secret", {"tool", "name"}};
  return s;
}

fs::path file_path() { return tool_home() / "secrets.json"; }

// A missing file gives an empty map, text that is not a JSON object throws ToolError, and
// non-string values are skipped.
std::map<std::string, std::string> read_file_store() {
  std::map<std::string, std::string> secrets;
  auto text = corvantis::core::read_file_if_exists(file_path());
  if (!text) return secrets;
  Json doc = corvantis::core::parse_json_or_discarded(*text);
  if (!doc.is_object()) throw ToolError("secret file " + file_path().string() + " is damaged");
  for (auto& [name, value] : doc.items())
    if (value.is_string()) secrets[name] = value.get<std::string>();
  return secrets;
}

void write_file_store(const std::map<std::string, std::string>& secrets) {
  Json doc = Json::object();
  for (const auto& [name, value] : secrets) doc[name] = value;
  // The whole map is written each time, owner-only and synced.
  corvantis::core::atomic_write(file_path(), corvantis::core::dump_json(doc, corvantis::core::JsonStyle::Indented) + "\n",
                                {.mode = 0600, .create_parents = true, .sync = true});
}

// Items lacking a "name" attribute are skipped.
std::map<std::string, std::string> keyring_all() {
  std::map<std::string, std::string> secrets;
  try {
    for (auto& item : keyring::list(schema(), {{"tool", "bmad"}})) {
      auto name = item.attributes.find("name");
      if (name != item.attributes.end()) secrets[name->second] = std::move(item.value);
    }
  } catch (const keyring::KeyringError& e) {
    throw ToolError(e.what());
  }
  return secrets;
}

// False means the keyring refused; set then falls back to the file.
bool keyring_store(const std::string& name, const std::string& value) {
  return keyring::store(schema(), {{"tool", "bmad"}, {"name", name}}, "bmad secret " + name, value);
}

bool keyring_clear(const std::string& name) {
  try {
    return keyring::clear(schema(), {{"tool", "bmad"}, {"name", name}});
  } catch (const keyring::KeyringError& e) {
    throw ToolError(e.what());
  }
}

}  // namespace

// "GITHUB_TOKEN" passes; "9abc" fails the first-character test and "a-b" fails on the '-'.
bool valid_secret_name(const std::string& name) {
  if (name.empty() || name.size() > 256 || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

SecretStore::SecretStore() {
  // An unset variable reads as "keyring", so only the exact value "file" skips the keyring.
  keyring_ = Env::get_or("BMAD_SECRETS_PROVIDER", "keyring") != "file" && keyring::secret_service_available();
}

std::map<std::string, std::string> SecretStore::all() {
  std::map<std::string, std::string> secrets = read_file_store();
  if (keyring_)
    for (auto& [name, value] : keyring_all()) secrets[name] = std::move(value);
  return secrets;
}

// Map keys arrive sorted and unique.
std::vector<std::string> SecretStore::names() {
  std::vector<std::string> names;
  for (const auto& [name, value] : all()) names.push_back(name);
  return names;
}

void SecretStore::set(const std::string& name, const std::string& value) {
  // Read first, so a damaged file throws before anything is stored.
  auto file = read_file_store();
  if (keyring_ && keyring_store(name, value)) {
    // Rewrites the file only when an old copy was there.
    if (file.erase(name)) write_file_store(file);
    return;
  }
  // The keyring refused or there is none: the owner-only file keeps it.
  file[name] = value;
  write_file_store(file);
}

bool SecretStore::remove(const std::string& name) {
  // The file is checked whatever the backend, so a copy left from file mode is removed as well.
  bool removed = keyring_ && keyring_clear(name);
  auto file = read_file_store();
  if (file.erase(name)) {
    write_file_store(file);
    removed = true;
  }
  return removed;
}

}  // namespace bmad
