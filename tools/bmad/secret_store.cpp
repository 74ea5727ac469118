#include "secret_store.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "cli.h"
#include "corvantis/core/env.h"
#include "corvantis/core/files.h"
#include "registry.h"

namespace bmad {
namespace fs = std::filesystem;
using corvantis::core::Env;

namespace {

constexpr int kProbeTimeoutMs = 1500;
constexpr auto kKeyringTimeout = std::chrono::seconds(20);
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";

const SecretSchema* schema() {
  static const SecretSchema s = {"bmad.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {{"tool", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Cancels a keyring call that waits too long (a locked collection whose unlock prompt nobody sees).
class Watchdog {
 public:
  Watchdog() : cancellable_(g_cancellable_new()), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() { return cancellable_; }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kKeyringTimeout, [this] { return done_; })) g_cancellable_cancel(cancellable_);
  }
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// True when a Secret Service owns its bus name (or can be started) on the session bus.
bool secret_service_answers() {
  if (!Env::is_set("DBUS_SESSION_BUS_ADDRESS")) return false;  // never autolaunch a bus
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  bool answers = false;
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    const bool has_owner = std::string(method) == "NameHasOwner";
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        has_owner ? g_variant_new("(s)", kSecretServiceName) : nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
        kProbeTimeoutMs, nullptr, &error);
    if (!reply) {
      g_clear_error(&error);
      continue;
    }
    if (has_owner) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      answers = owned;
    } else {
      GVariantIter* names = nullptr;
      const gchar* name = nullptr;
      g_variant_get(reply, "(as)", &names);
      while (g_variant_iter_loop(names, "&s", &name)) answers = answers || std::string(name) == kSecretServiceName;
      g_variant_iter_free(names);
    }
    g_variant_unref(reply);
    if (answers) break;
  }
  g_object_unref(bus);
  return answers;
}

fs::path file_path() { return tool_home() / "secrets.json"; }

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
  corvantis::core::atomic_write(file_path(), corvantis::core::dump_json(doc, corvantis::core::JsonStyle::Indented) + "\n",
                                {.mode = 0600, .create_parents = true, .sync = true});
}

[[noreturn]] void keyring_failure(const char* what, GError* error) {
  std::string message = std::string("keyring ") + what + " failed: " + (error ? error->message : "unknown error");
  g_clear_error(&error);
  throw ToolError(message);
}

std::map<std::string, std::string> keyring_all() {
  std::map<std::string, std::string> secrets;
  Watchdog watchdog;
  GError* error = nullptr;
  GList* items = secret_password_search_sync(
      schema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      watchdog.cancellable(), &error, "tool", "bmad", nullptr);
  if (error) keyring_failure("search", error);
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretRetrievable*>(l->data);
    GHashTable* attributes = secret_retrievable_get_attributes(item);
    const auto* name = static_cast<const char*>(g_hash_table_lookup(attributes, "name"));
    SecretValue* value = secret_retrievable_retrieve_secret_sync(item, watchdog.cancellable(), nullptr);
    if (name && value) {
      gsize length = 0;
      const gchar* data = secret_value_get(value, &length);
      secrets[name] = std::string(data, length);
    }
    if (value) secret_value_unref(value);
    g_hash_table_unref(attributes);
  }
  g_list_free_full(items, g_object_unref);
  return secrets;
}

bool keyring_store(const std::string& name, const std::string& value) {
  Watchdog watchdog;
  GError* error = nullptr;
  const std::string label = "bmad secret " + name;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                           watchdog.cancellable(), &error, "tool", "bmad", "name", name.c_str(), nullptr);
  g_clear_error(&error);
  return ok;
}

bool keyring_clear(const std::string& name) {
  Watchdog watchdog;
  GError* error = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), watchdog.cancellable(), &error, "tool", "bmad", "name",
                                                name.c_str(), nullptr);
  if (error) keyring_failure("delete", error);
  return removed;
}

}  // namespace

bool valid_secret_name(const std::string& name) {
  if (name.empty() || name.size() > 256 || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

SecretStore::SecretStore() {
  keyring_ = Env::get_or("BMAD_SECRETS_PROVIDER", "keyring") != "file" && secret_service_answers();
}

std::map<std::string, std::string> SecretStore::all() {
  std::map<std::string, std::string> secrets = read_file_store();
  if (keyring_)
    for (auto& [name, value] : keyring_all()) secrets[name] = std::move(value);
  return secrets;
}

std::vector<std::string> SecretStore::names() {
  std::vector<std::string> names;
  for (const auto& [name, value] : all()) names.push_back(name);
  return names;
}

void SecretStore::set(const std::string& name, const std::string& value) {
  auto file = read_file_store();
  if (keyring_ && keyring_store(name, value)) {
    if (file.erase(name)) write_file_store(file);
    return;
  }
  // The keyring refused or there is none: the owner-only file keeps it.
  file[name] = value;
  write_file_store(file);
}

bool SecretStore::remove(const std::string& name) {
  bool removed = keyring_ && keyring_clear(name);
  auto file = read_file_store();
  if (file.erase(name)) {
    write_file_store(file);
    removed = true;
  }
  return removed;
}

}  // namespace bmad
