// Project files, artifacts and secrets through the real backend and the embedded stand-in tool: browse
// and edit a project made by the tool, read artifacts, open a file in a recording stand-in editor, and
// keep secrets in the tool's store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "corvantis/core/process.h"
#include "corvantis/http/request.h"
#include "fakes/agent_client.h"
#include "fakes/backend_process.h"

namespace corvantis::testing {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// The pid of each child of this test process whose name starts with `name`, with its state letter.
std::vector<std::pair<pid_t, char>> project_files_children(pid_t parent, const std::string& name) {
  // Each /proc/<pid>/stat reads "pid (comm) state ppid ...": for example, "1234 (sleep) S 900 ..."
  // gives state 'S' and parent 900.
  std::vector<std::pair<pid_t, char>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries that are not processes, or processes that ended meanwhile, have no readable stat and
    // are skipped.
    if (!std::getline(stat, line)) continue;
    // rfind looks for the last closing parenthesis because the name itself may contain one; the
    // fields begin two characters later, after ") ".
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    // This is a prefix match, so an empty name matches every child and a name the kernel cut to 15
    // characters still matches.
    if (ppid == parent && line.compare(open + 1, name.size(), name) == 0)
      found.emplace_back(static_cast<pid_t>(std::stol(line.substr(0, open))), state);
  }
  return found;
}

class ProjectFilesE2E : public ::testing::Test {
 protected:
  // The "code" script writes its arguments one per line, sleeps a second and then leaves a
  // "finished" mark, so the test can tell whether it outlived the request.
  void SetUp() override {
    testing::write_text(bin_ / "code", "#!/bin/bash\n"
                                       "export PATH=/usr/bin:/bin\n"
                                       "printf '%s\\n' \"$@\" > " + (records_ / "argv").string() + "\n"
                                       "sleep 1\n"
                                       "echo done > " + (records_ / "finished").string() + "\n");
    // Without the execute bit the backend could not run the script.
    fs::permissions(bin_ / "code", fs::perms::owner_all);
    ASSERT_TRUE(backend_.start()) << backend_.stderr_text();
    core::ProcessOptions options;
    // The tool makes the project under the backend's HOME once the backend is up.
    options.argv = {(fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "bmad").string(), "init",
                    root_.string(), "-n", "Files", "--no-git", "--json"};
    options.env = std::vector<std::string>{"HOME=" + backend_.home().string(), "PATH=/usr/bin:/bin"};
    auto result = core::run_process(options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    slug_ = Json::parse(result.out)["slug"];
  }

  std::string api(const std::string& path) { return "/api/orchestrator/projects/" + slug_ + path; }
  ClientResponse get(const std::string& path) { return http_get(backend_.url(path)); }
  ClientResponse send(const std::string& method, const std::string& path, const Json& body = nullptr) {
    ClientRequest request{method, backend_.url(path), {{"Content-Type", "application/json"}},
                          body.is_null() ? "" : body.dump()};
    return http_request(request);
  }

  TempDir projects_, bin_, records_, outside_;
  // It is built from projects_, which is declared before it and so already exists.
  fs::path root_ = projects_.path() / "files";
  // bin_ comes first on PATH so that "code" resolves to the recording script.
  BackendProcess backend_{EnvMap{{"PATH", bin_.path().string() + ":/usr/bin:/bin"}, {"BMAD_SECRETS_PROVIDER", "file"}}};
  std::string slug_;
};

TEST_F(ProjectFilesE2E, AProjectIsBrowsedEditedAndItsArtifactsRead) {
  auto response = send("PUT", api("/file"), Json{{"path", "docs/notes/today.md"}, {"content", "# Heute: Grüße\n"}});
  ASSERT_EQ(response.status, 200) << response.body;
  // The count is in UTF-8 bytes: "# Heute: Grüße\n" has 15 characters but 17 bytes, because ü and
  // ß take two bytes each.
  EXPECT_EQ(Json::parse(response.body)["bytes"], std::string("# Heute: Grüße\n").size());

  Json root = Json::parse(get(api("/tree")).body);
  EXPECT_EQ(root["path"], "");
  bool docs_listed = false;
  // The tree lists the top level, and docs must appear there as the directory the PUT above
  // created.
  for (const Json& entry : root["entries"]) docs_listed |= entry["name"] == "docs" && entry["kind"] == "dir";
  EXPECT_TRUE(docs_listed) << root.dump();

  Json file = Json::parse(get(api("/file?path=docs/notes/today.md")).body);
  EXPECT_EQ(file["content"], "# Heute: Grüße\n");
  EXPECT_EQ(file["binary"], false);

  // Links out of the project and FIFOs lead nowhere.
  testing::write_text(outside_ / "private.txt", "private");
  // A link inside the project that points outside must give 400 and none of the target's text.
  fs::create_symlink(outside_ / "private.txt", root_ / "leak.txt");
  response = get(api("/file?path=leak.txt"));
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body.find("private"), std::string::npos);
  fs::create_directories(root_ / "_bmad-output");
  // A FIFO with no writer: every read route must answer 404 instead of waiting on it.
  ASSERT_EQ(::mkfifo((root_ / "_bmad-output" / "stuck.md").c_str(), 0600), 0);
  EXPECT_EQ(get(api("/file?path=_bmad-output/stuck.md")).status, 404);
  EXPECT_EQ(get(api("/artifact?path=_bmad-output/stuck.md")).status, 404);
  EXPECT_EQ(get(api("/artifact-raw?path=_bmad-output/stuck.md")).status, 404);

