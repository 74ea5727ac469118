// GitHub addresses served by real git from local bare repositories, never the network: a HOME whose
// .gitconfig rewrites https://github.com/acme/private.git (one branch), .../acme/empty.git (no
// branch) and .../acme/missing.git (nothing there) to file:// addresses, and a recording `git` first
// on PATH that logs each call's argument vector and environment names before it runs the real git.
// `hang()` makes the wrapper sleep first; `refuse()` makes it answer as GitHub does for a private
// repository without access.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvantis/core/process.h"
#include "corvantis/core/text.h"
#include "fakes/test_support.h"

namespace corvantis::testing {

class GitRemote {
 public:
  static constexpr const char* kPrivate = "https://github.com/acme/private.git";
  static constexpr const char* kEmpty = "https://github.com/acme/empty.git";
  static constexpr const char* kMissing = "https://github.com/acme/missing.git";  // no repository there

  struct Call {
    std::vector<std::string> argv;      // without the program name
    std::vector<std::string> env_names;
    int pid = 0;                        // the wrapper's own process, which becomes git's
  };

  GitRemote() {
    namespace fs = std::filesystem;
    fs::create_directories(home());
    fs::create_directories(bin());
    git({"init", "--quiet", "--bare", "-b", "main", (root_ / "private.git").string()});
    git({"init", "--quiet", "--bare", "-b", "main", (root_ / "empty.git").string()});
    const fs::path work = root_ / "work";
    git({"init", "--quiet", "-b", "main", work.string()});
    write_text(work / "README.md", "# private\n");
    git({"-C", work.string(), "add", "README.md"});
    git({"-C", work.string(), "commit", "--quiet", "-m", "first"});
    git({"-C", work.string(), "push", "--quiet", (root_ / "private.git").string(), "main"});
    write_text(home() / ".gitconfig",
               "[url \"file://" + (root_ / "private.git").string() + "\"]\n\tinsteadOf = " + kPrivate + "\n" +
                   "[url \"file://" + (root_ / "empty.git").string() + "\"]\n\tinsteadOf = " + kEmpty + "\n" +
                   "[url \"file://" + (root_ / "missing.git").string() + "\"]\n\tinsteadOf = " + kMissing + "\n" +
                   "[user]\n\tname = Test\n\temail = test@example.com\n");
    write_text(bin() / "git",
               "#!/bin/bash\n"
               "{ echo call; echo \"pid=$$\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; compgen -e | sed 's/^/env=/'; } >> '" +
                   log().string() + "'\n"
               "if [ -e '" + (root_ / "hang").string() + "' ]; then sleep 30; fi\n"
               "if [ -e '" + (root_ / "refuse").string() + "' ]; then\n"
               "  printf 'remote: Repository not found.\\nfatal: Authentication failed for %s\\n' \"${@: -1}\" >&2; exit 128\n"
               "fi\n"
               "exec /usr/bin/git \"$@\"\n");
    fs::permissions(bin() / "git", fs::perms::owner_all);
  }

  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path bin() const { return root_ / "bin"; }
  // PATH with the recording git first.
  std::string path_env() const { return bin().string() + ":/usr/bin:/bin"; }
  void hang() const { write_text(root_ / "hang", ""); }
  // The wrapper answers as GitHub does for a private repository it will not show: not found.
  void refuse() const { write_text(root_ / "refuse", ""); }

  std::vector<Call> calls() const {
    std::ifstream in(log());
    std::vector<Call> out;
    for (std::string line; std::getline(in, line);) {
      if (line == "call") out.emplace_back();
      else if (!out.empty() && line.rfind("pid=", 0) == 0) out.back().pid = std::stoi(line.substr(4));
      else if (!out.empty() && line.rfind("arg=", 0) == 0) out.back().argv.push_back(line.substr(4));
      else if (!out.empty() && line.rfind("env=", 0) == 0) out.back().env_names.push_back(line.substr(4));
    }
    return out;
  }
  // Everything the wrapper recorded, as one text.
  std::string log_text() const {
    std::ifstream in(log());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path log() const { return root_ / "git-calls.log"; }

  void git(std::vector<std::string> args) const {
    core::ProcessOptions options;
    options.argv = {"/usr/bin/git", "-c", "user.name=Test", "-c", "user.email=test@example.com"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = std::vector<std::string>{"HOME=" + home().string(), "PATH=/usr/bin:/bin"};
    options.timeout = std::chrono::seconds(60);
    auto result = core::run_process(options);
    if (result.exit_code != 0) throw std::runtime_error("git " + core::join(args, " ") + ": " + result.err);
  }

  TempDir dir_;
  std::filesystem::path root_ = dir_.path();
};

}  // namespace corvantis::testing
