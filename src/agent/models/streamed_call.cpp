/*
 * Runs one streamed provider call with retries. run_streamed_call loops over attempt, which resets
 * the handlers, streams the response and feeds 2xx bodies to an SSE parser that calls on_event.
 * attempt turns every failure into an AttemptFailure. Retryable failures wait out backoff in
 * wait_or_cancel and try again until max_retries is reached. The stop token is checked before each
 * attempt, inside both stream callbacks and during the wait.
 */
#include "streamed_call.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>

#include "corvantis/agent/chat_model.h"
#include "corvantis/core/text.h"
#include "corvantis/net/retry_after.h"

namespace corvantis::agent::models {
namespace {

using std::chrono::milliseconds;

// Error bodies are kept only up to this size, which is enough for the message that
// provider_error_text extracts.
constexpr std::size_t kMaxErrorBody = 64 * 1024;
// Far above any event a provider sends; keeps a stream that never ends its line from taking all memory.
constexpr std::size_t kMaxStreamEventBytes = 16 * 1024 * 1024;

milliseconds backoff(const RetryPolicy& policy, int retry, std::optional<milliseconds> asked) {
  // A delay asked for by the server is obeyed when it is within max_delay. Otherwise base_delay
  // doubles per retry (doubling at most ten times) and a jitter factor in (0.75, 1] is applied.
  // For example, base 500 ms at retry 2 gives 2000 ms times jitter, so 1500 to 2000 ms, then
  // capped at max_delay.
  if (asked && *asked <= policy.max_delay) return *asked;
  static thread_local std::mt19937 random{std::random_device{}()};
  const double jitter = 1.0 - std::uniform_real_distribution<double>(0.0, 0.25)(random);
  const auto delay = policy.base_delay * (1LL << std::min(retry, 10));
  return std::min(policy.max_delay, milliseconds(static_cast<long long>(delay.count() * jitter)));
}

// Sleeps for `delay`; throws ModelCancelled as soon as a stop is requested.
void wait_or_cancel(milliseconds delay, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate is always false, so the wait ends only at the timeout or when the stop token
  // fires.
  cv.wait_for(lock, stop, delay, [] { return false; });
  if (stop.stop_requested()) throw ModelCancelled();
}

// The outcome of one attempt that may be retried.
struct AttemptFailure {
  int status = 0;                          // 0 for a connection failure
  std::string message;
  std::optional<milliseconds> retry_after;
  bool retryable = false;
};

std::optional<AttemptFailure> attempt(net::Transport& transport, const net::HttpRequest& request,
                                      const std::string& label, const StreamHandlers& handlers, std::stop_token stop) {
  // Clears the previous attempt's partial answer so that a retry starts from nothing.
  handlers.reset();
  int status = 0;
  std::string error_body;
  net::SseParser parser(handlers.on_event, kMaxStreamEventBytes);
  try {
    net::HttpResponse response = transport.stream(
        request, [&](int code, const auto&) { status = code; return !stop.stop_requested(); },
        [&](std::string_view piece) {
          if (stop.stop_requested()) return false;
          if (status >= 200 && status < 300) {
            parser.feed(piece);
          } else if (error_body.size() < kMaxErrorBody) {
            error_body.append(piece.substr(0, kMaxErrorBody - error_body.size()));
          }
          return true;
        });
    if (status < 200 || status >= 300)
      return AttemptFailure{status, provider_error_text(label, status, error_body), net::retry_after(response),
                            retryable_status(status)};
    parser.finish();
    handlers.on_end();
    return std::nullopt;
  } catch (const net::TransportError& error) {
    if (stop.stop_requested()) throw ModelCancelled();
    // TLS failures are never retried, and neither is any failure once part of the answer has
    // reached the caller, who would otherwise see it twice.
    const bool retryable = error.kind() != net::TransportError::Kind::Tls && !handlers.delivered();
    return AttemptFailure{0, label + " connection failed: " + error.what(), std::nullopt, retryable};
  } catch (const net::SseError& error) {
    // Errors from the SSE parser are never retried.
    return AttemptFailure{0, label + " stream refused: " + error.what(), std::nullopt, false};
  } catch (const ModelError& error) {
    if (stop.stop_requested()) throw ModelCancelled();
    return AttemptFailure{error.status(), error.what(), std::nullopt,
                          retryable_status(error.status()) && !handlers.delivered()};
  }
}

}  // namespace

bool retryable_status(int status) { return status == 429 || status == 529 || (status >= 500 && status < 600); }

std::string provider_error_text(const std::string& label, int status, const std::string& body) {
  const core::Json json = core::parse_json_or_discarded(body);
  std::string detail;
  if (json.is_object()) {
    // An "error" object is used when present, else the body itself. For example,
    // {"error":{"type":"overloaded_error","message":"busy"}} with status 529 gives "<label> API
    // error 529: overloaded_error: busy".
    const core::Json& error = json.contains("error") ? json["error"] : json;
    if (error.is_object() && error.contains("message") && error["message"].is_string()) {
      detail = error["message"].get<std::string>();
      if (error.contains("type") && error["type"].is_string()) detail = error["type"].get<std::string>() + ": " + detail;
    } else if (error.is_string()) {
      detail = error.get<std::string>();
    }
  }
  if (detail.empty()) detail = core::utf8_prefix(core::utf8_replace(core::trim(body)), 500);
  if (detail.empty()) detail = "no details given";
  return label + " API error " + std::to_string(status) + ": " + detail;
}

void run_streamed_call(net::Transport& transport, net::HttpRequest request, const std::string& label,
                       const RetryPolicy& policy, const StreamHandlers& handlers, std::stop_token stop) {
  request.stop = stop;
  for (int retry = 0;; ++retry) {
    if (stop.stop_requested()) throw ModelCancelled();
    auto failure = attempt(transport, request, label, handlers, stop);
    if (!failure) return;
    // retry counts retries, not attempts, so max_retries 3 allows four attempts; the last
    // failure's status and message become the ModelError.
    if (!failure->retryable || retry >= policy.max_retries) throw ModelError(failure->status, failure->message);
    wait_or_cancel(backoff(policy, retry, failure->retry_after), stop);
  }
}

}  // namespace corvantis::agent::models
