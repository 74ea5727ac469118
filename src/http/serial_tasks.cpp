/*
 * Keeps the tasks posted here in order. post() queues a task and starts a drain only when none is
 * running. drain() runs tasks until the queue is empty, then clears the running flag under the
 * same lock, so a task posted at that moment is never stranded.
 */
#include "serial_tasks.h"

#include "server_context.h"

namespace corvantis::http {

SerialTasks::SerialTasks(std::shared_ptr<ServerContext> context) : state_(std::make_shared<State>()) {
  state_->context = std::move(context);
}

void SerialTasks::post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    if (state_->running) return;
    state_->running = true;
  }
  // The lambda captures the shared State, which keeps the queue alive for a drain in flight after
  // this object is gone.
  if (!state_->context->submit([state = state_] { drain(state); })) drain(state_);
}

void SerialTasks::drain(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(state->mutex);
      if (state->tasks.empty()) {
        state->running = false;
        return;
      }
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    run_logged(task, "websocket handler");
  }
}

}  // namespace corvantis::http
