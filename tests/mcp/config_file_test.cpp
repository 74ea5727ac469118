// The mcp-servers.json file layer on real files: validation texts, canonical writing, the normalised
// view, merging, reading only regular files, placeholders, serialised read-modify-write, templates,
// and the approval of project files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/scoped_env.h"
#include "corvantis/core/files.h"
#include "corvantis/mcp/config.h"
#include "corvantis/mcp/trust.h"
#include "fakes/test_support.h"

namespace corvantis::mcp {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Points HOME at a temporary directory and clears USERPROFILE and CORVANTIS_CONFIG_DIR, so every
// config path the code derives lands in the temporary home.
class McpConfigFileTest : public ::testing::Test {
 protected:
  McpConfigFileTest() {
    env_.set("HOME", home_.path().string());
    env_.unset("USERPROFILE");
    env_.unset("CORVANTIS_CONFIG_DIR");
  }
  testing::ScopedEnv env_;
  testing::TempDir home_;
  testing::TempDir project_;
};

TEST_F(McpConfigFileTest, ValidationRefusesEachMalformedDocumentWithItsMessage) {
  struct Case {
    Json body;
    std::string message;
  };
  // 300000 characters put the canonical text past the 262144-byte (256 KiB) limit; the message
  // quotes the canonical size, not the input's.
  const Json big{{"mcpServers", {{"a", {{"command", std::string(300000, 'x')}}}}}};
  // Unknown keys are listed sorted, alpha before zeta; a servers key holding a non-object fails
  // like mcpServers; an empty command counts as missing even with enabled true.
  const Case cases[] = {
      {Json::array(), "body must be a JSON object"},
      {"text", "body must be a JSON object"},
      {Json{{"mcpServers", Json::object()}, {"zeta", 1}, {"alpha", 2}}, "unknown top-level keys: ['alpha', 'zeta']"},
      {Json{{"mcpServers", Json::array({1})}}, "mcpServers must be an object"},
      {Json{{"servers", "x"}}, "mcpServers must be an object"},
      {Json{{"mcpServers", {{"", {{"command", "x"}}}}}}, "server name must be a non-empty string"},
      {Json{{"mcpServers", {{"a", "npx"}}}}, "server 'a' config must be an object"},
      {Json{{"mcpServers", {{"a", {{"command", "x"}, {"zz", 1}, {"cwd", "/"}}}}}}, "server 'a' has unknown keys: ['cwd', 'zz']"},
      {Json{{"mcpServers", {{"a", {{"args", Json::array()}}}}}}, "server 'a' needs either 'command' or 'url' (or 'enabled: false')"},
      {Json{{"mcpServers", {{"a", {{"command", ""}, {"enabled", true}}}}}}, "server 'a' needs either 'command' or 'url' (or 'enabled: false')"},
      {Json{{"mcpServers", {{"a", {{"command", "x"}, {"args", "-y"}}}}}}, "server 'a' 'args' must be a list"},
      {Json{{"mcpServers", {{"a", {{"command", "x"}, {"env", Json::array()}}}}}}, "server 'a' 'env' must be an object"},
      {big, "payload too large (" + std::to_string(canonical_text(big).size()) + " > 262144 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump().substr(0, 200));
    // Each malformed body must throw McpFileError with exactly the expected text.
    try {
      validate_document(c.body);
      ADD_FAILURE() << "accepted";
    } catch (const McpFileError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Accepted: a disabled entry needs no target, and an empty server map is a valid document.
  EXPECT_EQ(validate_document(Json{{"mcpServers", {{"off", {{"enabled", false}}}}}}).server_count, 1u);
  // An empty object is a valid document with zero servers.
  EXPECT_EQ(validate_document(Json::object()).server_count, 0u);
}

TEST_F(McpConfigFileTest, AWriteIsCanonicalUnderMcpServersWithMode0600) {
  const fs::path path = home_ / "cfg/mcp-servers.json";
  // The input uses the servers key, unsorted keys, non-string args and env values and a null env
  // entry.
  const Json body = Json::parse(R"({"servers": {"zeta": {"url": "http://h/mcp", "headers": {"B": "2", "A": "1"}},
      "alpha": {"command": "npx", "args": ["-y", 5, true], "env": {"K": 7, "DROP": null, "S": "v"}, "description": "é"}}})");
  WriteResult result = write_document(path, body);
  // The written text uses mcpServers, sorts keys, indents by two spaces and ends with a newline;
  // args and env values become strings (5 to "5", true to "true"), the null env entry is dropped
  // and é stays raw UTF-8.
  const std::string expected =
      "{\n  \"mcpServers\": {\n    \"alpha\": {\n      \"args\": [\n        \"-y\",\n        \"5\",\n        \"true\"\n      ],\n"
      "      \"command\": \"npx\",\n      \"description\": \"é\",\n      \"env\": {\n        \"K\": \"7\",\n        \"S\": \"v\"\n"
      "      }\n    },\n    \"zeta\": {\n      \"headers\": {\n        \"A\": \"1\",\n        \"B\": \"2\"\n      },\n"
      "      \"url\": \"http://h/mcp\"\n    }\n  }\n}\n";
  EXPECT_EQ(core::read_file(path), expected);
  EXPECT_EQ(result.bytes_written, expected.size());
  EXPECT_EQ(result.server_count, 2u);
  EXPECT_EQ(result.path, path.string());
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(McpConfigFileTest, TheNormalisedViewFollowsItsRules) {
  struct Case {
    Json entry;
    Json view;  // the fields between name and source
  };
  // A command alone means stdio and a url alone streamable_http; an explicit transport is kept,
  // even sse; a non-string command becomes null; args keep strings and numbers as strings but drop
  // booleans, nulls and objects; env drops nulls; non-object headers become empty; only a boolean
  // false disables; an empty command and url give a null transport.
  const Case cases[] = {
      {Json{{"command", "npx"}},
       Json{{"transport", "stdio"}, {"command", "npx"}, {"args", Json::array()}, {"url", nullptr}, {"env", Json::object()},
            {"headers", Json::object()}, {"enabled", true}}},
      {Json{{"url", "http://h"}, {"enabled", "no"}},
       Json{{"transport", "streamable_http"}, {"command", nullptr}, {"args", Json::array()}, {"url", "http://h"},
            {"env", Json::object()}, {"headers", Json::object()}, {"enabled", true}}},
      {Json{{"transport", "sse"}, {"command", 5}, {"args", Json::array({"a", 2, 1.5, true, nullptr, Json::object()})},
            {"env", {{"A", 1}, {"B", nullptr}, {"C", "c"}}}, {"headers", "x"}, {"enabled", false}},
       Json{{"transport", "sse"}, {"command", nullptr}, {"args", {"a", "2", "1.5"}}, {"url", nullptr},
            {"env", {{"A", "1"}, {"C", "c"}}}, {"headers", Json::object()}, {"enabled", false}}},
      {Json{{"command", ""}, {"url", ""}},
       Json{{"transport", nullptr}, {"command", ""}, {"args", Json::array()}, {"url", ""}, {"env", Json::object()},
            {"headers", Json::object()}, {"enabled", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.dump());
    Json expected = Json{{"name", "s"}};
    for (const auto& [key, value] : c.view.items()) expected[key] = value;
    // source repeats the third argument of normalise_entry.
    expected["source"] = "global";
    EXPECT_EQ(to_json(normalise_entry("s", c.entry, "global")), expected);
  }
}

TEST_F(McpConfigFileTest, MergingReplacesAProjectEntryWholeAndKeepsTheOrder) {
  const Json global = Json::parse(R"({"b": {"command": "g", "env": {"TOKEN": "x"}}, "a": {"command": "a"}})");
  const Json project = Json::parse(R"({"z": {"command": "z"}, "b": {"command": "p"}})");
  const Json merged = merge_server_maps(global, project);
  std::vector<std::string> names;
  for (const auto& [name, _] : merged.items()) names.push_back(name);
  // Global names keep their order, b then a, and project-only names follow, so z comes last while
  // b stays where the global file put it.
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "z"}));
  EXPECT_EQ(merged["b"], (Json{{"command", "p"}})) << "the global env does not survive";
}

TEST_F(McpConfigFileTest, ReadingTakesRegularFilesOfAtMostOneMebibyteAndBothKeys) {
  const fs::path dir = project_.path() / ".warp";
  fs::create_directories(dir);
  const fs::path path = dir / "mcp-servers.json";
  auto read = [&] { return read_file_content(path, project_.path()); };

  // A missing file reads as not existing rather than as an error.
  EXPECT_FALSE(read().exists);
  testing::write_text(path, R"({"mcpServers": {}, "servers": {"s": {"command": "x"}}})");
  EXPECT_EQ(server_map(read().document), Json::parse(R"({"s": {"command": "x"}})")) << "an empty mcpServers gives way";
  testing::write_text(path, "{not json");
  // Text that is not JSON and JSON that is not an object both read as unparsed.
  EXPECT_FALSE(read().parsed());
  testing::write_text(path, "[1]");
  EXPECT_FALSE(read().parsed());
  // kMaxReadBytes + 1 spaces before {} would still parse, so it is the size check that refuses
  // this file.
  testing::write_text(path, std::string(kMaxReadBytes + 1, ' ') + "{}");
  EXPECT_EQ(read().problem, "larger than 1 MiB");

  fs::remove(path);
  // With no writer, opening this FIFO for reading would block, so a hang here would mean the type
  // check came after the open.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  FileContent fifo = read();  // returns at once: a FIFO is never opened
  EXPECT_TRUE(fifo.exists);
  EXPECT_FALSE(fifo.readable);
  EXPECT_EQ(fifo.problem, "not a regular file");

  fs::remove(path);
  testing::write_text(home_ / "secret.json", R"({"mcpServers": {"s": {"command": "x"}}})");
  // The link points outside the project, at a file in the home directory.
  fs::create_symlink(home_ / "secret.json", path);
  EXPECT_FALSE(read().readable) << "a repository's link is not followed";
  EXPECT_TRUE(read_file_content(path).readable) << "the user's own files may be links";
}

TEST_F(McpConfigFileTest, PlaceholdersExpandFromTheEnvironmentAndUnsetOnesStay) {
  env_.set("MCP_TEST_TOKEN", "s3cret");
  env_.set("MCP_TEST_EMPTY", "");
  env_.unset("MCP_TEST_MISSING");
  struct Case {
    std::string text, expanded;
  };
  // Only ${NAME} with a set, non-empty variable expands, and every occurrence is replaced; a
  // missing or empty variable, a bare $NAME, a name starting with a digit or holding a dash, and
  // an unclosed ${ all stay as written.
  const Case cases[] = {
      {"${MCP_TEST_TOKEN}", "s3cret"},
      {"Bearer ${MCP_TEST_TOKEN}/${MCP_TEST_TOKEN}", "Bearer s3cret/s3cret"},
      {"${MCP_TEST_MISSING}", "${MCP_TEST_MISSING}"},
      {"${MCP_TEST_EMPTY}", "${MCP_TEST_EMPTY}"},
      {"$MCP_TEST_TOKEN ${1X} ${A-B} ${", "$MCP_TEST_TOKEN ${1X} ${A-B} ${"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_placeholders(c.text), c.expanded) << c.text;
  // Names are listed in order with duplicates kept; ${9} is skipped because a name cannot start
  // with a digit.
  EXPECT_EQ(placeholder_names("${A}x${_b1}${A}${9}"), (std::vector<std::string>{"A", "_b1", "A"}));
}

TEST_F(McpConfigFileTest, ConcurrentUpdatesOfOneFileLoseNoEntry) {
  const fs::path path = home_ / "mcp-servers.json";
  constexpr int kWriters = 8;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] {
      update_document(path, [i](const Json& current) {
        Json next = current;
        next["mcpServers"]["s" + std::to_string(i)] = Json{{"command", "x"}};
        return next;
      });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(server_map(read_file_content(path).document).size(), static_cast<std::size_t>(kWriters));
}

TEST_F(McpConfigFileTest, AnUpdateOverAFileThatDoesNotParseLeavesItAlone) {
  const fs::path path = home_ / "mcp-servers.json";
  // A truncated object and an mcpServers array are both refused with McpFileError, the callback's
  // document is never written, and the bytes on disk stay as they were.
  for (const std::string text : {"{\"mcpServers\": {\"mine\": ", R"({"mcpServers": [1, 2]})"}) {
    testing::write_text(path, text);
    EXPECT_THROW(update_document(path, [](const Json&) { return Json{{"mcpServers", {{"t", {{"command", "x"}}}}}}; }),
                 McpFileError);
    EXPECT_EQ(core::read_file(path), text);
  }
}

TEST_F(McpConfigFileTest, TemplatesAreNormalisedAndInstallRulesHold) {
  // Names are trimmed, non-string entries of required_env_vars dropped and missing fields given
  // defaults; a blank name and a non-object are dropped, leaving two of the four.
  const auto templates = normalise_templates(std::vector<Json>{
      Json{{"name", " pg "}, {"description", "db"}, {"required_env_vars", {"DATABASE_URL", 3}},
           {"server", {{"command", "npx"}, {"args", {"pg", "${DATABASE_URL}"}}, {"env", {{"A", "1"}}}}}},
      Json{{"name", "bare"}},
      Json{{"name", "  "}},
      Json("not an object")});
  ASSERT_EQ(templates.size(), 2u);
  EXPECT_EQ(to_json(templates[0]), (Json{{"name", "pg"}, {"description", "db"}, {"required_env_vars", {"DATABASE_URL"}},
                                         {"server", {{"command", "npx"}, {"args", {"pg", "${DATABASE_URL}"}}, {"env", {{"A", "1"}}}}}}));
  EXPECT_EQ(to_json(templates[1]), (Json{{"name", "bare"}, {"description", ""}, {"required_env_vars", Json::array()},
                                         {"server", Json::object()}}));
  // No template list at all gives an empty result.
  EXPECT_TRUE(normalise_templates(std::nullopt).empty());

  struct Refusal {
    std::string name;
    std::optional<Json> overrides;
    std::string message;
  };
  // The name is trimmed before the blank check; unknown override keys are listed sorted, while
  // command is a known key.
  const Refusal refusals[] = {
      {"  ", std::nullopt, "template_name is required"},
      {"nope", std::nullopt, "unknown template 'nope'"},
      {"pg", Json::array(), "overrides must be an object"},
      {"pg", Json{{"cwd", "/"}, {"command", "x"}, {"a", 1}}, "overrides contain unknown keys: ['a', 'cwd']"},
  };
  for (const auto& r : refusals) {
    try {
      prepare_install(templates, r.name, std::nullopt, "slot", r.overrides);
      ADD_FAILURE() << r.message;
    } catch (const McpFileError& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }

  // Overrides replace keys whole; the slot comes from install_as, trimmed, else the path's name. A
  // variable the template requires is passed to a stdio server through a placeholder (its environment
  // is an allow-list), unless the entry already sets it.
  auto install = prepare_install(templates, " pg", std::string(" db "), "path", Json{{"env", {{"B", "2"}}}});
  EXPECT_EQ(install.slot, "db");
  // The env override replaces the template's env {A: 1} whole, then DATABASE_URL is added as a
  // placeholder because the server is stdio.
  EXPECT_EQ(install.server["env"], (Json{{"B", "2"}, {"DATABASE_URL", "${DATABASE_URL}"}}));
  EXPECT_EQ(prepare_install(templates, "pg", std::nullopt, "path", Json{{"env", {{"DATABASE_URL", "pg://x"}}}}).server["env"],
            (Json{{"DATABASE_URL", "pg://x"}}));
  // Setting command to null beside a url makes the server streamable_http, so no placeholder is
  // added.
  EXPECT_FALSE(prepare_install(templates, "pg", std::nullopt, "path", Json{{"command", nullptr}, {"url", "http://h"}})
                   .server["env"].contains("DATABASE_URL"));
  EXPECT_EQ(prepare_install(templates, "pg", std::nullopt, "path", std::nullopt).slot, "path");
  // An empty install_as falls back to the template's name, while no install_as at all takes the
  // path argument.
  EXPECT_EQ(prepare_install(templates, "pg", std::string(""), "path", std::nullopt).slot, "pg");

  // The other entries are rebuilt from their view, keeping what the user wrote beside it.
  const Json current = Json::parse(R"({"servers": {
      "remote": {"url": "http://h", "headers": {"Auth": "x"}, "description": "mine", "inherit_env": true},
      "off": {"command": "c", "enabled": false, "args": [], "env": {}},
      "db": {"command": "old"}}})");
  const Json next = install_into(current, install);
  // The result is written under mcpServers although the input used servers. remote gains its
  // inferred transport and keeps headers, description and inherit_env; off gains stdio and loses
  // its empty args and env; db is replaced whole by the install and gets no transport key.
  EXPECT_EQ(next, Json::parse(R"({"mcpServers": {
      "remote": {"transport": "streamable_http", "url": "http://h", "headers": {"Auth": "x"}, "description": "mine", "inherit_env": true},
      "off": {"transport": "stdio", "command": "c", "enabled": false},
      "db": {"command": "npx", "args": ["pg", "${DATABASE_URL}"], "env": {"B": "2", "DATABASE_URL": "${DATABASE_URL}"}}}})"));
}

TEST_F(McpConfigFileTest, ProjectApprovalFollowsTheExactBytesWritten) {
  const std::string content = R"({"mcpServers": {"p": {"command": "x", "env": {"T": "${MCP_PROJECT_TOKEN}"}}}})";
  // Approval is keyed on the project root and the exact content, so one trailing space is enough
  // to lose it.
  EXPECT_FALSE(project_file_approved(project_.path(), content));
  approve_project_file(project_.path(), content);
  EXPECT_TRUE(project_file_approved(project_.path(), content));
  EXPECT_TRUE(project_file_approved(project_.path() / "." / "", content)) << "the root is compared canonical";
  EXPECT_FALSE(project_file_approved(project_.path(), content + " "));
  struct stat st{};
  ASSERT_EQ(::stat(approvals_file().c_str(), &st), 0);
  // The approvals file is written with owner-only permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Pins sha256_hex to a known digest of a fixed input, written as 64 lowercase hex characters.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(McpConfigFileTest, SecretNamesComeFromTheUsersFilesAndApprovedProjectsOnly) {
  testing::TempDir config;
  // The config dir variable moves loader_global_file and connections_global_file into this
  // temporary directory.
  env_.set("CORVANTIS_CONFIG_DIR", config.path().string());
  testing::write_text(loader_global_file(), R"({"mcpServers": {"a": {"command": "x", "args": ["${ARG_SECRET}", "${ARG_SECRET}"]}}})");
  testing::write_text(connections_global_file(), R"({"servers": {"b": {"url": "u", "env": {"E": "k=${ENV_SECRET}"}}}})");
  const std::string shipped = R"({"mcpServers": {"p": {"command": "x", "env": {"T": "${PROJECT_SECRET}"}}}})";
  testing::write_text(project_file(project_.path()), shipped);
  // ARG_SECRET appears twice but is named once; ENV_SECRET is found inside a longer value in the
  // file that uses the servers key.
  EXPECT_EQ(referenced_secret_names(), (std::vector<std::string>{"ARG_SECRET", "ENV_SECRET"}))
      << "a repository's own file names no secret to load";
  approve_project_file(project_.path(), shipped);
  EXPECT_EQ(referenced_secret_names(), (std::vector<std::string>{"ARG_SECRET", "ENV_SECRET", "PROJECT_SECRET"}));
  // Appending one newline changes the bytes, so the project's secret name drops out again.
  testing::write_text(project_file(project_.path()), shipped + "\n");
  EXPECT_EQ(referenced_secret_names().size(), 2u) << "an edit outside the backend withdraws the approval";
}

}  // namespace
}  // namespace corvantis::mcp
