// Shared helpers for tests: temporary directories, a blocking HTTP client on loopback, free ports.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace corvantis::testing {

// A fresh directory under the system temporary directory, removed with everything in it on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct ClientResponse {
  long status = 0;                                            // 0 when no answer came
  std::vector<std::pair<std::string, std::string>> headers;   // names lower-cased
  std::string body;
  std::string error;                                          // transport failure text
  std::string header(const std::string& name) const;          // "" when absent
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{10000};
};

// One blocking exchange over libcurl (no proxy, no TLS verification needed on loopback).
ClientResponse http_request(const ClientRequest& request);
ClientResponse http_get(const std::string& url);
ClientResponse http_post_json(const std::string& url, const std::string& json_body);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// Writes `text` to `path`, creating parent directories.
void write_text(const std::filesystem::path& path, const std::string& text);

}  // namespace corvantis::testing
