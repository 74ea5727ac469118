// The project-file, artifact and secret endpoints through a real server and HTTP client, over the real
// framework adapter with a recording stand-in of the tool for the project root, real files (links,
// FIFOs, sparse files of gigabytes) and recording stand-ins of editors and openers on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/scoped_env.h"
#include "corvantis/core/env_file.h"
#include "corvantis/core/files.h"
#include "corvantis/core/process.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/orchestrator/routes.h"
#include "fakes/framework_recording_tool.h"
#include "fakes/server_harness.h"

namespace corvantis::orchestrator {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// Runs the file, artifact, secret and catalog routes on a live server against a temporary project:
// project demo is resolved by the framework adapter from the recording tool's default reply, which
// points at the temporary project directory. Each test gets its own HOME, PATH, project, bin,
// records and outside directories, so programs the routes start are the recording scripts in bin
// and what they record lands in records. Tests call get and send with paths and JSON, then check
// status codes, the JSON detail messages and effects on disk, on the environment and in the tool's
// recorded calls.
class FileRoutesTest : public ::testing::Test {
 protected:
  FileRoutesTest() {
    // Cleared so that a provider set in the caller's environment cannot change what the secret
    // routes do in these tests.
    env_.unset("BMAD_SECRETS_PROVIDER");
    // HOME is a temporary directory, so the environment file under .corvantis is written there and
    // checked there.
    env_.set("HOME", home_.path().string());
    // bin comes first, so recording programs installed there are found before any real editor or
    // opener in /usr/bin or /bin.
    env_.set("PATH", bin_.path().string() + ":/usr/bin:/bin");
    // canonical resolves links in the temporary path; the argument checks compare the paths the
    // routes pass on against this form.
    root_ = fs::canonical(project_.path());
    // Every tool call gets this reply unless a test replaces it: project demo at the temporary
    // directory with no phases.
    tool_.reply_default({Json{{"project", {{"slug", "demo"}, {"local_path", project_.path().string()}}},
                              {"phases", Json::array()}}
                             .dump(),
                         "", 0});
    OrchestratorDeps deps;
    // The adapter is handed to the routes through this callback rather than as a value.
    deps.framework = [this] { return framework_; };
    register_file_routes(router_, deps);
    // Started last, once the router holds the file routes it will serve.
    server_ = std::make_unique<testing::RunningServer>(router_);
  }

  testing::ClientResponse get(const std::string& path, const std::string& query = {}) {
    // The query is appended as given, so callers percent-encode values themselves with q.
    return testing::send_request("GET", server_->url(path + (query.empty() ? "" : "?" + query)));
  }
  testing::ClientResponse send(const std::string& method, const std::string& path, const Json& body) {
    return testing::send_request(method, server_->url(path), {{"Content-Type", "application/json"}}, body.dump());
  }
  // A status other than 200 fails the test, but the body is still parsed and returned.
  Json tree(const std::string& query = {}) {
    auto response = get("/projects/demo/tree", query);
    EXPECT_EQ(response.status, 200) << response.body;
    return Json::parse(response.body);
  }
  static std::string q(const std::string& text) { return http::percent_encode(text); }

  // A program on PATH that records its arguments, session, parent and standard input, waits a moment
  // and then records that it was not stopped.
  void install_recording_program(const std::string& name) {
    const fs::path script = bin_.path() / name;
    // PATH is reset inside the script so ps, readlink and sleep are the system programs, not
    // scripts in bin; the finished file is written only after the half-second sleep, so its
    // presence shows the program outlived the request.
    testing::write_text(script, "#!/bin/bash\n"
                                "out=" + (records_.path() / name).string() + "\n"
                                "export PATH=/usr/bin:/bin\n"
                                "printf '%s\\n' \"$@\" > \"$out.argv\"\n"
                                "ps -o sid= -o ppid= -p $$ > \"$out.ids\"\n"
                                "readlink /proc/$$/fd/0 > \"$out.stdin\"\n"
                                "/bin/sleep 0.5\n"
                                "echo done > \"$out.finished\"\n");
    // owner_all makes the script executable; without it PATH lookup would pass it over.
    fs::permissions(script, fs::perms::owner_all);
  }
  // Polls every 20 ms until the file exists and is not empty, false after the limit of 10 seconds
  // by default; an empty file counts as absent because the shell creates it before writing.
  bool wait_for(const fs::path& file, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
      if (fs::exists(file) && fs::file_size(file) > 0) return true;
    return false;
  }

