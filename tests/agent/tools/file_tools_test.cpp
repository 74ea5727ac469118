// read_file and write_file on real files in a temporary project, with real hook scripts.
#include "corvantis/agent/tools/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "corvantis/core/files.h"
#include "fakes/test_support.h"

namespace corvantis::agent {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::TempDir;
using testing::write_text;

class FileToolsTest : public ::testing::Test {
 protected:
  // tools_[0] is read_file and tools_[1] is write_file, as the definitions test checks.
  Json read(const Json& args) { return tools_[0]->invoke(args, ctx_); }
  Json write(const std::string& path, const std::string& content) {
    return tools_[1]->invoke(Json{{"path", path}, {"content", content}}, ctx_);
  }
  // The message of the error a call raises, or "" when it raises none.
  template <typename Call>
  std::string raised(Call call) {
    try {
      call();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type bits.
  unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }

  TempDir root_;
  TempDir outside_;
  // root_ is declared above, so its directory exists when the tools are made for it.
  ToolSet tools_ = make_file_tools(root_.path().string());
  ToolContext ctx_;
};

TEST_F(FileToolsTest, DefinitionsAreWhatTheModelSees) {
  ASSERT_EQ(tools_.size(), 2u);
  ToolDefinition read_def = tools_[0]->definition(), write_def = tools_[1]->definition();
  EXPECT_EQ(read_def.name, "read_file");
  EXPECT_EQ(read_def.description, "Read a text file from the active project. Path is relative to the project root.");
  EXPECT_EQ(read_def.input_schema["properties"]["max_bytes"], (Json{{"type", "integer"}, {"default", 200000}}));
  EXPECT_EQ(read_def.input_schema["required"], Json::array({"path"}));
  EXPECT_EQ(write_def.name, "write_file");
  EXPECT_EQ(write_def.description,
            "Write content to a file in the active project. Creates parent dirs as needed. Overwrites if the file exists.");
  EXPECT_EQ(write_def.input_schema["required"], Json::array({"path", "content"}));
}

TEST_F(FileToolsTest, PathsLeavingTheProjectAreRefused) {
  write_text(outside_ / "secret.txt", "secret");
  fs::create_directory(root_ / "sub");
  fs::create_symlink(outside_.path(), root_ / "sub/out");
  fs::create_symlink(outside_ / "secret.txt", root_ / "secret-link");
  struct Case {
    std::string path;
    fs::path target;
  };
  // Each path leaves the root in its own way: .. climbing, .. after a subdirectory, an absolute
  // path, a symlinked directory, a symlinked file, and a new file through a symlinked directory;
  // the message names the resolved target.
  const Case cases[] = {
      {"../" + outside_.path().filename().string() + "/secret.txt", outside_ / "secret.txt"},
      {"sub/../../" + outside_.path().filename().string() + "/secret.txt", outside_ / "secret.txt"},
      {(outside_ / "secret.txt").string(), outside_ / "secret.txt"},
      {"sub/out/secret.txt", outside_ / "secret.txt"},
      {"secret-link", outside_ / "secret.txt"},
      {"sub/out/new.txt", outside_ / "new.txt"},
  };
  for (const Case& c : cases) {
    const std::string expected = "path outside project root: " + c.target.string();
    EXPECT_EQ(raised([&] { read(Json{{"path", c.path}}); }), expected) << c.path;
    EXPECT_EQ(raised([&] { write(c.path, "pwned"); }), expected) << c.path;
  }
  // Neither tool touched anything outside: the secret is unchanged and no new file was made.
  EXPECT_EQ(core::read_file(outside_ / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
}

TEST_F(FileToolsTest, InsidePathsAbsoluteOrThroughInnerLinksAreRead) {
  write_text(root_ / "docs/a.txt", "hello");
  fs::create_symlink("docs", root_ / "d");
  // An absolute path inside the root, a symlink that stays inside, and . and .. segments are all
  // read, and the reply echoes the path as given, not as resolved.
  for (const std::string& path : {std::string("docs/a.txt"), (root_ / "docs/a.txt").string(), std::string("d/a.txt"),
                                  std::string("docs/../docs/./a.txt")}) {
    EXPECT_EQ(read(Json{{"path", path}}),
              (Json{{"path", path}, {"content", "hello"}, {"size", 5}, {"truncated", false}}));
  }
}

TEST_F(FileToolsTest, ReadLimitsAndTexts) {
  write_text(root_ / "ten.txt", "0123456789");
  write_text(root_ / "accent.txt", "h\xC3\xA9llo");  // "héllo": é is two bytes
  write_text(root_ / "image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  struct Case {
    Json args;
    Json result;
  };
  // size is always the whole file; truncated is set when content is shorter; accent.txt is 6
  // bytes, with a two-byte sequence after the h, so a 2-byte limit would split it and gives only
  // "h" while 3 keeps it whole; the largest 64-bit limit reads the whole file.
  const Case cases[] = {
      {Json{{"path", "ten.txt"}, {"max_bytes", 10}}, Json{{"path", "ten.txt"}, {"content", "0123456789"}, {"size", 10}, {"truncated", false}}},
      {Json{{"path", "ten.txt"}, {"max_bytes", 9}}, Json{{"path", "ten.txt"}, {"content", "012345678"}, {"size", 10}, {"truncated", true}}},
      {Json{{"path", "ten.txt"}, {"max_bytes", 0}}, Json{{"path", "ten.txt"}, {"content", ""}, {"size", 10}, {"truncated", true}}},
      {Json{{"path", "ten.txt"}, {"max_bytes", 18446744073709551615ull}}, Json{{"path", "ten.txt"}, {"content", "0123456789"}, {"size", 10}, {"truncated", false}}},
      {Json{{"path", "accent.txt"}, {"max_bytes", 2}}, Json{{"path", "accent.txt"}, {"content", "h"}, {"size", 6}, {"truncated", true}}},
      {Json{{"path", "accent.txt"}, {"max_bytes", 3}}, Json{{"path", "accent.txt"}, {"content", "h\xC3\xA9"}, {"size", 6}, {"truncated", true}}},
      {Json{{"path", "ten.txt"}, {"max_bytes", -1}}, Json{{"error", "max_bytes must not be negative"}}},
      {Json{{"path", "ten.txt"}, {"max_bytes", "5"}}, Json{{"error", "max_bytes must be an integer"}}},
      {Json{{"path", 5}}, Json{{"error", "path must be a string"}}},
      {Json{{"path", "image.png"}}, Json{{"error", "binary file: image.png"}}},
      {Json{{"path", "missing/x.txt"}}, Json{{"error", "not found: missing/x.txt"}}},
      {Json{{"path", "ten.txt/x"}}, Json{{"error", "not found: ten.txt/x"}}},
      {Json{{"path", "."}}, Json{{"error", "not a regular file: ."}}},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.args), c.result) << c.args.dump();
}

TEST_F(FileToolsTest, HugeMaxBytesStillReadsAtMostTheHardLimit) {
  write_text(root_ / "big.txt", std::string(kReadHardLimit + 10, 'a'));
  // A 2^40 limit is clamped to kReadHardLimit, while size still reports the true length, 10 bytes
  // more.
  Json result = read(Json{{"path", "big.txt"}, {"max_bytes", 1LL << 40}});
  EXPECT_EQ(result["content"].get<std::string>().size(), kReadHardLimit);
  EXPECT_EQ(result["size"], kReadHardLimit + 10);
  EXPECT_EQ(result["truncated"], true);
}

TEST_F(FileToolsTest, AFifoIsNotReadAndDoesNotBlock) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  // The read returning at all shows the FIFO was refused without waiting for a writer.
  EXPECT_EQ(read(Json{{"path", "pipe"}}), (Json{{"error", "not a regular file: pipe"}}));
}

TEST_F(FileToolsTest, WithoutAProjectTheHooksPassAndTheCallFails) {
  ToolSet tools = make_file_tools(std::nullopt);
  const std::string expected = "no active project; open or create a project first";
  EXPECT_EQ(raised([&] { tools[0]->invoke(Json{{"path", "a"}}, ctx_); }), expected);
  EXPECT_EQ(raised([&] { tools[1]->invoke(Json{{"path", "a"}, {"content", ""}}, ctx_); }), expected);
}

TEST_F(FileToolsTest, WriteCreatesParentsAndReturnsTheDiff) {
  // bytes counts bytes: "caf" 3, the two-byte sequence 2 and the newline 1 give 6; a new file has
  // an empty before and mode 0644.
  EXPECT_EQ(write("a/b/new.txt", "caf\xC3\xA9\n"),
            (Json{{"path", "a/b/new.txt"}, {"bytes", 6}, {"before", ""}, {"after", "caf\xC3\xA9\n"}}));
  EXPECT_EQ(core::read_file(root_ / "a/b/new.txt"), "caf\xC3\xA9\n");
  EXPECT_EQ(mode_of(root_ / "a/b/new.txt"), 0644u);

  write_text(root_ / "big.txt", std::string(300000, 'x'));
  Json result = write("big.txt", "small");
  // before is cut to kWriteBeforeBytes of the 300000-byte old content.
  EXPECT_EQ(result["before"], std::string(kWriteBeforeBytes, 'x'));
  EXPECT_EQ(core::read_file(root_ / "big.txt"), "small");

  write_text(root_ / "latin1.txt", "caf\xE9");
  // Old content that is not valid UTF-8 still gives a before text: the trailing invalid byte is
  // swapped for a three-byte replacement sequence.
  EXPECT_EQ(write("latin1.txt", "x")["before"], "caf\xEF\xBF\xBD");
}

TEST_F(FileToolsTest, WriteKeepsTheModeAndReplacesTheFileAtomically) {
  write_text(root_ / "run.sh", "#!/bin/sh\necho old\n");
  fs::permissions(root_ / "run.sh", fs::perms(0750));
  // A reader that opened the old file keeps seeing all of it: the new content is a new file.
  int old_fd = ::open((root_ / "run.sh").c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  struct stat before {};
  ::stat((root_ / "run.sh").c_str(), &before);

  // The write keeps the old 0750 mode but creates a new inode, so it replaced the file rather than
  // rewriting it in place.
  write("run.sh", "#!/bin/sh\necho new\n");
  EXPECT_EQ(mode_of(root_ / "run.sh"), 0750u);
  struct stat after {};
  ::stat((root_ / "run.sh").c_str(), &after);
  EXPECT_NE(after.st_ino, before.st_ino);
  char buffer[64] = {};
  // The old descriptor still reads the whole old content: "#!/bin/sh\n" is 10 bytes and "echo
  // old\n" 9, giving 19.
  EXPECT_EQ(::read(old_fd, buffer, sizeof buffer), 19);
  EXPECT_EQ(std::string(buffer), "#!/bin/sh\necho old\n");
  ::close(old_fd);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root_.path())) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"run.sh"});  // no temporary file left behind
}