  // Served raw, the page's script must not run with the backend's origin, so the response needs
  // nosniff and a CSP that starts with sandbox.
  testing::write_text(root_ / "_bmad-output" / "preview.html", "<script>fetch('/api/orchestrator/secrets')</script>");
  response = get(api("/artifact-raw?path=_bmad-output/preview.html"));
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(response.header("content-security-policy").rfind("sandbox", 0), 0u);

  Json artifacts = Json::parse(get(api("/artifacts")).body);
  ASSERT_TRUE(artifacts.is_array());
  // Every listed artifact lies under _bmad-output/.
  for (const Json& artifact : artifacts) EXPECT_EQ(artifact["path"].get<std::string>().rfind("_bmad-output/", 0), 0u);
}

TEST_F(ProjectFilesE2E, AFileOpensInTheEditorWhichOutlivesTheRequestAndLeavesNoZombie) {
  testing::write_text(root_ / "src" / "main.py", "print()\n");
  auto response = send("POST", api("/open-external"), Json{{"path", "src/main.py"}, {"editor", "code"}});
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(Json::parse(response.body)["command"], "code");
  // The loop allows up to 200 polls of 20 ms, 4 s in all, while the script needs about 1 s; the
  // mark appears only if the editor kept running after the response.
  for (int i = 0; i < 200 && !fs::exists(records_ / "finished"); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(records_ / "finished")) << "the editor was stopped or never started";
  // The editor gets exactly one argument, the absolute canonical path of the file.
  EXPECT_EQ(core::read_file(records_ / "argv"), (fs::canonical(root_) / "src" / "main.py").string() + "\n");

  // The backend must be the only child of this test process with this name prefix. None of the
  // backend's own children may be a zombie, so the finished editor was reaped.
  auto backends = project_files_children(::getpid(), "corvantis-back");
  ASSERT_EQ(backends.size(), 1u);
  for (const auto& [pid, state] : project_files_children(backends[0].first, ""))
    EXPECT_NE(state, 'Z') << "zombie child " << pid << " of the backend";
}

TEST_F(ProjectFilesE2E, SecretsMakeARoundTripThroughTheToolsStore) {
  // A value with a space and a quote, to be stored but never echoed back.
  auto response = send("POST", "/api/orchestrator/secrets", Json{{"name", "SERVICE_TOKEN"}, {"value", "tok en'1"}});
  ASSERT_EQ(response.status, 200) << response.body;
  Json names = Json::parse(get("/api/orchestrator/secrets").body);
  EXPECT_NE(std::find(names.begin(), names.end(), "SERVICE_TOKEN"), names.end()) << names.dump();
  // The listing holds names only, never values.
  EXPECT_EQ(get("/api/orchestrator/secrets").body.find("tok en"), std::string::npos);

  // A name containing "=" and a value containing a newline are both refused, and neither adds a
  // name.
  for (const Json& refused : {Json{{"name", "EVIL=1"}, {"value", "x"}}, Json{{"name", "A"}, {"value", "x\nexport B=2"}}}) {
    response = send("POST", "/api/orchestrator/secrets", refused);
    EXPECT_EQ(response.status, 422) << refused.dump();
  }
  names = Json::parse(get("/api/orchestrator/secrets").body);
  EXPECT_EQ(names, Json::array({"SERVICE_TOKEN"}));

  response = send("DELETE", "/api/orchestrator/secrets/SERVICE_TOKEN");
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(Json::parse(get("/api/orchestrator/secrets").body), Json::array());
  const std::string env_file = core::read_file(backend_.home() / ".corvantis" / "env");
  // Deleting leaves the name with an empty value in the store file, and the file keeps mode 0600.
  EXPECT_NE(env_file.find("SERVICE_TOKEN=\n"), std::string::npos) << env_file;
  struct stat st {};
  ASSERT_EQ(::stat((backend_.home() / ".corvantis" / "env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace corvantis::testing
