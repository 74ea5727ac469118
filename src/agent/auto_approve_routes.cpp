/*
 * Exposes one thread's auto-approve setting over HTTP. GET reads the setting, POST sets it from a
 * required boolean body field "enabled", and DEL clears it. All three answer with the same JSON
 * built from the registry. The registry is captured by reference, so it must outlive the router.
 */
#include "corvantis/agent/auto_approve_routes.h"

#include "corvantis/http/response.h"
#include "corvantis/http/validation.h"

namespace corvantis::agent {

using core::Json;

namespace {

constexpr const char* kAutoApprovePath = "/threads/{thread_id}/auto-approve";

// The answer gives the thread's own stored choice as "override", which is null when none is set.
// It also gives the registry's resulting decision as "effective".
http::Response auto_approve_answer(const AutoApproveRegistry& registry, const std::string& thread_id) {
  const std::optional<bool> choice = registry.get(thread_id);
  return http::Response::json(Json{{"thread_id", thread_id},
                                   {"override", choice ? Json(*choice) : Json(nullptr)},
                                   {"effective", registry.is_auto_approve(thread_id)}});
}

}  // namespace

void register_auto_approve_routes(http::Router& router, AutoApproveRegistry& registry) {
  router.get(kAutoApprovePath, [&registry](const http::Request& request) {
    return auto_approve_answer(registry, request.param("thread_id"));
  });

  router.post(kAutoApprovePath, [&registry](const http::Request& request) {
    http::Validator validator;
    http::BodyReader body(request, validator);
    const bool enabled = body.required_bool("enabled");
    // Validation errors are raised here, before the registry is changed.
    validator.finish();
    const std::string& thread_id = request.param("thread_id");
    registry.set(thread_id, enabled);
    return auto_approve_answer(registry, thread_id);
  });

  router.del(kAutoApprovePath, [&registry](const http::Request& request) {
    const std::string& thread_id = request.param("thread_id");
    registry.clear(thread_id);
    return auto_approve_answer(registry, thread_id);
  });
}

}  // namespace corvantis::agent
