#include "session_sweep.h"

#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace corvantis::terminal {
namespace {

// The session id from /proc/<pid>/stat: "pid (comm) state ppid pgrp session ...". The command name
// may hold blanks and parentheses, so fields are counted from the last ")".
pid_t session_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return -1;
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = -1;
  fields >> state >> ppid >> pgrp >> session;
  return fields ? static_cast<pid_t>(session) : -1;
}

}  // namespace

std::vector<pid_t> session_members(pid_t session) {
  std::vector<pid_t> members;
  DIR* proc = ::opendir("/proc");
  if (!proc) return members;
  while (dirent* entry = ::readdir(proc)) {
    std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (session_of(name) == session) members.push_back(static_cast<pid_t>(std::atol(name.c_str())));
  }
  ::closedir(proc);
  return members;
}

void kill_session_members(pid_t session) {
  if (session <= 1) return;
  for (int pass = 0; pass < 3; ++pass) {
    auto members = session_members(session);
    if (members.empty()) return;
    for (pid_t pid : members) ::kill(pid, SIGKILL);
  }
}

}  // namespace corvantis::terminal
