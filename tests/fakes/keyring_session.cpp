/*
 * Starts a private dbus-daemon and, optionally, gnome-keyring-daemon inside a temporary home, and
 * points DBUS_SESSION_BUS_ADDRESS at that bus while the object lives. The constructor saves the
 * earlier address and checks the programs, then runs start(), which sets failure_ at the first
 * step that fails. Any partial start is undone by stop(). The destructor stops the keyring before
 * the bus and then restores or unsets the saved address.
 */
#include "fakes/keyring_session.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "corvantis/core/env.h"

namespace corvantis::testing {
namespace {

namespace fs = std::filesystem;
constexpr std::chrono::seconds kKeyringStartLimit{15};

// A session bus that listens only in `socket_dir` and can activate nothing: a Secret Service exists
// on it only when the test starts one.
std::string keyring_bus_config(const fs::path& socket_dir) {
  // The unix:dir listen address makes the daemon put its socket under socket_dir; no servicedir is
  // listed, so nothing can be bus-activated.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir=" + socket_dir.string() + "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

std::vector<std::string> keyring_daemon_env(const fs::path& home, const fs::path& runtime_dir, const std::string& bus) {
  // The XDG data, config and cache directories all point into the temporary home, so keyring files
  // land there rather than in the user's home.
  return {"HOME=" + home.string(),
          "XDG_RUNTIME_DIR=" + runtime_dir.string(),
          "XDG_DATA_HOME=" + (home / ".local/share").string(),
          "XDG_CONFIG_HOME=" + (home / ".config").string(),
          "XDG_CACHE_HOME=" + (home / ".cache").string(),
          "DBUS_SESSION_BUS_ADDRESS=" + bus,
          "PATH=" + core::Env::get_or("PATH", "/usr/bin:/bin")};
}

}  // namespace

std::optional<std::string> KeyringSession::missing_programs() {
  std::string missing;
  for (const char* program : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon"})
    if (!core::which(program)) missing += std::string(missing.empty() ? "" : ", ") + program;
  if (missing.empty()) return std::nullopt;
  return missing + " not installed (scripts/setup.sh installs them); the real keyring path is not tested";
}

KeyringSession::KeyringSession(KeyringSessionOptions options) {
  // Saved before anything can fail so the destructor restores it even when startup ends early.
  saved_address_ = core::Env::raw("DBUS_SESSION_BUS_ADDRESS");
  if (auto missing = missing_programs()) {
    failure_ = *missing;
    return;
  }
  start(options);
  if (!started()) stop();
}

KeyringSession::~KeyringSession() {
  stop();
  if (saved_address_)
    core::Env::set("DBUS_SESSION_BUS_ADDRESS", *saved_address_);
  else
    core::Env::unset("DBUS_SESSION_BUS_ADDRESS");
}

void KeyringSession::start(const KeyringSessionOptions& options) {
  const fs::path runtime_dir = home_.path() / "run";
  fs::create_directories(runtime_dir);
  ::chmod(runtime_dir.c_str(), 0700);
  const fs::path config = home_.path() / "bus.conf";
  write_text(config, keyring_bus_config(runtime_dir));

  bus_ = std::make_unique<core::Process>();
  core::ProcessOptions bus_options;
  bus_options.argv = {"dbus-daemon", "--config-file=" + config.string(), "--print-address", "--nofork"};
  // Only HOME and PATH are passed, so the daemon inherits no session bus address from the test
  // process.
  bus_options.env = std::vector<std::string>{"HOME=" + home_.path().string(), "PATH=" + core::Env::get_or("PATH", "/usr/bin:/bin")};
  bus_options.stderr_tail = 4096;
  if (!bus_->start(bus_options)) {
    failure_ = "dbus-daemon did not start: " + bus_->error();
    return;
  }
  // --print-address makes the daemon write its address as the first line of standard output.
  auto address = bus_->read_line();
  if (!address || address->empty()) {
    failure_ = "dbus-daemon printed no address: " + bus_->stderr_tail();
    return;
  }
  address_ = *address;
  // Set process-wide so code under test that connects to the session bus finds this one.
  core::Env::set("DBUS_SESSION_BUS_ADDRESS", address_);
  if (!options.with_keyring) return;

  keyring_ = std::make_unique<core::Process>();
  core::ProcessOptions keyring_options;
  keyring_options.argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"};
  keyring_options.env = keyring_daemon_env(home_.path(), runtime_dir, address_);
  keyring_options.keep_stdin_open = true;  // the unlock password, then end of input
  keyring_options.stderr_tail = 4096;
  if (!keyring_->start(keyring_options)) {
    failure_ = "gnome-keyring-daemon did not start: " + keyring_->error();
    return;
  }
  // --unlock reads the password from standard input; closing it afterwards marks the end of that
  // input.
  keyring_->write_stdin("test-keyring-password", std::chrono::steady_clock::now() + std::chrono::seconds(5));
  keyring_->close_stdin();
  if (!wait_for_secret_service())
    failure_ = "no Secret Service on the private bus after " + std::to_string(kKeyringStartLimit.count()) +
               " s: " + keyring_->stderr_tail();
}

bool KeyringSession::wait_for_secret_service() {
  const auto deadline = std::chrono::steady_clock::now() + kKeyringStartLimit;
  core::ProcessOptions probe;
  probe.argv = {"dbus-send",          "--session",
                "--print-reply",      "--dest=org.freedesktop.DBus",
                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                "string:org.freedesktop.secrets"};
  probe.env = std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + address_, "PATH=" + core::Env::get_or("PATH", "/usr/bin:/bin")};
  probe.timeout = std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // dbus-send --print-reply shows the NameHasOwner answer as "boolean true" once something owns
    // org.freedesktop.secrets; any other output just leads to another try 50 ms later.
    if (run_process(probe).out.find("boolean true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void KeyringSession::stop() {
  // The keyring goes first since it is a client of the bus; null handles are skipped, so stop()
  // may run again from the destructor.
  for (auto* daemon : {&keyring_, &bus_}) {
    if (!*daemon) continue;
    (*daemon)->kill(std::chrono::seconds(2));
    (*daemon)->wait();
    daemon->reset();
  }
}

}  // namespace corvantis::testing
