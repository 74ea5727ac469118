// A private desktop keyring for tests: a D-Bus session bus of its own (dbus-daemon with a
// configuration that listens in a temporary directory and can start no services) and, unless asked
// not to, a keyring daemon serving the Secret Service on it, both in a temporary home, so the real
// keyring path runs without touching the keyring of the machine running the tests.
//
// While it lives, DBUS_SESSION_BUS_ADDRESS names its bus (the earlier value comes back afterwards);
// the destructor stops both daemons.
//
// Use from one thread; a test that needs it skips when the programs are missing:
//   KeyringSession keyring;
//   if (auto missing = KeyringSession::missing_programs()) GTEST_SKIP() << *missing;
//   ASSERT_TRUE(keyring.started()) << keyring.failure();
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "corvantis/core/process.h"
#include "fakes/test_support.h"

namespace corvantis::testing {

struct KeyringSessionOptions {
  bool with_keyring = true;  // false: a bare bus on which no Secret Service answers
};

class KeyringSession {
 public:
  explicit KeyringSession(KeyringSessionOptions options = {});
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  // "... not installed (scripts/setup.sh installs it)" when a program the session needs is missing.
  static std::optional<std::string> missing_programs();

  bool started() const { return failure_.empty(); }
  // Why it did not start; empty when it did.
  const std::string& failure() const { return failure_; }
  const std::string& bus_address() const { return address_; }

  // Stops both daemons now (the bus goes away under whoever still uses it); the environment keeps
  // naming the dead bus until destruction.
  void stop();

 private:
  void start(const KeyringSessionOptions& options);
  bool wait_for_secret_service();

  TempDir home_;
  std::unique_ptr<core::Process> bus_;
  std::unique_ptr<core::Process> keyring_;
  std::string address_;
  std::string failure_;
  std::optional<std::string> saved_address_;
};

}  // namespace corvantis::testing
