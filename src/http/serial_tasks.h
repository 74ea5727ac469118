// Runs tasks on the worker pool one at a time, in the order they were posted: the handlers of one
// WebSocket connection never overlap and never run on an I/O thread.
//
// Thread-safe.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace corvantis::http {

class ServerContext;

class SerialTasks {
 public:
  explicit SerialTasks(std::shared_ptr<ServerContext> context);
  SerialTasks(const SerialTasks&) = delete;
  SerialTasks& operator=(const SerialTasks&) = delete;

  // Queues `task`. When the pool refuses work (it is shutting down) the queue runs on the calling
  // thread instead, so a task is never lost.
  void post(std::function<void()> task);

 private:
  struct State {
    std::shared_ptr<ServerContext> context;
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool running = false;
  };
  static void drain(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace corvantis::http
