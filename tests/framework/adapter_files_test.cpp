// The operations that read or write the project tree directly: artifacts and the source-hosting
// sidecar file.
#include <sys/stat.h>
#include <utime.h>

#include <thread>

#include "adapter_fixture.h"
#include "corvantis/core/files.h"

namespace corvantis::framework {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// Gives each test a real project directory and a queued status answer pointing at it. The adapter
// resolves slug demo to this root and then works on its files directly.
class ProjectTreeTest : public RecordedAdapterTest {
 protected:
  ProjectTreeTest() : root_(dir_.path() / "project") {
    fs::create_directories(root_);
    answer(status_at(root_.string()));
  }
  // Returns the FrameworkError thrown for path. If the read succeeds, it records a failure and
  // returns a placeholder whose message also fails the caller's comparison.
  FrameworkError read_error(const std::string& path) {
    try {
      adapter_.read_artifact("demo", path);
    } catch (const FrameworkError& e) {
      return e;
    }
    ADD_FAILURE() << "no error for " << path;
    return FrameworkError("none");
  }
  // dir_ is declared before root_, so it is constructed first and root_ can be built from its path
  // in the initializer list.
  testing::TempDir dir_;
  fs::path root_;
};

// Only regular files whose extension is .md or .json in any letter case are listed, so the
// directory folder.md, the png and the txt are left out. Paths compare element by element, so
// a/z.md precedes a-b.md because the element a is a prefix of a-b.md.
TEST_F(ProjectTreeTest, ArtifactListShowsMarkdownAndJsonInPathOrder) {
  EXPECT_TRUE(adapter_.list_artifacts("demo").empty());  // no _bmad-output yet
  write_text(root_ / "_bmad-output/prd.md", "# PRD\n");
  write_text(root_ / "_bmad-output/a-b.md", "x");
  write_text(root_ / "_bmad-output/a/z.md", "xy");
  write_text(root_ / "_bmad-output/img/diagram.png", "png");
  write_text(root_ / "_bmad-output/data/PLAN.JSON", "{}");
  write_text(root_ / "_bmad-output/notes.txt", "t");
  fs::create_directories(root_ / "_bmad-output/folder.md");
  // A fixed mtime makes modified checkable as whole seconds. size counts bytes, e.g. 6 for "# PRD"
  // plus a newline.
  utimbuf times{1700000000, 1700000000};
  ::utime((root_ / "_bmad-output/prd.md").c_str(), &times);

  auto entries = adapter_.list_artifacts("demo");
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (Args{"_bmad-output/a/z.md", "_bmad-output/a-b.md", "_bmad-output/data/PLAN.JSON",
                         "_bmad-output/prd.md"}));
  EXPECT_EQ(entries[3], (Json{{"path", "_bmad-output/prd.md"}, {"size", 6}, {"modified", 1700000000}}));
  EXPECT_EQ(entries[0]["size"], 2);
}

