// One streamed model call over a Transport, with the retry rules of RetryPolicy: an attempt that
// failed with 429, 529, 5xx or a connection failure is repeated only while nothing of the answer has
// reached the caller. Error answers become ModelError carrying the provider's message and status;
// a requested stop becomes ModelCancelled, also during a back-off wait.
#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "corvantis/agent/models/retry_policy.h"
#include "corvantis/net/sse_parser.h"
#include "corvantis/net/transport.h"

namespace corvantis::agent::models {

struct StreamHandlers {
  std::function<void()> reset;                        // before every attempt
  std::function<void(const net::SseEvent&)> on_event;  // may throw ModelError (e.g. an error event)
  std::function<void()> on_end;                       // the body ended; throws when the answer is incomplete
  std::function<bool()> delivered;                    // true once a piece reached the caller
};

// `label` names the provider in error messages ("Anthropic", "OpenAI", "Azure OpenAI").
void run_streamed_call(net::Transport& transport, net::HttpRequest request, const std::string& label,
                       const RetryPolicy& policy, const StreamHandlers& handlers, std::stop_token stop);

// True for the statuses worth another attempt: 429, 529 and 5xx.
bool retryable_status(int status);

// "<label> API error <status>: <message>", the message taken from the provider's JSON error body when
// there is one, else from the (shortened) body text.
std::string provider_error_text(const std::string& label, int status, const std::string& body);

}  // namespace corvantis::agent::models
