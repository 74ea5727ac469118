// Test support for the diagnostics bundle and feedback: reading an archive back with the archive
// library, and the routes on a real server beside the fake account service.
#pragma once

#include <zip.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/scoped_env.h"
#include "corvantis/account/installation.h"
#include "corvantis/account/session.h"
#include "corvantis/core/json.h"
#include "corvantis/telemetry/routes.h"
#include "corvantis/telemetry/usage_log.h"
#include "fakes/fake_account_service.h"
#include "fakes/server_harness.h"

namespace corvantis::telemetry::test {

struct ZipEntry {
  std::string name;
  std::string data;
  int compression = -1;  // ZIP_CM_*
};

inline std::vector<ZipEntry> read_zip_entries(zip_t* archive) {
  std::vector<ZipEntry> entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) throw std::runtime_error("zip_stat_index");
    ZipEntry entry{st.name, std::string(st.size, '\0'), st.comp_method};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (!file) throw std::runtime_error("zip_fopen_index");
    const zip_int64_t n = zip_fread(file, entry.data.data(), st.size);
    zip_fclose(file);
    if (n != static_cast<zip_int64_t>(st.size)) throw std::runtime_error("zip_fread");
    entries.push_back(std::move(entry));
  }
  zip_close(archive);
  return entries;
}

inline std::vector<ZipEntry> read_zip(const std::filesystem::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) throw std::runtime_error("cannot open " + path.string() + " as a zip archive");
  return read_zip_entries(archive);
}

inline std::vector<ZipEntry> read_zip_bytes(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  zip_error_fini(&error);
  if (!archive) {
    if (source) zip_source_free(source);
    throw std::runtime_error("not a zip archive");
  }
  return read_zip_entries(archive);
}


// The diagnostics and feedback routes on a real server, mounted at /api as the application mounts
// them, with a real session manager and account client pointed at the fake account service, under a
// temporary configuration directory. Without a session bus the refresh token goes to auth.json there.
class TelemetryWorld {
 public:
  TelemetryWorld() {
    env_.set("CORVANTIS_CONFIG_DIR", config_.path().string());
    env_.set("CORVANTIS_LICENSE_BASE_URL", fake_.base_url());
    env_.unset("CORVANTIS_OFFLINE");
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
    account::reset_installation_id_cache();
    set_sink_path_for_testing(std::nullopt);
    fake_.add_user({"u-ada", "ada@example.com", "Ada Lovelace", {"developer"}});
    session_ = std::make_shared<account::SessionManager>(account::build_default_client,
                                                         account::default_refresh_token_store());
    account::set_session_manager(session_);
    http::Router api;
    register_diagnostics_routes(api);
    router_.mount("/api", api);
    server_ = std::make_unique<corvantis::testing::RunningServer>(router_);
  }
  ~TelemetryWorld() {
    server_.reset();
    account::set_session_manager(nullptr);
    account::reset_installation_id_cache();
  }
  TelemetryWorld(const TelemetryWorld&) = delete;
  TelemetryWorld& operator=(const TelemetryWorld&) = delete;

  // A signed-in session, as a finished browser sign-in leaves it.
  void sign_in() {
    const auto tokens = fake_.issue_tokens("u-ada", account::get_installation_id());
    session_->consume_tokens(account::build_default_client()->refresh(tokens.refresh_token));
  }

  corvantis::testing::ClientResponse post(const std::string& path, const core::Json& body) {
    return corvantis::testing::send_request("POST", server_->url(path), {{"Content-Type", "application/json"}},
                                            body.dump(), std::chrono::seconds(60));
  }
  // The answer's body, expecting `status`.
  core::Json expect(int status, const std::string& path, const core::Json& body) {
    const auto response = post(path, body);
    EXPECT_EQ(response.status, status) << path << ": " << response.body;
    auto parsed = core::parse_json_or_discarded(response.body);
    return parsed.is_discarded() ? core::Json(response.body) : parsed;
  }

  const std::filesystem::path& config() const { return config_.path(); }
  corvantis::testing::ScopedEnv& env() { return env_; }
  corvantis::testing::FakeAccountService& fake() { return fake_; }

 private:
  corvantis::testing::ScopedEnv env_;
  corvantis::testing::TempDir config_;
  corvantis::testing::FakeAccountService fake_;
  std::shared_ptr<account::SessionManager> session_;
  http::Router router_;
  std::unique_ptr<corvantis::testing::RunningServer> server_;
};

}  // namespace corvantis::telemetry::test
