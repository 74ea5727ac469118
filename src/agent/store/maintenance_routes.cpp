/*
 * Serves POST /prune-checkpoints. The route reads an optional non-negative "retain" from the JSON
 * body and runs prune_checkpoints on the worker pool. The request waits for the prune to finish
 * and is answered with the PruneResult as JSON.
 */
#include "corvantis/agent/store/maintenance_routes.h"

#include <future>

#include "corvantis/agent/store/prune.h"
#include "corvantis/core/text.h"
#include "corvantis/http/validation.h"

namespace corvantis::agent {
namespace {

using core::Json;

// The requested retention: nullopt when the body, or its "retain", is absent or null.
std::optional<long long> requested_retain(const http::Request& request) {
  std::string_view body = core::trim(request.body);
  if (body.empty() || body == "null") return std::nullopt;
  http::Validator validator;
  http::BodyReader reader(request, validator);
  std::optional<long long> retain = reader.optional_int("retain");
  // A negative retain is added to the same validator as the reader's own errors before finish()
  // runs.
  if (retain && *retain < 0) {
    validator.add({"greater_than_equal", Json::array({"body", "retain"}), "Input should be greater than or equal to 0",
                   reader.json()["retain"], Json{{"ge", 0}}});
  }
  validator.finish();
  return retain;
}

PruneResult prune_on(core::WorkerPool& pool, std::optional<long long> retain) {
  // The pool is handed a lambda that copies a shared pointer, not the move-only packaged_task
  // itself.
  auto task = std::make_shared<std::packaged_task<PruneResult()>>([retain] {
    // nullopt as the path makes the prune use the default checkpoint database.
    return prune_checkpoints(std::nullopt, retain);
  });
  std::future<PruneResult> result = task->get_future();
  if (!pool.submit([task] { (*task)(); })) throw std::runtime_error("worker pool is shutting down");
  // get() blocks until the task has run and rethrows any exception the prune threw.
  return result.get();
}

}  // namespace

void register_maintenance_routes(http::Router& router, core::WorkerPool& pool) {
  // The handler keeps a raw pointer, so the pool must outlive the router's use of this route.
  core::WorkerPool* workers = &pool;
  router.post("/prune-checkpoints", [workers](const http::Request& request) {
    std::optional<long long> retain = requested_retain(request);
    return http::Response::json(prune_on(*workers, retain).to_json());
  });
}

}  // namespace corvantis::agent
