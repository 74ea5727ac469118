/*
 * Runs a real TLS endpoint by driving the openssl command-line tool as child processes. spawn()
 * starts a program with its standard streams sent to /dev/null, and run() waits for it and returns
 * its exit code. The constructor first makes a throw-away key and self-signed certificate in a
 * temporary directory. It then tries up to five free ports until openssl s_server stays alive and
 * accepts a TCP connection. stop(), which the destructor also calls, sends SIGTERM and reaps the
 * child.
 */
#include "fakes/net_tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "corvantis/core/env.h"

namespace corvantis::testing {
namespace {

// Starts `args` with output discarded; -1 on failure.
pid_t spawn(const std::vector<std::string>& args) {
  // posix_spawnp takes char* arrays, so the argument strings are pointed to directly; they must
  // stay alive until the spawn call returns.
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The child gets the environment from core::Env::snapshot_entries(), kept in env until
  // posix_spawnp has copied it.
  std::vector<std::string> env = core::Env::snapshot_entries();
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // The "p" variant searches PATH, so argv[0] can be the bare name "openssl".
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int run(const std::vector<std::string>& args) {
  pid_t pid = spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A failed spawn and a child killed by a signal both report -1, which is different from any
  // normal exit code.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Probes readiness with a plain TCP connect only; no TLS handshake is attempted.
bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool NetTlsServer::available() { return run({"openssl", "version"}) == 0; }

NetTlsServer::NetTlsServer() {
  if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", (dir_ / "key.pem").string(), "-out", certificate().string(), "-days", "2", "-subj",
           "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"}) != 0)
    throw std::runtime_error("openssl could not make a test certificate");
  // free_port() closes its socket before returning, so another process can take the port in the
  // meantime; each retry asks for a fresh one.
  for (int attempt = 0; attempt < 5; ++attempt)
    if (start(free_port())) return;
  throw std::runtime_error("openssl s_server did not start");
}

bool NetTlsServer::start(int port) {
  pid_ = spawn({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                certificate().string(), "-key", (dir_ / "key.pem").string(), "-www", "-quiet"});
  if (pid_ < 0) return false;
  // Polls every 20 ms for up to 20 s, checking first whether the child has exited and then whether
  // the port accepts connections.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {  // exited: most likely the port was taken
      pid_ = -1;
      return false;
    }
    if (accepts_connections(port)) {
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On timeout the still-running child is stopped, so no stray s_server is left behind.
  stop();
  return false;
}

void NetTlsServer::stop() {
  // pid_ is reset to -1 after reaping, so a second call does nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

NetTlsServer::~NetTlsServer() { stop(); }

std::string NetTlsServer::url(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + "/";
}

}  // namespace corvantis::testing
