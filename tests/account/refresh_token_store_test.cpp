// The refresh token's storage against a real keyring daemon on a private session bus, and the
// owner-only file used without one; the keyring library underneath.
#include <sys/stat.h>

#include <filesystem>

#include "core/scoped_env.h"
#include "corvantis/account/installation.h"
#include "corvantis/account/session.h"
#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "corvantis/keyring/secret_service.h"
#include "fakes/keyring_session.h"
#include "fakes/test_support.h"
#include <gtest/gtest.h>

namespace corvantis::account {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::KeyringSession;
using testing::KeyringSessionOptions;

// The entry as the backend documents it; looked up here without going through the store.
const keyring::Schema kTokenSchema{"corvantis.RefreshToken", {"service", "account", "installation_id"}};
// Scratch entries for the keyring library tests live under their own schema, apart from the token
// entries.
const keyring::Schema kScratchSchema{"corvantis.Test", {"suite", "name"}};

// Returns 0 when stat fails, so a missing path fails the mode checks rather than reading garbage.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class TokenStoreTest : public ::testing::Test {
 protected:
  // With DBUS_SESSION_BUS_ADDRESS unset, no Secret Service is reachable unless a test starts a
  // KeyringSession. The id cache is reset because token entries carry the installation id of this
  // configuration directory.
  TokenStoreTest() {
    env_.set("HOME", home_.path().string());
    env_.set("CORVANTIS_CONFIG_DIR", (home_.path() / "config").string());
    env_.unset("DBUS_SESSION_BUS_ADDRESS");
    reset_installation_id_cache();
  }
  ~TokenStoreTest() override { reset_installation_id_cache(); }

  fs::path auth_file() const { return home_.path() / "config" / "auth.json"; }
  void write_auth_file(const std::string& token) {
    testing::write_text(auth_file(), core::dump_json(Json{{"refresh_token", token}}));
  }
  // Reads token entries straight from the keyring by the fixed service and account attributes,
  // across every installation id, so tests can count them without the store.
  static std::vector<keyring::Item> keyring_entries() {
    return keyring::list(kTokenSchema, {{"service", "corvantis"}, {"account", "refresh-token"}});
  }

  testing::TempDir home_;
  testing::ScopedEnv env_;
};

// Starts the private keyring in SetUp, so a missing program skips the test instead of failing it.
class KeyringTokenStoreTest : public TokenStoreTest {
 protected:
  void SetUp() override {
    if (auto missing = KeyringSession::missing_programs()) GTEST_SKIP() << *missing;
    keyring_ = std::make_unique<KeyringSession>();
    ASSERT_TRUE(keyring_->started()) << keyring_->failure();
    // Both checks are assertions: if the daemon did not start or cannot be reached, the test stops
    // here.
    ASSERT_TRUE(keyring::secret_service_available());
  }
  void TearDown() override { keyring_.reset(); }

  std::unique_ptr<KeyringSession> keyring_;
};

// Each step builds a new store, so every load reads what the keyring holds rather than state kept
// in one object. The file stays absent, and the single entry carries this installation's id.
TEST_F(KeyringTokenStoreTest, TheTokenIsKeptInTheKeyringOnlyAndReadByAFreshStore) {
  default_refresh_token_store()->save("rt-one");
  EXPECT_EQ(default_refresh_token_store()->load(), "rt-one");
  EXPECT_FALSE(fs::exists(auth_file()));

  auto entries = keyring_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value, "rt-one");
  EXPECT_EQ(entries[0].attributes.at("installation_id"), get_installation_id());

  // A rotation replaces the entry rather than adding one.
  default_refresh_token_store()->save("rt-two");
  entries = keyring_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].value, "rt-two");

  default_refresh_token_store()->clear();
  EXPECT_EQ(default_refresh_token_store()->load(), std::nullopt);
  EXPECT_TRUE(keyring_entries().empty());
}

// A new store still reads an auth.json left behind. Saving moves the token into the keyring and
// deletes the file, and yet another store then loads the rotated value.
TEST_F(KeyringTokenStoreTest, AFileLeftByAnEarlierRunCountsUntilTheKeyringTakesOver) {
  write_auth_file("from-an-earlier-run");
  auto store = default_refresh_token_store();
  EXPECT_EQ(store->load(), "from-an-earlier-run");

  store->save("rotated");
  EXPECT_FALSE(fs::exists(auth_file()));  // the old token must not outlive its rotation
  EXPECT_EQ(default_refresh_token_store()->load(), "rotated");
}