TEST_F(FileToolsTest, WritesThatWouldRunCommandsWithoutApprovalAreBlocked) {
  fs::create_directories(root_ / "sub");
  // Hook config and scripts, an mcp-servers.json, git hooks and config at any depth, .git itself,
  // .GIT in capitals and a path that reaches .git through .. are all blocked.
  const std::string blocked[] = {".corvantis/hooks.json", ".corvantis/hooks/guard.sh", ".warp/mcp-servers.json",
                                 ".git/hooks/pre-commit", ".git/config", "sub/.git/config", ".GIT/Config",
                                 "sub/../.git/hooks/post-checkout", ".git", "vendor/lib/.git"};
  for (const std::string& path : blocked) {
    Json result = write(path, "x");
    // A block from this rule has a null hook, since no hook script made the decision, and echoes
    // the path as given; nothing is created.
    EXPECT_EQ(result["blocked"], true) << path;
    EXPECT_EQ(result["hook"], nullptr) << path;
    EXPECT_EQ(result["path"], path);
    EXPECT_NE(result["reason"].get<std::string>().find("the user must make this change"), std::string::npos) << path;
    EXPECT_FALSE(fs::exists(root_ / path)) << path;
  }
  EXPECT_EQ(write(".git/config", "x")["reason"],
            "writing .git/config could make commands run without approval; the user must make this change");

  // Neighbouring files in the same directories, .git/HEAD and names that only resemble the blocked
  // ones are written normally.
  for (const char* path : {".corvantis/notes.md", ".warp/theme.json", "hooks.json", ".git/HEAD", "gitconfig"}) {
    EXPECT_EQ(write(path, "ok")["bytes"], 2) << path;
  }
  // Reading them stays allowed.
  write_text(root_ / ".git/config", "[core]\n");
  EXPECT_EQ(read(Json{{"path", ".git/config"}})["content"], "[core]\n");
}

