// The refresh token's one home: the desktop keyring when a Secret Service answers, else an
// owner-only auth.json in the configuration directory. Saving to one place removes the copy kept in
// the other, so a rotated token left behind can never sign the user in again.
#include <filesystem>
#include <system_error>

#include "corvantis/account/installation.h"
#include "corvantis/account/session.h"
#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "corvantis/core/log.h"
#include "corvantis/core/paths.h"
#include "corvantis/keyring/secret_service.h"

namespace corvantis::account {
namespace {

namespace fs = std::filesystem;

const keyring::Schema& refresh_token_schema() {
  static const keyring::Schema schema{"corvantis.RefreshToken", {"service", "account", "installation_id"}};
  return schema;
}

keyring::Attributes refresh_token_attributes() {
  return {{"service", "corvantis"}, {"account", "refresh-token"}, {"installation_id", get_installation_id()}};
}

fs::path auth_file() { return core::config_dir() / "auth.json"; }

std::optional<std::string> read_auth_file() {
  auto text = core::read_file_if_exists(auth_file());
  if (!text) return std::nullopt;
  core::Json doc = core::parse_json_or_discarded(*text);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("refresh_token");
  if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

void remove_auth_file() {
  std::error_code ec;
  fs::remove(auth_file(), ec);
  if (ec) core::log_line("[auth] could not remove " + auth_file().string() + ": " + ec.message());
}

class KeyringOrFileTokenStore final : public RefreshTokenStore {
 public:
  std::optional<std::string> load() override {
    if (keyring::secret_service_available()) {
      try {
        if (auto token = keyring::lookup(refresh_token_schema(), refresh_token_attributes()); token && !token->empty())
          return token;
      } catch (const keyring::KeyringError& e) {
        core::log_line(std::string("[auth] ") + e.what());
      }
    }
    // Also where an earlier run without a keyring left it.
    return read_auth_file();
  }

  void save(const std::string& token) override {
    if (keyring::secret_service_available() &&
        keyring::store(refresh_token_schema(), refresh_token_attributes(), "Corvantis refresh token", token)) {
      remove_auth_file();
      return;
    }
    core::atomic_write(auth_file(), core::dump_json(core::Json{{"refresh_token", token}}, core::JsonStyle::Indented),
                       {.mode = 0600, .create_parents = true, .sync = true});
    // A keyring that refused the new token may still hold an older one, which load() would prefer.
    clear_keyring();
  }

  void clear() override {
    clear_keyring();
    remove_auth_file();
  }

 private:
  static void clear_keyring() {
    if (!keyring::secret_service_available()) return;
    try {
      keyring::clear(refresh_token_schema(), refresh_token_attributes());
    } catch (const keyring::KeyringError& e) {
      core::log_line(std::string("[auth] ") + e.what());
    }
  }
};

}  // namespace

std::shared_ptr<RefreshTokenStore> default_refresh_token_store() {
  return std::make_shared<KeyringOrFileTokenStore>();
}

}  // namespace corvantis::account
