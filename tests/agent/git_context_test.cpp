// The git state of a directory, read with real git in temporary repositories: counts from the status
// listing, upstream distance, branches, and git kept from locking, prompting or running programs the
// repository's configuration names.
#include "corvantis/agent/git_context.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "corvantis/core/process.h"
#include "fakes/test_support.h"

namespace corvantis::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A repository in a temporary directory with one commit on "main".
class GitRepoTest : public ::testing::Test {
 protected:
  GitRepoTest() {
    git({"init", "-q", "-b", "main"});
    write("README.md", "hello\n");
    git({"add", "README.md"});
    git({"commit", "-q", "-m", "first"});
  }

  // Runs git as the user would, with an identity and no global configuration; fails the test on error.
  core::ProcessResult git(std::vector<std::string> args, bool must_succeed = true) {
    core::ProcessOptions options;
    options.argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.com", "-c", "commit.gpgsign=false"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = repo_.path();
    options.timeout = 30s;
    core::ProcessResult result = core::run_process(options);
    if (must_succeed) {
      EXPECT_EQ(result.exit_code, 0) << args[0] << ": " << result.err;
    }
    return result;
  }
  void write(const std::string& name, const std::string& text) { corvantis::testing::write_text(repo_.path() / name, text); }
  const fs::path& dir() const { return repo_.path(); }

  corvantis::testing::TempDir repo_;
};

TEST(GitPorcelain, CountsEachColumnOnItsOwn) {
  struct Case {
    const char* status;
    long long staged, modified, untracked;
  };
  const Case cases[] = {
      {"", 0, 0, 0},
      {" M a.txt\n", 0, 1, 0},  // the leading blank of the first line is the index column
      {"M  a.txt\n", 1, 0, 0},
      {"MM a.txt\n", 1, 1, 0},
      {"?? new file.txt\n", 0, 0, 1},
      {"A  \"name with\\nnewline\"\n?? \"x y\"\n", 1, 0, 1},
      {"R  old name -> new name\n D gone\nD  removed\nUU both\n", 3, 2, 0},
      {" M a\r\nA  b", 1, 1, 0},  // no final line end, and a carriage return before one
      {"\n\n", 0, 0, 0},
  };
  for (const Case& c : cases) {
    PorcelainCounts counts = count_porcelain(c.status);
    EXPECT_EQ(counts.staged, c.staged) << c.status;
    EXPECT_EQ(counts.modified, c.modified) << c.status;
    EXPECT_EQ(counts.untracked, c.untracked) << c.status;
  }
}

TEST_F(GitRepoTest, OneStagedOneModifiedOneUntracked) {
  // Names with blanks sort differently from the plain ones, so git lists them in another order.
  write("a staged file.txt", "s\n");
  git({"add", "a staged file.txt"});
  write("README.md", "changed\n");
  write("zz new file.txt", "n\n");
  GitContext context = read_git_context(dir());
  EXPECT_EQ(context.branch, "main");
  EXPECT_EQ(context.counts.staged, 1);
  EXPECT_EQ(context.counts.modified, 1);
  EXPECT_EQ(context.counts.untracked, 1);
  EXPECT_EQ(context.ahead, 0);  // no upstream
  EXPECT_EQ(context.behind, 0);
}

TEST_F(GitRepoTest, OnlyAModifiedFileKeepsItsLeadingColumn) {
  write("README.md", "changed\n");
  GitContext context = read_git_context(dir());
  EXPECT_EQ(context.counts.staged, 0);
  EXPECT_EQ(context.counts.modified, 1);
}

TEST_F(GitRepoTest, DistanceToTheUpstream) {
  git({"branch", "feature"});
  git({"branch", "--set-upstream-to=main", "feature"});
  write("main.txt", "m\n");
  git({"add", "main.txt"});
  git({"commit", "-q", "-m", "on main"});
  git({"checkout", "-q", "feature"});
  for (const char* name : {"f1.txt", "f2.txt"}) {
    write(name, "f\n");
    git({"add", name});
    git({"commit", "-q", "-m", name});
  }
  GitContext context = read_git_context(dir());
  EXPECT_EQ(context.branch, "feature");
  EXPECT_EQ(context.ahead, 2);
  EXPECT_EQ(context.behind, 1);

  GitBranches branches = read_git_branches(dir());
  EXPECT_EQ(branches.branches, (std::vector<std::string>{"feature", "main"}));
  EXPECT_EQ(branches.current, "feature");
}