// The file copy is written after the keyring save, so clear must remove both places, not only the
// one it saved to.
TEST_F(KeyringTokenStoreTest, ClearRemovesTheKeyringEntryAndAnyFileCopy) {
  auto store = default_refresh_token_store();
  store->save("in-keyring");
  write_auth_file("stale-copy");
  store->clear();
  EXPECT_TRUE(keyring_entries().empty());
  EXPECT_FALSE(fs::exists(auth_file()));
  EXPECT_EQ(default_refresh_token_store()->load(), std::nullopt);
}

// A new configuration directory with a reset cache gives another installation id. The second store
// finds nothing, and its save and clear touch only its own entry, leaving the first one.
TEST_F(KeyringTokenStoreTest, EachInstallationHasItsOwnEntry) {
  default_refresh_token_store()->save("first-installation");
  env_.set("CORVANTIS_CONFIG_DIR", (home_.path() / "other-config").string());
  reset_installation_id_cache();
  auto other = default_refresh_token_store();
  EXPECT_EQ(other->load(), std::nullopt);
  other->save("second-installation");
  other->clear();
  EXPECT_EQ(keyring_entries().size(), 1u);  // the first installation's token is untouched
}

struct FileFallbackCase {
  const char* name;
  bool bare_bus;  // a session bus on which no Secret Service answers; else no bus at all
  // Lets gtest print a case by its name in failure messages.
  friend void PrintTo(const FileFallbackCase& c, std::ostream* os) { *os << c.name; }
};

class FileFallbackTest : public TokenStoreTest, public ::testing::WithParamInterface<FileFallbackCase> {};

// Whether there is no bus or a bus without a keyring, the token, quotes included, round-trips
// through JSON. The file is 0600 inside a 0700 directory, only .json files are left there, and
// clear deletes the file.
TEST_P(FileFallbackTest, TheTokenGoesToAnOwnerOnlyFile) {
  std::unique_ptr<KeyringSession> bus;
  if (GetParam().bare_bus) {
    if (auto missing = KeyringSession::missing_programs()) GTEST_SKIP() << *missing;
    bus = std::make_unique<KeyringSession>(KeyringSessionOptions{.with_keyring = false});
    ASSERT_TRUE(bus->started()) << bus->failure();
  }
  EXPECT_FALSE(keyring::secret_service_available());

  default_refresh_token_store()->save("file-token \"quoted\"");
  ASSERT_TRUE(fs::exists(auth_file()));
  EXPECT_EQ(mode_of(auth_file()), 0600u);
  EXPECT_EQ(mode_of(auth_file().parent_path()), 0700u);
  EXPECT_EQ(Json::parse(core::read_file(auth_file())), (Json{{"refresh_token", "file-token \"quoted\""}}));
  EXPECT_EQ(default_refresh_token_store()->load(), "file-token \"quoted\"");
  for (const auto& entry : fs::directory_iterator(auth_file().parent_path()))
    EXPECT_EQ(entry.path().extension(), ".json") << "left behind: " << entry.path();

  default_refresh_token_store()->clear();
  EXPECT_FALSE(fs::exists(auth_file()));
  EXPECT_EQ(default_refresh_token_store()->load(), std::nullopt);
}

// The case names become the test names' suffixes.
INSTANTIATE_TEST_SUITE_P(Stores, FileFallbackTest,
                         ::testing::Values(FileFallbackCase{"NoSessionBus", false}, FileFallbackCase{"BusWithoutKeyring", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TokenStoreTest, AnUnusableAuthFileHoldsNoToken) {
  // Not JSON, not an object, a number or empty string as the token, a missing key and an empty
  // file all load as no token rather than throwing.
  for (const char* text : {"not json", "[]", "{\"refresh_token\": 5}", "{\"refresh_token\": \"\"}", "{}", ""}) {
    testing::write_text(auth_file(), text);
    EXPECT_EQ(default_refresh_token_store()->load(), std::nullopt) << text;
  }
}

// An address naming a socket path where nothing listens reports no Secret Service, the same as no
// address at all.
TEST_F(TokenStoreTest, NoBusAddressMeansNoSecretService) {
  EXPECT_FALSE(keyring::secret_service_available());
  env_.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / "no-bus-here").string());
  EXPECT_FALSE(keyring::secret_service_available());
}

