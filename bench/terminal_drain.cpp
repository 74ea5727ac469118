// The bare baseline of the terminal benchmark: runs a shell command in a pseudo-terminal and reads
// the master side until the end of output, with nothing else in the way. Prints bytes, seconds, MB/s
// and the reader's own CPU time per MB (the cost of reading the terminal alone) as one JSON line.
//
//   terminal_drain '<command>'
#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: terminal_drain '<command>'\n");
    return 2;
  }
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 120;
  int master = -1;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return 1;
  if (pid == 0) {
    ::execl("/bin/bash", "bash", "-c", argv[1], static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<char> buffer(64 * 1024);
  long long total = 0;
  for (;;) {
    ssize_t n = ::read(master, buffer.data(), buffer.size());
    if (n > 0) {
      total += n;
      continue;
    }
    break;  // EIO once the child side is closed
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage own{};
  ::getrusage(RUSAGE_SELF, &own);  // this process only, not the command it ran
  double cpu_ms = (own.ru_utime.tv_sec + own.ru_stime.tv_sec) * 1e3 + (own.ru_utime.tv_usec + own.ru_stime.tv_usec) / 1e3;
  ::waitpid(pid, nullptr, 0);
  std::printf("{\"bytes\": %lld, \"seconds\": %.3f, \"mb_per_s\": %.1f, \"cpu_ms_per_mb\": %.2f}\n", total, seconds,
              total / seconds / 1e6, cpu_ms / (total / 1e6));
  return 0;
}
