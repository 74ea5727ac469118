// Shared set-up of the shell-tool tests: a temporary project and home, a tool context that records
// the tool_log events, and checks on the processes and descriptors the tools leave behind.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/scoped_env.h"
#include "corvantis/agent/tools/shell_tools.h"
#include "corvantis/core/files.h"
#include "fakes/test_support.h"

namespace corvantis::agent::shell_testing {

namespace fs = std::filesystem;
using core::Json;
using namespace std::chrono_literals;

// Polls `condition` until it holds or `limit` passes (the limit only keeps a broken test from hanging).
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// State and parent of every process, from /proc/<pid>/stat: {pid, state, parent, group}.
struct ProcStat {
  pid_t pid;
  char state;
  pid_t parent;
  pid_t group;
};

inline std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in("/proc/" + name + "/stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    ProcStat stat{static_cast<pid_t>(std::stol(name)), 0, 0, 0};
    long parent = 0, group = 0;
    if (fields >> stat.state >> parent >> group) {
      stat.parent = static_cast<pid_t>(parent);
      stat.group = static_cast<pid_t>(group);
      found.push_back(stat);
    }
  }
  ::closedir(proc);
  return found;
}

// True while some process of group `group` runs (zombies do not count).
inline bool group_alive(pid_t group) {
  for (const ProcStat& p : all_processes())
    if (p.group == group && p.state != 'Z') return true;
  return false;
}

inline std::vector<pid_t> zombie_children() {
  std::vector<pid_t> zombies;
  for (const ProcStat& p : all_processes())
    if (p.parent == ::getpid() && p.state == 'Z') zombies.push_back(p.pid);
  return zombies;
}

inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

inline std::vector<std::string> file_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline unsigned mode_of(const fs::path& path) {
  return static_cast<unsigned>(fs::status(path).permissions()) & 0777;
}

inline std::string numbers(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (i == from ? "" : "\n") + std::to_string(i);
  return out;
}

// A project and a home directory of their own, the shell tools for the project, and a context for
// thread "thread-1" whose tool_log events are recorded.
class ShellToolsTest : public ::testing::Test {
 protected:
  ShellToolsTest() {
    env_.set("HOME", home_.path().string());
    env_.set("SHELL", "/bin/bash");
    ctx_.thread_id = "thread-1";
    ctx_.tool_call_id = "call-1";
    ctx_.tool_name = "run_shell";
    ctx_.emit = [this](const Json& record) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(record);
    };
  }
  ~ShellToolsTest() override { shell_jobs().terminate_all(); }

  ShellToolsOptions options() const {
    ShellToolsOptions o;
    o.project_root = root_.path().string();
    return o;
  }
  void build(const ShellToolsOptions& o) { tools_ = make_shell_tools(o); }
  Json call(const std::string& name, const Json& args) {
    if (tools_.empty()) build(options());
    for (const auto& tool : tools_)
      if (tool->definition().name == name) return tool->invoke(args, ctx_);
    ADD_FAILURE() << "no tool " << name;
    return Json();
  }
  Json run(const std::string& command, Json extra = Json::object()) {
    extra["command"] = command;
    return call("run_shell", extra);
  }
  // The texts of the tool_log events so far.
  std::vector<std::string> logged() {
    std::lock_guard lock(events_mutex_);
    std::vector<std::string> texts;
    for (const Json& e : events_) texts.push_back(e.at("text").get<std::string>());
    return texts;
  }
  std::vector<Json> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  fs::path log_dir() const { return fs::canonical(root_.path()) / ".corvantis/logs"; }

  testing::TempDir root_;
  testing::TempDir home_;
  testing::TempDir outside_;
  testing::ScopedEnv env_;
  ToolContext ctx_;
  ToolSet tools_;
  std::mutex events_mutex_;
  std::vector<Json> events_;
};

}  // namespace corvantis::agent::shell_testing
