// Starts a server program and measures the time until `GET /` first answers 200, then its resident
// memory after it has idled for a second. Prints one JSON line.
//
//   startup_probe <port> <program> [args...]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

// One attempt per call: false while the port refuses connections, so the caller polls it until the
// server is up.
bool get_root_ok(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, request, sizeof request - 1) == static_cast<ssize_t>(sizeof request - 1)) {
      char buf[64] = {};
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      // "HTTP/1.1 " is nine bytes, so the status code sits at offsets 9 to 11, and n > 12 makes
      // sure those bytes were read.
      ok = n > 12 && std::strncmp(buf + 9, "200", 3) == 0;
    }
  }
  ::close(fd);
  return ok;
}

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <port> <program> [args...]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const auto start = std::chrono::steady_clock::now();
  // The clock starts before fork, so the figure includes process creation and exec, not only the
  // server's own start-up.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[2], argv + 2);
    ::_exit(127);
  }
  double first_answer_ms = -1;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    if (get_root_ok(port)) {
      first_answer_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      break;
    }
    // Stops polling as soon as the child has exited, for example with 127 when execv fails,
    // instead of waiting the full 30 seconds.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // One idle second after the first answer, or after giving up, before reading memory.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long rss = rss_kib(pid);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::printf("{\"first_answer_ms\": %.2f, \"idle_rss_kib\": %ld}\n", first_answer_ms, rss);
  // first_answer_ms stays -1 when the server never answered, which gives exit status 1.
  return first_answer_ms < 0 ? 1 : 0;
}
