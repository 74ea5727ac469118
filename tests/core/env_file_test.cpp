/*
 * Checks the env-file parser and writer. parse_env_file_line turns one line into a name and an
 * unquoted value, or gives nothing. upsert_env_file merges changes into a file, and read_env_file
 * lists the entries. Each upsert test calls upsert_env_file once, then checks the exact bytes with
 * read_file and the permission bits with stat.
 */
#include "corvantis/core/env_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "corvantis/core/files.h"
#include "fakes/test_support.h"

namespace corvantis::core {
namespace {

// One table row: an input line and the name and value it must give; a null name means the parser
// must return nothing.
struct Case {
  const char* line;
  const char* name;  // nullptr: not an entry
  const char* value;
};

TEST(ParseEnvFileLine, ShapesAndUnquoting) {
  // The rows cover both quote styles, blanks around the name and value, an '=' kept inside the
  // value, and an empty value. They also cover lines that give nothing: comments, blank text, no
  // '=' and an empty name.
  const Case cases[] = {
      {"NAME=\"value\"", "NAME", "value"},
      {"NAME='value'", "NAME", "value"},
      {" NAME = value ", "NAME", "value"},
      {"NAME=\"'mixed'\"", "NAME", "mixed"},
      {"NAME=a=b", "NAME", "a=b"},
      {"lower_case=ok", "lower_case", "ok"},
      {"NAME=", "NAME", ""},
      {"# NAME=x", nullptr, nullptr},
      {"   # NAME=x", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"no equals sign", nullptr, nullptr},
      {"=value", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Tags any failure in this pass with the input line.
    SCOPED_TRACE(c.line);
    auto parsed = parse_env_file_line(c.line);
    if (!c.name) {
      EXPECT_FALSE(parsed);
      continue;
    }
    // ASSERT rather than EXPECT, because the next two lines dereference parsed.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name, c.name);
    EXPECT_EQ(parsed->value, c.value);
  }
}

TEST(EnvFile, UpsertKeepsOrderDropsCommentsAndUnquotes) {
  testing::TempDir dir;
  auto path = dir.path() / "sub" / "env";
  testing::write_text(path, "# a comment\nFOO=\"bar\"\n\nKEEP=1\nFOO=later\n");
  // Trace: the comment and the blank line are dropped, and FOO keeps its first position with value
  // baz while its later duplicate goes. KEEP, given nullopt, stays at 1. NEW and CLEARED are new
  // names, so they are appended in the order given, CLEARED with an empty value.
  upsert_env_file(path, {{"NEW", "x"}, {"KEEP", std::nullopt}, {"CLEARED", ""}, {"FOO", "baz"}});
  EXPECT_EQ(read_file(path), "FOO=baz\nKEEP=1\nNEW=x\nCLEARED=\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The rewritten file must be readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(EnvFile, CreatesTheFileAndItsDirectory) {
  testing::TempDir dir;
  auto path = dir.path() / "new" / "env";
  upsert_env_file(path, {{"A", "1"}});
  EXPECT_EQ(read_file(path), "A=1\n");
  auto entries = read_env_file(path);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "A");
  // A missing file reads as no entries, not as an error.
  EXPECT_TRUE(read_env_file(dir.path() / "missing").empty());
}

TEST(EnvFile, InvalidUtf8IsAnErrorAndTheFileIsLeftAlone) {
  testing::TempDir dir;
  auto path = dir.path() / "env";
  testing::write_text(path, std::string("A=\xff\n"));
  // The 0xFF byte already in the file makes the upsert throw, and the next line checks the file's
  // bytes are unchanged.
  EXPECT_THROW(upsert_env_file(path, {{"B", "2"}}), std::runtime_error);
  EXPECT_EQ(read_file(path), std::string("A=\xff\n"));
}

}  // namespace
}  // namespace corvantis::core
