// What the crash-reporting and analytics clients both describe about this process.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvantis/net/transport.h"
#include "corvantis/telemetry/crash_reporter.h"

namespace corvantis::telemetry::client_support {

// CORVANTIS_APP_VERSION, or "dev".
std::string client_version();
// As the kernel reports them (not lower-cased), and "{name}-{release}".
std::string os_name();
std::string os_release();
std::string os_name_and_release();
// The compiler and standard library the backend was built with.
std::string runtime_version();
// The installation id, or nullopt when it cannot be read.
std::optional<std::string> readable_installation_id();

// options.transport, or the process-wide curl client.
std::shared_ptr<net::Transport> transport_for(const ClientOptions& options);

// One reporter's current client (with its `queue` and `options`) and the result of its last set-up,
// replaced together. Thread-safe.
template <typename Client>
class ClientSlot {
 public:
  std::shared_ptr<Client> current() const {
    std::lock_guard lock(mutex_);
    return client_;
  }
  InitResult result() const {
    std::lock_guard lock(mutex_);
    return result_;
  }
  // Installs `client` and `result`, then stops the client it replaces (bounded by that client's flush
  // limit).
  void replace(std::shared_ptr<Client> client, InitResult result) {
    std::shared_ptr<Client> previous;
    {
      std::lock_guard lock(mutex_);
      previous = std::exchange(client_, std::move(client));
      result_ = std::move(result);
    }
    if (previous) previous->queue->shutdown(previous->options.flush_limit);
  }
  bool flush(std::chrono::milliseconds limit) const {
    auto client = current();
    return !client || client->queue->flush(limit);
  }
  SendStats stats() const {
    auto client = current();
    return client ? client->queue->stats() : SendStats{};
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Client> client_;
  InitResult result_{false, "not_initialised", std::nullopt};
};

}  // namespace corvantis::telemetry::client_support