// Paths may be relative to the project root or absolute, and they are normalized before the check.
// Anything resolving outside _bmad-output, including through a symlink, is refused. Here size
// counts characters, unlike the byte size in list_artifacts.
TEST_F(ProjectTreeTest, ReadArtifactStaysInsideTheArtifactDirectory) {
  write_text(root_ / "_bmad-output/notes.txt", "\xe2\x82\xac\xe2\x82\xac");  // two characters, six bytes
  write_text(root_ / "_bmad-output/sub/page.html", "<p>");
  write_text(root_ / "_bmad-output/diagram.png", "png");
  write_text(root_ / "README.md", "outside the artifacts");
  write_text(dir_.path() / "secret.md", "outside the project");
  fs::create_symlink(dir_.path() / "secret.md", root_ / "_bmad-output/link.md");
  fs::create_symlink(dir_.path(), root_ / "_bmad-output/up");

  Json text = adapter_.read_artifact("demo", "_bmad-output/notes.txt");
  EXPECT_EQ(text, (Json{{"path", "_bmad-output/notes.txt"}, {"content", "\xe2\x82\xac\xe2\x82\xac"}, {"size", 2}}));
  // Dot and dot-dot segments are resolved, and the reported path is the normalized one.
  EXPECT_EQ(adapter_.read_artifact("demo", "_bmad-output/./sub/../sub/page.html")["path"], "_bmad-output/sub/page.html");
  EXPECT_EQ(adapter_.read_artifact("demo", (root_ / "_bmad-output/notes.txt").string())["size"], 2);

  struct Case {
    std::string path;
    const char* message;
  };
  // A path with an embedded NUL, built with an explicit length of 18, counts as outside.
  // Directories and missing files are not found, and a png inside the directory is unsupported,
  // while .txt and .html are read.
  const Case cases[] = {
      {"_bmad-output/../README.md", "path outside artifact directory"},
      {"../secret.md", "path outside artifact directory"},
      {(dir_.path() / "secret.md").string(), "path outside artifact directory"},
      {"_bmad-output/link.md", "path outside artifact directory"},
      {"_bmad-output/up/secret.md", "path outside artifact directory"},
      {"README.md", "path outside artifact directory"},
      {"/etc/passwd", "path outside artifact directory"},
      {std::string("_bmad-output/a\0b.md", 18), "path outside artifact directory"},
      {"_bmad-output/missing.md", "artifact not found"},
      {"_bmad-output", "artifact not found"},
      {"_bmad-output/sub", "artifact not found"},
      {"_bmad-output/diagram.png", "unsupported file type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(read_error(c.path).what(), c.message);
  }
}

// A symlinked _bmad-output counts as outside even though the file behind it exists.
TEST_F(ProjectTreeTest, AnArtifactDirectoryThatIsALinkServesNothing) {
  write_text(dir_.path() / "elsewhere/config.json", "{}");
  fs::create_symlink(dir_.path() / "elsewhere", root_ / "_bmad-output");
  EXPECT_STREQ(read_error("_bmad-output/config.json").what(), "path outside artifact directory");
}

// Bytes that are not valid UTF-8 must surface as a std::runtime_error that is not a
// FrameworkError.
TEST_F(ProjectTreeTest, TextThatIsNotUtf8IsAnInternalError) {
  write_text(root_ / "_bmad-output/bad.md", "\xff\xfe");
  try {
    adapter_.read_artifact("demo", "_bmad-output/bad.md");
    FAIL() << "no error";
  } catch (const FrameworkError&) {
    FAIL() << "must not be a framework error";
  } catch (const std::runtime_error&) {
  }
}

TEST_F(ProjectTreeTest, VcsSidecarIsWrittenOnlyWithAConfiguration) {
  const Json config{{"owner", "o"}, {"repo", "r\xc3\xa9"}};
  Json result = adapter_.set_vcs("demo", " github ", config);
  EXPECT_EQ(result, (Json{{"ok", true}, {"provider", "github"}, {"config", config}}));
  EXPECT_EQ(argvs(), (std::vector<Args>{{"vcs", "set", "demo", "github", "--json"}, {"status", "demo", "--json"}}));
  const std::string expected = "{\n  \"provider\": \"github\",\n  \"config\": {\n    \"owner\": \"o\",\n"
                               "    \"repo\": \"r\\u00e9\"\n  }\n}\n";
  EXPECT_EQ(core::read_file(root_ / "_bmad-output/vcs.json"), expected);

  tool_.reset();
  EXPECT_EQ(adapter_.set_vcs("demo", std::nullopt, std::nullopt),
            (Json{{"ok", true}, {"provider", "none"}, {"config", Json::object()}}));
  EXPECT_EQ(argvs(), (std::vector<Args>{{"vcs", "set", "demo", "none", "--json"}}));
  EXPECT_EQ(core::read_file(root_ / "_bmad-output/vcs.json"), expected);

  // An empty configuration still writes the file, with the provider as stored.
  adapter_.set_vcs("demo", "", Json::object());
  // The empty provider is written as none.
  EXPECT_EQ(core::read_file(root_ / "_bmad-output/vcs.json"), "{\n  \"provider\": \"none\",\n  \"config\": {}\n}\n");
}

// The status answer here has no project root, so the tool still runs and the provider is returned,
// but no sidecar is written.
TEST_F(ProjectTreeTest, VcsSidecarIsSkippedForAnUnknownProject) {
  answer("{}");
  EXPECT_EQ(adapter_.set_vcs("demo", "github", Json{{"owner", "o"}})["provider"], "github");
  EXPECT_FALSE(fs::exists(root_ / "_bmad-output/vcs.json"));
}

// A non-null provider from the tool wins, and the sidecar supplies the config, plus the provider
// when the tool reports null. A sidecar that is not JSON or not an object, or whose config is not
// an object, contributes nothing.
TEST_F(ProjectTreeTest, VcsConfigCombinesTheToolAndTheSidecar) {
  struct Case {
    const char* label;
    Json tool_provider;
    std::optional<std::string> sidecar;
    Json provider, config;
  };
  const Case cases[] = {
      {"tool none, sidecar", nullptr, R"({"provider": "github", "config": {"owner": "o"}})", "github", {{"owner", "o"}}},
      {"tool wins", "azure-repos", R"({"provider": "github", "config": {"org": "x"}})", "azure-repos", {{"org", "x"}}},
      {"no sidecar", "github", std::nullopt, "github", nullptr},
      {"broken sidecar", nullptr, "{not json", nullptr, nullptr},
      {"not an object", "gitlab", "[1]", "gitlab", nullptr},
      {"config not an object", nullptr, R"({"provider": 5, "config": "x"})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(root_ / "_bmad-output/vcs.json");
    if (c.sidecar) write_text(root_ / "_bmad-output/vcs.json", *c.sidecar);
    tool_.reset();
    // reply(1, ...) sets the output of the first run, the tool's vcs lookup, which is followed by
    // the status lookup for the root.
    tool_.reply(1, {Json{{"slug", "demo"}, {"provider", c.tool_provider}}.dump()});
    EXPECT_EQ(adapter_.get_vcs_config("demo"), (Json{{"provider", c.provider}, {"config", c.config}}));
  }
  tool_.reset();
  tool_.reply(1, {"{}"});
  tool_.reply(2, {"", "boom", 1});  // the project root cannot be resolved: ignored
  // A failing status run is swallowed, and both fields come back null.
  EXPECT_EQ(adapter_.get_vcs_config("demo"), (Json{{"provider", nullptr}, {"config", nullptr}}));
}

// Four threads write owners made of 200, 400, 600 and 800 copies of one letter each. The final
// file must parse and hold one writer's value whole, and only vcs.json may remain in the
// directory.
TEST_F(ProjectTreeTest, ConcurrentSidecarWritersNeverMixTheirBytes) {
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([this, w] {
      for (int i = 0; i < 5; ++i) adapter_.set_vcs("demo", "github", Json{{"owner", std::string(200 * (w + 1), 'a' + w)}});
    });
  for (auto& t : writers) t.join();
  Json sidecar = Json::parse(core::read_file(root_ / "_bmad-output/vcs.json"));
  const std::string owner = sidecar["config"]["owner"];
  ASSERT_FALSE(owner.empty());
  EXPECT_EQ(owner, std::string(owner.size(), owner[0]));
  for (const auto& entry : fs::directory_iterator(root_ / "_bmad-output"))
    EXPECT_EQ(entry.path().filename(), "vcs.json");  // no temporary file left behind
}

}  // namespace
}  // namespace corvantis::framework
