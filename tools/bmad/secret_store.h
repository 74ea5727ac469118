// Where the tool keeps secrets: the OS keyring (a Secret Service reached through libsecret) when one
// answers on the session bus, else ~/.bmad/secrets.json with mode 0600. BMAD_SECRETS_PROVIDER=file
// skips the keyring. Values never reach a log line or an error message.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bmad {

class SecretStore {
 public:
  SecretStore();
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // "keyring" or "file": where set() stores now.
  std::string backend() const { return keyring_ ? "keyring" : "file"; }

  // Names of every stored secret, sorted, each once.
  std::vector<std::string> names();
  // Every secret, by name; a keyring value wins over a file copy.
  std::map<std::string, std::string> all();
  // Stores in the keyring when possible (dropping an older file copy), else in the file.
  void set(const std::string& name, const std::string& value);
  // Removes from both places; true when something was removed.
  bool remove(const std::string& name);

 private:
  bool keyring_ = false;
};

// [A-Za-z_][A-Za-z0-9_]*, at most 256 characters.
bool valid_secret_name(const std::string& name);

}  // namespace bmad