TEST_F(FileToolsTest, HooksDecideBeforeTheFileIsTouched) {
  // The script reads one line from its input and exits 2 with a message on stderr when that line
  // contains "private"; hooks.json runs it before both reads and writes.
  write_text(root_ / ".corvantis/hooks/guard.sh",
             "read -r input; case \"$input\" in *private*) echo 'private files are off limits' >&2; exit 2;; esac");
  write_text(root_ / ".corvantis/hooks.json",
             R"({"hooks": [{"name": "guard", "events": ["pre_read", "pre_write"], "script": ".corvantis/hooks/guard.sh"}]})");
  write_text(root_ / "private.txt", "keep");
  // The block names the hook and uses its stderr, trimmed, as the reason.
  const Json blocked{{"blocked", true}, {"hook", "guard"}, {"reason", "private files are off limits"}, {"path", "private.txt"}};
  EXPECT_EQ(read(Json{{"path", "private.txt"}}), blocked);
  EXPECT_EQ(write("private.txt", "changed"), blocked);
  // The blocked write left the file as it was.
  EXPECT_EQ(core::read_file(root_ / "private.txt"), "keep");
  // The gate runs before scoping: a blocked path outside the project is a block, not an error.
  EXPECT_EQ(read(Json{{"path", "../private"}})["blocked"], true);
  // A path the hook lets through goes on to the normal checks and is reported as not found.
  EXPECT_EQ(read(Json{{"path", "public.txt"}}), (Json{{"error", "not found: public.txt"}}));
}

}  // namespace
}  // namespace corvantis::agent
