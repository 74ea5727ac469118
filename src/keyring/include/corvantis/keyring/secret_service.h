// The desktop keyring: a Secret Service answering on the session bus, reached through libsecret.
// Secrets are found by a schema name and string attributes. Values never reach a log line or an
// error text.
//
// Thread-safe: calls are serialised inside. Each call opens its own connection to the session bus and
// drops it afterwards, so a bus that went away or moved to another address is never held on to, and
// losing the bus never ends the process.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvantis::keyring {

// A kind of secret: its name (stored with each item and matched on every search) and every attribute
// name its items may carry.
struct Schema {
  std::string name;
  std::vector<std::string> attributes;
};

using Attributes = std::map<std::string, std::string>;

struct Item {
  Attributes attributes;  // without the schema name
  std::string value;
};

// A keyring call that failed ("keyring search failed: <reason>"); never holds a value.
class KeyringError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// True when a Secret Service owns its bus name, or can be started, on the session bus. Without
// DBUS_SESSION_BUS_ADDRESS it answers false at once: no bus is looked for or started.
bool secret_service_available();

// The calls below need secret_service_available(). Every attribute name must be one of the schema's
// (std::invalid_argument otherwise). A call that waits on the keyring longer than 20 seconds (a locked
// collection whose unlock prompt nobody sees) is cancelled.

// Stores `value` in the default collection, replacing the item with the same attributes. False when
// the keyring refused it.
bool store(const Schema& schema, const Attributes& attributes, const std::string& label, const std::string& value);
// The value of the item with exactly these attributes, or nullopt. Throws KeyringError.
std::optional<std::string> lookup(const Schema& schema, const Attributes& attributes);
// Removes every item matching the attributes; true when one was removed. Throws KeyringError.
bool clear(const Schema& schema, const Attributes& attributes);
// Every item matching the attributes (a subset of its own), unlocking where needed, with its value.
// Throws KeyringError.
std::vector<Item> list(const Schema& schema, const Attributes& attributes);

}  // namespace corvantis::keyring
