#include "corvantis/keyring/secret_service.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "corvantis/core/env.h"

namespace corvantis::keyring {
namespace {

constexpr int kProbeTimeoutMs = 1500;
constexpr auto kKeyringTimeout = std::chrono::seconds(20);
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
constexpr const char* kSchemaAttribute = "xdg:schema";

// One keyring conversation at a time: each drops libsecret's shared service when it ends, which must
// not happen under another caller's feet.
std::mutex& keyring_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The session bus for the length of one call. GLib ends the process when the shared session bus
// connection closes; a keyring daemon that goes away must not take the backend with it. On leaving,
// libsecret's shared service (and with it the last reference to the connection) is dropped, so the
// next call connects afresh to whatever DBUS_SESSION_BUS_ADDRESS names then.
class KeyringBusScope {
 public:
  KeyringBusScope() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (bus_) g_dbus_connection_set_exit_on_close(bus_, FALSE);
  }
  ~KeyringBusScope() {
    secret_service_disconnect();
    if (bus_) g_object_unref(bus_);
  }
  KeyringBusScope(const KeyringBusScope&) = delete;
  KeyringBusScope& operator=(const KeyringBusScope&) = delete;
  GDBusConnection* bus() const { return bus_; }

 private:
  GDBusConnection* bus_ = nullptr;
};

// Cancels a keyring call that waits too long (a locked collection whose unlock prompt nobody sees).
class KeyringWatchdog {
 public:
  KeyringWatchdog() : cancellable_(g_cancellable_new()), thread_([this] { watch(); }) {}
  ~KeyringWatchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  KeyringWatchdog(const KeyringWatchdog&) = delete;
  KeyringWatchdog& operator=(const KeyringWatchdog&) = delete;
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

// A libsecret schema over the strings of `schema`, which must outlive it.
class SchemaView {
 public:
  explicit SchemaView(const Schema& schema) {
    constexpr std::size_t kMaxAttributes = G_N_ELEMENTS(SecretSchema{}.attributes) - 1;
    if (schema.name.empty() || schema.attributes.size() > kMaxAttributes)
      throw std::invalid_argument("keyring schema needs a name and at most 31 attributes");
    view_.name = schema.name.c_str();
    view_.flags = SECRET_SCHEMA_NONE;  // items carry the schema name and searches match it
    for (std::size_t i = 0; i < schema.attributes.size(); ++i)
      view_.attributes[i] = {schema.attributes[i].c_str(), SECRET_SCHEMA_ATTRIBUTE_STRING};
  }
  const SecretSchema* get() const { return &view_; }

 private:
  SecretSchema view_{};
};

// The attributes as the hash table libsecret takes; borrows the strings of `attributes`.
class AttributeTable {
 public:
  AttributeTable(const Schema& schema, const Attributes& attributes) : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    for (const auto& [name, value] : attributes) {
      if (std::find(schema.attributes.begin(), schema.attributes.end(), name) == schema.attributes.end()) {
        g_hash_table_unref(table_);
        throw std::invalid_argument("attribute '" + name + "' is not part of keyring schema " + schema.name);
      }
      g_hash_table_insert(table_, const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
    }
  }
  ~AttributeTable() { g_hash_table_unref(table_); }
  AttributeTable(const AttributeTable&) = delete;
  AttributeTable& operator=(const AttributeTable&) = delete;
  GHashTable* get() const { return table_; }

 private:
  GHashTable* table_;
};

// What one call on the keyring holds, set up in this order and let go in reverse.
struct KeyringCall {
  KeyringCall(const Schema& schema, const Attributes& attributes)
      : view(schema), table(schema, attributes), lock(keyring_mutex()) {}
  SchemaView view;
  AttributeTable table;
  std::lock_guard<std::mutex> lock;
  KeyringBusScope bus;
  KeyringWatchdog watchdog;
};

[[noreturn]] void throw_keyring_failure(const char* what, GError* error) {
  std::string message = std::string("keyring ") + what + " failed: " + (error ? error->message : "unknown error");
  g_clear_error(&error);
  throw KeyringError(message);
}

std::string take_value(SecretValue* value) {
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::string text(data, length);
  secret_value_unref(value);
  return text;
}

bool bus_name_answers(GDBusConnection* bus, const char* method) {
  const bool has_owner = std::string_view(method) == "NameHasOwner";
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      has_owner ? g_variant_new("(s)", kSecretServiceName) : nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
      kProbeTimeoutMs, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  bool answers = false;
  if (has_owner) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    answers = owned;
  } else {
    GVariantIter* names = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &names);
    while (g_variant_iter_loop(names, "&s", &name)) answers = answers || std::string_view(name) == kSecretServiceName;
    g_variant_iter_free(names);
  }
  g_variant_unref(reply);
  return answers;
}

}  // namespace

bool secret_service_available() {
  if (!core::Env::is_set("DBUS_SESSION_BUS_ADDRESS")) return false;  // never autolaunch a bus
  std::lock_guard lock(keyring_mutex());
  KeyringBusScope scope;
  if (!scope.bus()) return false;
  return bus_name_answers(scope.bus(), "NameHasOwner") || bus_name_answers(scope.bus(), "ListActivatableNames");
}

bool store(const Schema& schema, const Attributes& attributes, const std::string& label, const std::string& value) {
  KeyringCall call(schema, attributes);
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  GError* error = nullptr;
  gboolean stored = secret_password_storev_binary_sync(call.view.get(), call.table.get(), SECRET_COLLECTION_DEFAULT,
                                                       label.c_str(), secret, call.watchdog.cancellable(), &error);
  secret_value_unref(secret);
  g_clear_error(&error);
  return stored;
}

std::optional<std::string> lookup(const Schema& schema, const Attributes& attributes) {
  KeyringCall call(schema, attributes);
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookupv_binary_sync(call.view.get(), call.table.get(), call.watchdog.cancellable(), &error);
  if (error) throw_keyring_failure("lookup", error);
  if (!value) return std::nullopt;
  return take_value(value);
}

bool clear(const Schema& schema, const Attributes& attributes) {
  KeyringCall call(schema, attributes);
  GError* error = nullptr;
  gboolean removed = secret_password_clearv_sync(call.view.get(), call.table.get(), call.watchdog.cancellable(), &error);
  if (error) throw_keyring_failure("delete", error);
  return removed;
}

std::vector<Item> list(const Schema& schema, const Attributes& attributes) {
  KeyringCall call(schema, attributes);
  GError* error = nullptr;
  GList* found = secret_password_searchv_sync(
      call.view.get(), call.table.get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      call.watchdog.cancellable(), &error);
  if (error) throw_keyring_failure("search", error);
  std::vector<Item> items;
  for (GList* l = found; l != nullptr; l = l->next) {
    auto* retrievable = static_cast<SecretRetrievable*>(l->data);
    SecretValue* value = secret_retrievable_retrieve_secret_sync(retrievable, call.watchdog.cancellable(), nullptr);
    if (!value) continue;  // still locked, or gone meanwhile
    Item item;
    item.value = take_value(value);
    GHashTable* item_attributes = secret_retrievable_get_attributes(retrievable);
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer text = nullptr;
    g_hash_table_iter_init(&iter, item_attributes);
    while (g_hash_table_iter_next(&iter, &key, &text))
      if (std::string_view(static_cast<const char*>(key)) != kSchemaAttribute)
        item.attributes[static_cast<const char*>(key)] = static_cast<const char*>(text);
    g_hash_table_unref(item_attributes);
    items.push_back(std::move(item));
  }
  g_list_free_full(found, g_object_unref);
  return items;
}

}  // namespace corvantis::keyring
