// The installation id in a temporary configuration directory: created once, owner-only, other keys
// kept, and agreed on by processes that start at the same moment.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <set>

#include "core/scoped_env.h"
#include "corvantis/account/installation.h"
#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "fakes/test_support.h"
#include <gtest/gtest.h>

namespace corvantis::account {
namespace {

namespace fs = std::filesystem;
using core::Json;

bool looks_like_uuid(const std::string& id) {
  static const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(id, uuid);
}

class InstallationIdTest : public ::testing::Test {
 protected:
  InstallationIdTest() {
    env_.set("HOME", home_.path().string());
    use_config_dir(home_.path() / "config");
  }
  ~InstallationIdTest() override { reset_installation_id_cache(); }

  void use_config_dir(const fs::path& dir) {
    config_ = dir;
    env_.set("CORVANTIS_CONFIG_DIR", dir.string());
    reset_installation_id_cache();
  }
  fs::path file() const { return config_ / "installation.json"; }
  Json document() const { return Json::parse(core::read_file(file())); }

  testing::TempDir home_;
  testing::ScopedEnv env_;
  fs::path config_;
};

TEST_F(InstallationIdTest, TheFirstCallCreatesAnOwnerOnlyFileAndLaterCallsUseTheCache) {
  const std::string id = get_installation_id();
  EXPECT_TRUE(looks_like_uuid(id)) << id;
  EXPECT_EQ(document(), (Json{{"installation_id", id}}));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(config_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : fs::directory_iterator(config_))
    EXPECT_EQ(entry.path().filename(), "installation.json") << "left behind: " << entry.path();

  fs::remove(file());
  EXPECT_EQ(get_installation_id(), id);  // cached for the life of the process
  EXPECT_FALSE(fs::exists(file()));

  // The next start finds no file and makes a new id.
  reset_installation_id_cache();
  const std::string next = get_installation_id();
  EXPECT_NE(next, id);
  EXPECT_EQ(document()["installation_id"], next);
}

TEST_F(InstallationIdTest, AnExistingIdIsReadAndTheFileLeftAlone) {
  const std::string text = "{\n  \"installation_id\": \"kept-as-it-is\",\n  \"note\": [1, 2]\n}";
  testing::write_text(file(), text);
  EXPECT_EQ(get_installation_id(), "kept-as-it-is");
  EXPECT_EQ(core::read_file(file()), text);
}

TEST_F(InstallationIdTest, AFileWithoutAUsableIdGetsANewOneAndKeepsItsOtherKeys) {
  struct Case {
    const char* text;
    Json kept;  // what must survive beside the new id
  };
  const Case cases[] = {
      {"{\"installation_id\": \"\", \"channel\": \"beta\", \"n\": 3}", Json{{"channel", "beta"}, {"n", 3}}},
      {"{\"installation_id\": 42, \"channel\": \"beta\"}", Json{{"channel", "beta"}}},
      {"{\"channel\": \"beta\"}", Json{{"channel", "beta"}}},
      {"not json at all", Json::object()},
      {"[\"an\", \"array\"]", Json::object()},
      {"", Json::object()},
  };
  for (const auto& c : cases) {
    testing::write_text(file(), c.text);
    reset_installation_id_cache();
    const std::string id = get_installation_id();
    EXPECT_TRUE(looks_like_uuid(id)) << c.text;
    Json expected = c.kept;
    expected["installation_id"] = id;
    Json written = document();
    EXPECT_EQ(written.size(), expected.size()) << c.text;
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(written[key], value) << c.text << " key " << key;
  }
}

// Several processes (forked before anything is cached) and a thread of this one ask for the id of
// one fresh directory at the same moment; all must get the id that ends up in the file.
TEST_F(InstallationIdTest, FirstStartsAtTheSameMomentAgreeOnOneId) {
  constexpr int kChildren = 6;
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    use_config_dir(home_.path() / ("round-" + std::to_string(round)) / "config");
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < kChildren; ++i) {
      int result[2];
      ASSERT_EQ(::pipe(result), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        ::close(result[0]);
        char byte;
        (void)!::read(go[0], &byte, 1);  // returns at end of input: everybody starts together
        std::string id;
        try {
          id = get_installation_id();
        } catch (...) {
        }
        (void)!::write(result[1], id.data(), id.size());
        ::_exit(0);
      }
      ::close(result[1]);
      children.emplace_back(pid, result[0]);
    }
    ::close(go[0]);
    ::close(go[1]);
    std::set<std::string> ids{get_installation_id()};
    for (auto [pid, fd] : children) {
      std::string id;
      char buffer[64];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) id.append(buffer, static_cast<std::size_t>(n));
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ids.insert(id);
    }
    ASSERT_EQ(ids.size(), 1u) << "round " << round;
    EXPECT_EQ(document()["installation_id"], *ids.begin());
  }
}

}  // namespace
}  // namespace corvantis::account