TEST_F(GitRepoTest, DetachedHeadIsTheEmptyState) {
  write("README.md", "changed\n");
  git({"checkout", "-q", "--detach"});
  GitContext context = read_git_context(dir());
  EXPECT_EQ(context.branch, std::nullopt);
  EXPECT_EQ(context.counts.modified, 0);
  EXPECT_EQ(read_git_branches(dir()).current, std::nullopt);
}

TEST(GitOutsideARepository, EmptyStateAndNoBranches) {
  corvantis::testing::TempDir plain;
  GitContext context = read_git_context(plain.path());
  EXPECT_EQ(context.branch, std::nullopt);
  EXPECT_EQ(context.counts.staged + context.counts.modified + context.counts.untracked, 0);
  EXPECT_EQ(context.ahead + context.behind, 0);
  GitBranches branches = read_git_branches(plain.path());
  EXPECT_TRUE(branches.branches.empty());
  EXPECT_EQ(branches.current, std::nullopt);

  EXPECT_EQ(read_git_context(plain.path() / "missing").branch, std::nullopt);
}

TEST_F(GitRepoTest, NeverStartsTheConfiguredFileSystemMonitor) {
  const fs::path marker = dir() / ".git" / "fsmonitor-ran";
  const fs::path hook = dir() / ".git" / "watch.sh";
  corvantis::testing::write_text(hook, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
  fs::permissions(hook, fs::perms::owner_all);
  git({"config", "core.fsmonitor", hook.string()});
  write("README.md", "changed\n");

  GitContext context = read_git_context(dir());
  read_git_branches(dir());
  EXPECT_EQ(context.counts.modified, 1);
  EXPECT_FALSE(fs::exists(marker)) << "git started the repository's fsmonitor hook";

  // The repository is set up so that a plain status does start it.
  git({"status", "--porcelain"});
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(GitRepoTest, ReadingNeverBlocksACommitInProgress) {
  // Another process commits in a loop; every one of its commands must find the index unlocked.
  core::ProcessOptions committer;
  committer.argv = {"bash", "-c",
                    "for i in $(seq 1 150); do echo $i > counter.txt; echo $i > other.txt;"
                    " git add counter.txt other.txt || exit 1;"
                    " git -c user.name=T -c user.email=t@example.com -c commit.gpgsign=false commit -q -m $i || exit 2;"
                    " done"};
  committer.cwd = dir();
  committer.timeout = 120s;
  std::atomic<bool> finished{false};
  core::ProcessResult committed;
  std::thread loop([&] {
    committed = core::run_process(committer);
    finished = true;
  });
  auto poll = [&] {
    while (!finished) read_git_context(dir());
  };
  std::thread second(poll);
  poll();
  second.join();
  loop.join();
  EXPECT_EQ(committed.exit_code, 0) << committed.err;
  EXPECT_FALSE(fs::exists(dir() / ".git" / "index.lock"));
  EXPECT_EQ(git({"rev-list", "--count", "HEAD"}).out, "151\n");
}

// True while `pid` exists and has not ended (an ended child nobody reaped yet counts as ended).
bool git_process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t end = text.rfind(") ");
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] != 'Z';
}

TEST(GitRun, TimeLimitEndsTheWholeProcessGroup) {
  corvantis::testing::TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  // An alias runs through a shell; the shell's own child would outlive a kill of git alone.
  std::optional<std::string> out =
      run_git(dir.path(), {"-c", "alias.slow=!echo $$ > '" + pid_file.string() + "'; sleep 30", "slow"}, 300ms);
  EXPECT_EQ(out, std::nullopt);
  std::ifstream in(pid_file);
  pid_t shell = 0;
  ASSERT_TRUE(in >> shell);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !git_process_running(shell);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the alias shell " << shell << " survived the time limit";
}

TEST(GitRun, NeverPromptsAndReadsNoInput) {
  corvantis::testing::TempDir dir;
  // A command that would wait for input or a password gets end of input at once and fails.
  EXPECT_EQ(run_git(dir.path(), {"-c", "alias.ask=!read line && echo got:$line", "ask"}), std::nullopt);
  auto env = run_git(dir.path(), {"-c", "alias.env=!env", "env"});
  ASSERT_TRUE(env);
  for (const char* pinned : {"GIT_OPTIONAL_LOCKS=0\n", "GIT_TERMINAL_PROMPT=0\n", "GIT_ASKPASS=/bin/false\n",
                             "SSH_ASKPASS=/bin/false\n"}) {
    EXPECT_NE(env->find(pinned), std::string::npos) << pinned;
  }
}

}  // namespace
}  // namespace corvantis::agent