  testing::ScopedEnv env_;
  testing::TempDir home_, project_, bin_, records_, outside_;
  fs::path root_;
  testing::RecordingTool tool_;
  std::shared_ptr<framework::FrameworkAdapter> framework_ =
      std::make_shared<framework::BmadAdapter>(framework::BmadLocation{tool_.path(), std::nullopt});
  http::Router router_;
  std::unique_ptr<testing::RunningServer> server_;
};

// Names come in listing order, so the comparisons below check the order too.
std::vector<std::string> file_entry_names(const Json& listing) {
  std::vector<std::string> names;
  for (const Json& entry : listing["entries"]) names.push_back(entry["name"]);
  return names;
}

TEST_F(FileRoutesTest, TheTreeListsDirectoriesFirstWithoutRegardToCaseAndHidesWhatItShould) {
  for (const char* dir : {"src", "Docs", "node_modules", ".git", ".github", ".venv", "build"})
    fs::create_directories(project_.path() / dir);
  for (const char* file : {"b.txt", "A.md", ".env", ".gitignore", ".DS_Store", ".DS_Whatever", "c.py"})
    testing::write_text(project_.path() / file, "12345");
  fs::create_symlink(project_.path() / "src", project_.path() / "linked-src");
  fs::create_symlink(project_.path() / "gone", project_.path() / "dangling");
  ASSERT_EQ(::mkfifo((project_.path() / "pipe").c_str(), 0600), 0);

  // By default .env, .DS_Store, .DS_Whatever, .git, .venv, node_modules and build are left out and
  // so is the dangling link, while .github, .gitignore, the link to a directory and the FIFO stay.
  Json listing = tree();
  EXPECT_EQ(listing["path"], "");
  // Directories come first, ordered without regard to case, so Docs falls between .github and
  // linked-src; files follow ordered the same way, with .gitignore before A.md.
  EXPECT_EQ(file_entry_names(listing),
            (std::vector<std::string>{".github", "Docs", "linked-src", "src", ".gitignore", "A.md", "b.txt", "c.py", "pipe"}));
  // Index 5 is A.md: four directories, then .gitignore, then it.
  const Json& file = listing["entries"][5];
  EXPECT_EQ(file["path"], "A.md");
  EXPECT_EQ(file["kind"], "file");
  EXPECT_EQ(file["size"], 5);
  EXPECT_TRUE(file["mtime"].is_number_integer());
  EXPECT_EQ(listing["entries"][2]["kind"], "dir");   // a link to a directory
  EXPECT_TRUE(listing["entries"][8]["size"].is_null());  // not a regular file

  // show_hidden brings .env back, but the names in the loop below stay out even then.
  auto hidden = file_entry_names(tree("show_hidden=true&depth=3"));
  EXPECT_NE(std::find(hidden.begin(), hidden.end(), ".env"), hidden.end());
  for (const char* never : {".git", ".venv", "node_modules", "build", ".DS_Store", ".DS_Whatever"})
    EXPECT_EQ(std::find(hidden.begin(), hidden.end(), never), hidden.end()) << never;

  testing::write_text(project_.path() / "src" / "main.cpp", "int main() {}");
  Json sub = tree("subpath=" + q((root_ / "src").string()));  // an absolute path inside is accepted
  EXPECT_EQ(sub["path"], "src");
  // Entry paths are relative to the project root, not to the subpath that was listed.
  EXPECT_EQ(sub["entries"][0]["path"], "src/main.cpp");
}

TEST_F(FileRoutesTest, TreeNamesOfAnyBytesAreValidJson) {
  // Quote, backslash, newline, tab and a control byte must all be escaped for the listing to parse
  // as JSON.
  const std::string odd = "we\"ird\\name\n\t\x01.txt";
  testing::write_text(project_.path() / "sub" / odd, "x");
  testing::write_text(project_.path() / "sub" / "bad\xff.txt", "x");
  testing::write_text(project_.path() / "sub" / "Ünïcödé.md", "x");
  Json listing = tree("subpath=sub");
  // The byte that is not valid UTF-8 comes back replaced by three bytes, so the listed name
  // differs from the name on disk; Ünïcödé sorts after the ASCII names.
  EXPECT_EQ(file_entry_names(listing), (std::vector<std::string>{"bad\xef\xbf\xbd.txt", odd, "Ünïcödé.md"}));
  // The escaped name round-trips unchanged into the entry path after the sub/ prefix.
  EXPECT_EQ(listing["entries"][1]["path"], "sub/" + odd);
}

TEST_F(FileRoutesTest, PathsLeadingOutOfTheProjectAreRefused) {
  testing::write_text(outside_ / "secret.txt", "outside");
  fs::create_symlink(outside_ / "secret.txt", project_.path() / "link-to-file");
  fs::create_symlink(outside_.path(), project_.path() / "link-to-dir");
  // Parent steps, absolute paths outside, and links inside the project that lead out, to a file or
  // to a directory, must all be refused the same way.
  const std::string paths[] = {"..", "../" + outside_.path().filename().string() + "/secret.txt", "/etc/passwd",
                               (outside_ / "secret.txt").string(), "link-to-file", "link-to-dir/secret.txt",
                               "link-to-dir"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    // Each path is tried on reading, listing, writing a new file below it, writing it directly and
    // opening it with an external program.
    for (auto response : {get("/projects/demo/file", "path=" + q(path)), get("/projects/demo/tree", "subpath=" + q(path)),
                          send("PUT", "/projects/demo/file", Json{{"path", path + "/new.txt"}, {"content", "x"}}),
                          send("PUT", "/projects/demo/file", Json{{"path", path}, {"content", "x"}}),
                          send("POST", "/projects/demo/open-external", Json{{"path", path}})}) {
      EXPECT_EQ(response.status, 400) << response.body;
      EXPECT_EQ(Json::parse(response.body)["detail"], "path outside project root");
    }
  }
  // None of the refused writes reached the outside file or created new.txt beside it, and records
  // stays empty.
  EXPECT_EQ(core::read_file(outside_ / "secret.txt"), "outside");
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  EXPECT_TRUE(fs::is_empty(records_.path()));
}

TEST_F(FileRoutesTest, TreeTargetsThatAreNotDirectories) {
  testing::write_text(project_.path() / "a.txt", "x");
  // A missing subpath is 404 and a regular file is 400, each with its own detail.
  auto response = get("/projects/demo/tree", "subpath=missing");
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(Json::parse(response.body)["detail"], "not found");
  response = get("/projects/demo/tree", "subpath=a.txt");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(Json::parse(response.body)["detail"], "not a directory");
  // Root can read any directory, so the permission check only runs for other users.
  if (::geteuid() != 0) {
    fs::create_directories(project_.path() / "locked");
    fs::permissions(project_.path() / "locked", fs::perms::none);
    response = get("/projects/demo/tree", "subpath=locked");
    // Permissions are restored before the assertions so the temporary directory can be removed
    // even when one of them fails.
    fs::permissions(project_.path() / "locked", fs::perms::owner_all);
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(Json::parse(response.body)["detail"], "permission denied");
  }
  // A depth that is not a number fails validation with 422.
  EXPECT_EQ(get("/projects/demo/tree", "depth=deep").status, 422);
}

TEST_F(FileRoutesTest, AReadTakesAtMostTheLimitAndNeverBlocksOnAFifo) {
  // "é" is two bytes: a limit of 7 cuts the fourth one in two, and that half is left out.
  testing::write_text(project_.path() / "accents.txt", "éééé");
  Json answer = Json::parse(get("/projects/demo/file", "path=accents.txt&max_bytes=7").body);
  // size reports all 8 bytes on disk while content holds 6.
  EXPECT_EQ(answer, (Json{{"path", "accents.txt"}, {"content", "ééé"}, {"size", 8}, {"truncated", true}, {"binary", false}}));
  answer = Json::parse(get("/projects/demo/file", "path=accents.txt&max_bytes=8").body);
  EXPECT_EQ(answer["content"], "éééé");
  EXPECT_EQ(answer["truncated"], false);

  // The default limit, with the limit falling inside a character.
  testing::write_text(project_.path() / "big.txt", std::string(999999, 'a') + "é" + "bbb");
  // Without max_bytes the limit is 1000000 bytes: 999999 a's plus the first byte of é, which is
  // dropped, leaving 999999 a's of a 1000004-byte file.
  answer = Json::parse(get("/projects/demo/file", "path=big.txt").body);
  EXPECT_EQ(answer["truncated"], true);
  EXPECT_EQ(answer["content"], std::string(999999, 'a'));
  EXPECT_EQ(answer["size"], 1000004);

  // Four gigabytes on disk that take no room: only the asked-for bytes are read.
  const fs::path huge = project_.path() / "huge.log";
  testing::write_text(huge, "first line\n");
  // resize_file makes the file 4 GiB, 4294967296 bytes, without writing them; the answer must
  // still hold only "first" and the full size.
  fs::resize_file(huge, 4ULL << 30);
  answer = Json::parse(get("/projects/demo/file", "path=huge.log&max_bytes=5").body);
  EXPECT_EQ(answer, (Json{{"path", "huge.log"}, {"content", "first"}, {"size", 4LL << 30}, {"truncated", true}, {"binary", false}}));

  ASSERT_EQ(::mkfifo((project_.path() / "pipe.txt").c_str(), 0600), 0);
  // A five-second timeout guards the test: opening a FIFO for reading waits for a writer, so the
  // route must answer not found instead of opening it.
  auto fifo = testing::send_request("GET", server_->url("/projects/demo/file?path=pipe.txt"), {}, {}, 5s);
  EXPECT_EQ(fifo.status, 404) << fifo.error;
  EXPECT_EQ(Json::parse(fifo.body)["detail"], "not found");

  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  testing::write_text(project_.path() / "logo.png", png);
  answer = Json::parse(get("/projects/demo/file", "path=logo.png").body);
  // A binary file is answered with its size and no content or truncated field.
  EXPECT_EQ(answer, (Json{{"path", "logo.png"}, {"binary", true}, {"size", 16}}));

  // path=. names the root, a directory, which the read reports as not found like a missing file.
  for (const char* query : {"path=missing.txt", "path=."}) {
    EXPECT_EQ(get("/projects/demo/file", query).status, 404) << query;
  }
  // A negative limit and a missing path are both validation errors, 422.
  EXPECT_EQ(get("/projects/demo/file", "path=accents.txt&max_bytes=-1").status, 422);
  EXPECT_EQ(get("/projects/demo/file").status, 422);
}

TEST_F(FileRoutesTest, AWriteReplacesTheFileInOneStepAndKeepsItsMode) {
  auto response = send("PUT", "/projects/demo/file", Json{{"path", "a/b/c.txt"}, {"content", "é"}});
  ASSERT_EQ(response.status, 200) << response.body;
  // bytes counts UTF-8 bytes, so é gives 2, and the missing directories a and b are created on the
  // way.
  EXPECT_EQ(Json::parse(response.body), (Json{{"path", "a/b/c.txt"}, {"bytes", 2}}));
  EXPECT_EQ(core::read_file(project_.path() / "a/b/c.txt"), "é");

  const fs::path script = project_.path() / "run.sh";
  testing::write_text(script, "old contents");
  ::chmod(script.c_str(), 0750);
  // A reader that holds the old file keeps reading all of the old contents: the new file was renamed
  // into place, not written over the old one.
  std::ifstream reader(script);
  response = send("PUT", "/projects/demo/file", Json{{"path", "run.sh"}, {"content", "#!/bin/sh\necho new\n"}});
  ASSERT_EQ(response.status, 200) << response.body;
  std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "old contents");
  EXPECT_EQ(core::read_file(script), "#!/bin/sh\necho new\n");
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // The old mode 0750 carries over to the replacement, so a script stays executable after it is
  // written.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // No temporary file is left beside the target after the rename.
  for (const auto& entry : fs::directory_iterator(project_.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();

  // A link inside the project is written through to its target, which stays a link's target.
  fs::create_symlink("run.sh", project_.path() / "alias.sh");
  ASSERT_EQ(send("PUT", "/projects/demo/file", Json{{"path", "alias.sh"}, {"content", "via link"}}).status, 200);
  EXPECT_TRUE(fs::is_symlink(project_.path() / "alias.sh"));
  EXPECT_EQ(core::read_file(script), "via link");

  fs::create_directories(project_.path() / "dir");
  // A directory or a FIFO at the target makes the write fail with 500 rather than block; a body
  // without content is a validation error, 422.
  EXPECT_EQ(send("PUT", "/projects/demo/file", Json{{"path", "dir"}, {"content", "x"}}).status, 500);
  ASSERT_EQ(::mkfifo((project_.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(send("PUT", "/projects/demo/file", Json{{"path", "fifo"}, {"content", "x"}}).status, 500);
  EXPECT_EQ(send("PUT", "/projects/demo/file", Json{{"path", "x.txt"}}).status, 422);
}

TEST_F(FileRoutesTest, AnEditorIsStartedWithoutAShellInItsOwnSessionAndOutlivesTheRequest) {
  install_recording_program("code");
  install_recording_program("xdg-open");
  // If this name reached a shell, the semicolon and $(id) would run touch and create a file named
  // pwned.
  const std::string name = "notes; touch pwned $(id).md";
  testing::write_text(project_.path() / name, "x");

  auto response = send("POST", "/projects/demo/open-external", Json{{"path", name}, {"editor", "vscode"}});
  ASSERT_EQ(response.status, 200) << response.body;
  // The editor vscode is started as the program code.
  EXPECT_EQ(Json::parse(response.body), (Json{{"ok", true}, {"command", "code"}}));
  // finished is written only after the script's sleep, so its presence shows the editor was not
  // stopped when the request ended.
  ASSERT_TRUE(wait_for(records_ / "code.finished")) << "the editor did not run to its end";
  // The whole name arrives as one argument, an absolute path under the canonical root.
  EXPECT_EQ(core::read_file(records_ / "code.argv"), (root_ / name).string() + "\n");
  EXPECT_FALSE(fs::exists(project_.path() / "pwned"));
  // Standard input of the started program is /dev/null, not the server's.
  EXPECT_EQ(core::read_file(records_ / "code.stdin"), "/dev/null\n");
  std::istringstream ids(core::read_file(records_ / "code.ids"));
  pid_t sid = 0, ppid = 0;
  ids >> sid >> ppid;
  EXPECT_NE(sid, ::getsid(0));   // its own session
  EXPECT_NE(ppid, ::getpid());   // not our child: nothing of it is left for us to reap

  // No child of this process is left as a zombie.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The command name in parentheses may hold spaces, so fields are read after the last closing
    // parenthesis; the first two are the state and the parent pid.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    // State Z with this process as parent would be a child nobody reaped.
    EXPECT_FALSE(parent == ::getpid() && state == 'Z') << line;
  }
}

TEST_F(FileRoutesTest, AnUnknownOrMissingEditorFallsBackToTheSystemOpener) {
  install_recording_program("xdg-open");
  // code is not installed in bin for this test, notepad is not an editor the route knows, and null
  // means none was given; all three fall back to xdg-open.
  for (const Json& editor : {Json("vscode"), Json("notepad"), Json(nullptr)}) {
    SCOPED_TRACE(editor.dump());
    // The marker is removed so each round waits for a fresh run rather than the previous one.
    fs::remove(records_ / "xdg-open.finished");
    auto response = send("POST", "/projects/demo/open-external", Json{{"path", "not-yet.md"}, {"editor", editor}});
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(Json::parse(response.body)["command"], "xdg-open");
    ASSERT_TRUE(wait_for(records_ / "xdg-open.finished"));
    // not-yet.md does not exist, and the opener is still started with its absolute path.
    EXPECT_EQ(core::read_file(records_ / "xdg-open.argv"), (root_ / "not-yet.md").string() + "\n");
  }
  fs::remove(bin_ / "xdg-open");
  // The refusal below needs no opener on PATH at all, so a machine with one of its own skips it.
  if (core::which("xdg-open")) GTEST_SKIP() << "this machine has a system opener of its own";
  auto response = send("POST", "/projects/demo/open-external", Json{{"path", "a.md"}, {"editor", "vscode"}});
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(Json::parse(response.body)["detail"], "editor not found on PATH: xdg-open");
}

TEST_F(FileRoutesTest, RawArtifactsAreServedSandboxedAndOnlyFromTheArtifactDirectory) {
  const fs::path out = project_.path() / "_bmad-output";
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  testing::write_text(out / "img" / "diagram.png", png);
  testing::write_text(out / "report.html", "<script>alert(1)</script>");
  testing::write_text(out / "draw.svg", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>");
  testing::write_text(project_.path() / "README.md", "not an artifact");
  testing::write_text(outside_ / "x.png", png);
  // A link inside the output directory that leads to a file outside it.
  fs::create_symlink(outside_ / "x.png", out / "escape.png");
  ASSERT_EQ(::mkfifo((out / "pipe.md").c_str(), 0600), 0);

  auto response = get("/projects/demo/artifact-raw", "path=_bmad-output/img/diagram.png");
  ASSERT_EQ(response.status, 200) << response.body;
  // A PNG comes back with an image content type and its bytes unchanged.
  EXPECT_EQ(response.header("content-type"), "image/png");
  EXPECT_EQ(response.body, png);
  for (const char* path : {"_bmad-output/report.html", "_bmad-output/draw.svg"}) {
    response = get("/projects/demo/artifact-raw", std::string("path=") + path);
    ASSERT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.header("x-content-type-options"), "nosniff") << path;
    // HTML and SVG can carry script, so both are served with nosniff and a policy that starts with
    // sandbox and allows no source by default.
    EXPECT_EQ(response.header("content-security-policy").rfind("sandbox", 0), 0u) << path;
    EXPECT_NE(response.header("content-security-policy").find("default-src 'none'"), std::string::npos) << path;
  }

  struct Case {
    std::string path;
    long status;
    std::string detail;
  };
  // Anything that does not stay under _bmad-output, after .. or through a link, is 400; what is
  // inside but missing, a FIFO or a directory is 404.
  const Case cases[] = {{"README.md", 400, "path outside artifact directory"},
                        {"_bmad-output/../README.md", 400, "path outside artifact directory"},
                        {"_bmad-output/escape.png", 400, "path outside artifact directory"},
                        {(outside_ / "x.png").string(), 400, "path outside artifact directory"},
                        {"_bmad-output/none.png", 404, "artifact not found"},
                        {"_bmad-output/pipe.md", 404, "artifact not found"},
                        {"_bmad-output/img", 404, "artifact not found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The timeout keeps the FIFO case from hanging the test.
    response = testing::send_request("GET", server_->url("/projects/demo/artifact-raw?path=" + q(c.path)), {}, {}, 5s);
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_EQ(Json::parse(response.body)["detail"], c.detail);
  }
}

TEST_F(FileRoutesTest, TextArtifactsAreListedAndReadWithinBounds) {
  const fs::path out = project_.path() / "_bmad-output";
  testing::write_text(out / "prd.md", "# PRD");
  testing::write_text(out / "img" / "diagram.png", "png");
  ASSERT_EQ(::mkfifo((out / "pipe.md").c_str(), 0600), 0);
  testing::write_text(out / "huge.md", "# big");
  fs::resize_file(out / "huge.md", 4ULL << 30);

  Json list = Json::parse(get("/projects/demo/artifacts").body);
  std::vector<std::string> paths;
  for (const Json& entry : list) paths.push_back(entry["path"]);
  // Only the .md regular files are listed: the png and the FIFO are left out, while huge.md is
  // listed despite its size.
  EXPECT_EQ(paths, (std::vector<std::string>{"_bmad-output/huge.md", "_bmad-output/prd.md"}));

  auto response = get("/projects/demo/artifact", "path=_bmad-output/prd.md");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(Json::parse(response.body), (Json{{"path", "_bmad-output/prd.md"}, {"content", "# PRD"}, {"size", 5}}));
  struct Case {
    std::string path;
    std::string detail;
  };
  // Every refusal of this route is 404, even the path leading out, unlike artifact-raw, which
  // answers that case with 400.
  const Case cases[] = {{"_bmad-output/img/diagram.png", "unsupported file type"},
                        {"_bmad-output/pipe.md", "artifact not found"},
                        {"_bmad-output/huge.md", "artifact too large"},
                        {"../x.md", "path outside artifact directory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    response = testing::send_request("GET", server_->url("/projects/demo/artifact?path=" + q(c.path)), {}, {}, 5s);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(Json::parse(response.body)["detail"], c.detail);
  }
}

TEST_F(FileRoutesTest, SecretNamesAndValuesAreCheckedBeforeTheStoreIsTouched) {
  struct Case {
    Json body;
    std::string field;
  };
  // Names with =, a newline, a leading digit or no characters are refused, as are values with a
  // line break or a NUL byte and a missing value.
  const Case cases[] = {{Json{{"name", "A=B"}, {"value", "v"}}, "name"},
                        {Json{{"name", "BAD\nNAME"}, {"value", "v"}}, "name"},
                        {Json{{"name", "9LIVES"}, {"value", "v"}}, "name"},
                        {Json{{"name", ""}, {"value", "v"}}, "name"},
                        {Json{{"name", "TOKEN"}, {"value", "line1\nline2"}}, "value"},
                        {Json{{"name", "TOKEN"}, {"value", "carriage\rreturn"}}, "value"},
                        {Json{{"name", "TOKEN"}, {"value", std::string("nul\0byte", 8)}}, "value"},
                        {Json{{"name", "TOKEN"}}, "value"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto response = send("POST", "/secrets", c.body);
    EXPECT_EQ(response.status, 422) << response.body;
    Json detail = Json::parse(response.body)["detail"];
    // detail is a list whose first item's loc names the body field that failed.
    EXPECT_EQ(detail[0]["loc"], (Json::array({"body", c.field})));
    EXPECT_EQ(response.body.find("line2"), std::string::npos);  // the value is not echoed
  }
  // %3D decodes to =, so the name check also applies to deletion.
  auto response = testing::send_request("DELETE", server_->url("/secrets/A%3DB"));
  EXPECT_EQ(response.status, 422);
  // Nothing reached the tool and the .corvantis directory under HOME was never created.
  EXPECT_TRUE(tool_.calls().empty());
  EXPECT_FALSE(fs::exists(home_ / ".corvantis"));
}

TEST_F(FileRoutesTest, ASecretIsStoredThroughTheToolAndDeletedEverywhere) {
  tool_.reply_default({"", "", 0});
  env_.unset("MY_TOKEN");
  auto response = send("POST", "/secrets", Json{{"name", "MY_TOKEN"}, {"value", "s3cr3t 'quoted'"}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(Json::parse(response.body), (Json{{"ok", true}, {"name", "MY_TOKEN"}}));
  auto calls = tool_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"secrets", "set", "MY_TOKEN"}));
  // The value goes to the tool on standard input with a trailing newline, never on the command
  // line.
  EXPECT_EQ(calls[0].stdin_text, "s3cr3t 'quoted'\n");
  // The stored value is also set in this process's environment.
  EXPECT_EQ(core::Env::get("MY_TOKEN"), "s3cr3t 'quoted'");
  EXPECT_FALSE(fs::exists(home_ / ".corvantis" / "env"));  // the keyring is the only store

  // The env file is seeded so deletion can be seen clearing MY_TOKEN there while OTHER keeps its
  // line.
  core::upsert_env_file(home_ / ".corvantis" / "env", {{"OTHER", std::string("kept")}, {"MY_TOKEN", std::string("old")}});
  response = testing::send_request("DELETE", server_->url("/secrets/MY_TOKEN"));
  ASSERT_EQ(response.status, 200) << response.body;
  // Deletion leaves MY_TOKEN with an empty value instead of removing its line.
  EXPECT_EQ(core::read_file(home_ / ".corvantis" / "env"), "OTHER=kept\nMY_TOKEN=\n");
  EXPECT_FALSE(core::Env::get("MY_TOKEN").has_value());

  // A failing tool gives 500, with the second field of its reply as the detail.
  tool_.reply_default({"", "keyring locked", 1});
  response = send("POST", "/secrets", Json{{"name", "MY_TOKEN"}, {"value", "v"}});
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(Json::parse(response.body)["detail"], "keyring locked");
}

TEST_F(FileRoutesTest, ConcurrentSecretDeletionsLoseNoLineOfTheEnvironmentFile) {
  tool_.reply_default({"", "", 0});
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Each of 8 threads deletes 4 different names while this thread adds 30 settings to the same
  // file.
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 4; ++round)
        testing::send_request("DELETE", server_->url("/secrets/NAME_" + std::to_string(i) + "_" + std::to_string(round)));
    });
  // The settings save writes the same file at the same time.
  for (int i = 0; i < 30; ++i)
    core::upsert_env_file(home_ / ".corvantis" / "env", {{"SETTING_" + std::to_string(i), std::string("on")}});
  for (auto& t : threads) t.join();
  const auto entries = core::read_env_file(home_ / ".corvantis" / "env");
  // Each deletion leaves a NAME_i_r= line, so 8 times 4 plus 30 gives 62 entries when no write is
  // lost.
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kThreads * 4 + 30));
}

TEST_F(FileRoutesTest, CatalogsAndMcpSwitchesGoThroughTheAdapter) {
  tool_.reply_default({R"([{"name": "node", "language": "ts", "default_mcps": null}, 3])", "", 0});
  Json presets = Json::parse(get("/presets").body);
  ASSERT_EQ(presets.size(), 1u);
  EXPECT_EQ(presets[0]["name"], "node");
  // The 3 in the reply is dropped and a null default_mcps becomes an empty array.
  EXPECT_EQ(presets[0]["default_mcps"], Json::array());

  tool_.reply_default({"", "", 0});
  auto response = testing::send_request("POST", server_->url("/projects/demo/mcps/github"));
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(Json::parse(response.body), (Json{{"ok", true}}));
  tool_.reply_default({"", "no such server", 4});
  response = testing::send_request("DELETE", server_->url("/projects/demo/mcps/github"));
  // Exit code 4 gives 500 with the tool's message as detail.
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(Json::parse(response.body)["detail"], "no such server");
  auto calls = tool_.calls();
  // calls[0] is the presets request, so the add and remove are the second and third calls.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"mcp", "add", "demo", "github"}));
  EXPECT_EQ(calls[2].argv, (std::vector<std::string>{"mcp", "remove", "demo", "github"}));
}

}  // namespace
}  // namespace corvantis::orchestrator
