// The client side of the terminal benchmark, for any server that speaks the /ws/terminal messages
// "create", "input" and "output":
//
//   terminal_ws_client throughput <port> <path> <server-pid> '<command>'
//     creates a session, types the command followed by an end marker, counts the bytes of output
//     data until the marker arrives, and reports MB/s and the server's CPU time per MB;
//   terminal_ws_client echo <port> <path> <count>
//     runs `cat` in raw mode and measures the round trip of single keystrokes (median, p99).
//
// Prints one JSON line.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

struct Connection {
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws{io};
  boost::beast::flat_buffer buffer;
  std::string session_id;

  Connection(int port, const std::string& path) {
    net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    ws.next_layer().connect(endpoint);
    ws.next_layer().set_option(net::ip::tcp::no_delay(true));
    ws.read_message_max(64 << 20);
    ws.handshake("127.0.0.1:" + std::to_string(port), path);
  }
  void send(const json& message) { ws.write(net::buffer(message.dump())); }
  json read() {
    buffer.clear();
    ws.read(buffer);
    return json::parse(boost::beast::buffers_to_string(buffer.data()));
  }
  // Creates a session and waits for the shell's first output.
  void create() {
    send({{"session_id", ""}, {"type", "create"}});
    for (;;) {
      json m = read();
      if (m["type"] == "created") session_id = m["session_id"];
      if (m["type"] == "output" && !session_id.empty()) break;
    }
  }
  void type(const std::string& keys) { send({{"session_id", session_id}, {"type", "input"}, {"data", keys}}); }
  // Reads output until `needle` is in it; returns the bytes of output data seen.
  long long until(const std::string& needle) {
    long long bytes = 0;
    std::string tail;
    for (;;) {
      json m = read();
      if (m["type"] != "output") continue;
      const std::string& data = m["data"].get_ref<const std::string&>();
      bytes += static_cast<long long>(data.size());
      tail += data;
      if (tail.find(needle) != std::string::npos) return bytes;
      if (tail.size() > needle.size()) tail.erase(0, tail.size() - needle.size());
    }
  }
};

double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int throughput(int port, const std::string& path, int pid, const std::string& command) {
  Connection c(port, path);
  c.create();
  double cpu_before = cpu_seconds(pid);
  auto start = Clock::now();
  // The marker is typed split so that only the command's own output completes it.
  c.type(command + "; echo __E\"\"ND__\r");
  long long bytes = c.until("__END__");
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpu_seconds(pid) - cpu_before;
  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("{\"bytes\": %lld, \"seconds\": %.3f, \"mb_per_s\": %.1f, \"server_cpu_ms_per_mb\": %.2f}\n", bytes,
              seconds, mb / seconds, cpu * 1000 / mb);
  return 0;
}

int echo(int port, const std::string& path, int count) {
  Connection c(port, path);
  c.create();
  c.type("stty raw -echo; cat; stty sane\r");
  c.type("R");
  c.until("R");
  std::vector<double> micros;
  const std::string keys = "abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < count; ++i) {
    std::string key(1, keys[static_cast<std::size_t>(i) % keys.size()]);
    auto start = Clock::now();
    c.type(key);
    c.until(key);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * static_cast<double>(micros.size() - 1))]; };
  std::printf("{\"keystrokes\": %d, \"median_us\": %.1f, \"p99_us\": %.1f, \"max_us\": %.1f}\n", count, at(0.5), at(0.99),
              micros.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "throughput" && argc == 6) return throughput(std::stoi(argv[2]), argv[3], std::stoi(argv[4]), argv[5]);
    if (mode == "echo" && argc == 5) return echo(std::stoi(argv[2]), argv[3], std::stoi(argv[4]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "terminal_ws_client: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: terminal_ws_client throughput <port> <path> <pid> '<command>' | echo <port> <path> <count>\n");
  return 2;
}