class KeyringLibraryTest : public KeyringTokenStoreTest {};

TEST_F(KeyringLibraryTest, StoreLookupListAndClearBySchemaAndAttributes) {
  ASSERT_TRUE(keyring::store(kScratchSchema, {{"suite", "lib"}, {"name", "a"}}, "scratch a", "value a"));
  // This value holds an embedded NUL (three bytes), and the lookup below shows it kept whole.
  ASSERT_TRUE(keyring::store(kScratchSchema, {{"suite", "lib"}, {"name", "b"}}, "scratch b", std::string("b\0b", 3)));
  ASSERT_TRUE(keyring::store(kScratchSchema, {{"suite", "other"}, {"name", "a"}}, "scratch other", "other a"));

  EXPECT_EQ(keyring::lookup(kScratchSchema, {{"suite", "lib"}, {"name", "a"}}), "value a");
  EXPECT_EQ(keyring::lookup(kScratchSchema, {{"suite", "lib"}, {"name", "b"}}), std::string("b\0b", 3));
  EXPECT_EQ(keyring::lookup(kScratchSchema, {{"suite", "lib"}, {"name", "missing"}}), std::nullopt);
  // Another schema with the same attributes finds nothing.
  EXPECT_TRUE(keyring::list(kTokenSchema, {}).empty());

  std::map<std::string, std::string> listed;
  for (const auto& item : keyring::list(kScratchSchema, {{"suite", "lib"}})) {
    EXPECT_EQ(item.attributes.at("suite"), "lib");
    listed[item.attributes.at("name")] = item.value;
  }
  EXPECT_EQ(listed, (std::map<std::string, std::string>{{"a", "value a"}, {"b", std::string("b\0b", 3)}}));

  // clear returns true when it removed entries and false when none matched. The entry under suite
  // other is left, so one remains.
  EXPECT_TRUE(keyring::clear(kScratchSchema, {{"suite", "lib"}}));
  EXPECT_FALSE(keyring::clear(kScratchSchema, {{"suite", "lib"}}));
  EXPECT_TRUE(keyring::list(kScratchSchema, {{"suite", "lib"}}).empty());
  EXPECT_EQ(keyring::list(kScratchSchema, {}).size(), 1u);
}

TEST_F(KeyringLibraryTest, AnAttributeOutsideTheSchemaIsRefusedBeforeTheKeyringIsAsked) {
  // An attribute the schema does not declare throws invalid_argument, for store and for lookup
  // alike.
  EXPECT_THROW(keyring::store(kScratchSchema, {{"surprise", "x"}}, "label", "v"), std::invalid_argument);
  EXPECT_THROW(keyring::lookup(kScratchSchema, {{"suite", "lib"}, {"surprise", "x"}}), std::invalid_argument);
}

TEST_F(KeyringLibraryTest, ABusThatGoesAwayEndsNothingAndTheNextBusIsUsed) {
  ASSERT_TRUE(keyring::store(kScratchSchema, {{"suite", "gone"}, {"name", "a"}}, "scratch", "v"));
  keyring_->stop();
  // The address now names a dead bus: no answer, and this process is still here to see it.
  EXPECT_FALSE(keyring::secret_service_available());
  // Against the dead bus, store reports failure by returning false instead of throwing.
  EXPECT_FALSE(keyring::store(kScratchSchema, {{"suite", "gone"}, {"name", "b"}}, "scratch", "v"));

  KeyringSession next;
  ASSERT_TRUE(next.started()) << next.failure();
  ASSERT_TRUE(keyring::secret_service_available());
  // The new session's keyring starts empty, so the entry stored before the stop is gone, and
  // storing again works on the new bus.
  EXPECT_EQ(keyring::lookup(kScratchSchema, {{"suite", "gone"}, {"name", "a"}}), std::nullopt);  // a new keyring
  ASSERT_TRUE(keyring::store(kScratchSchema, {{"suite", "gone"}, {"name", "a"}}, "scratch", "w"));
  EXPECT_EQ(keyring::lookup(kScratchSchema, {{"suite", "gone"}, {"name", "a"}}), "w");
}

}  // namespace
}  // namespace corvantis::account
