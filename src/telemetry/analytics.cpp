/*
 * Sends analytics events to a batch endpoint through a SendQueue. init_analytics reads the key and
 * host from the environment. It then either records why analytics stays off or builds a client
 * whose queue hands each batch to analytics_send. Either way it installs the outcome in
 * analytics_slot, which stops any client being replaced. capture turns each call into an event and
 * pushes it. Flush, stats and shutdown act on whichever client is installed when they are called.
 */
#include "corvantis/telemetry/analytics.h"

#include <atomic>
#include <mutex>
#include <regex>
#include <utility>
#include <vector>

#include "client_support.h"
#include "corvantis/core/env.h"
#include "corvantis/core/log.h"
#include "corvantis/core/switches.h"
#include "corvantis/core/text.h"
#include "corvantis/core/time.h"
#include "corvantis/net/http_client.h"
#include "corvantis/telemetry/redact.h"
#include "send_queue.h"

namespace corvantis::telemetry {

using core::Json;

namespace {

struct AnalyticsClient {
  std::string api_key;
  std::string batch_url;
  std::string default_distinct_id;
  ClientOptions options;
  std::shared_ptr<net::Transport> transport;
  // Shared by sender calls so that only the change from working to failing is logged; it starts
  // true, so the first failure is logged.
  std::atomic<bool> last_send_ok{true};
  std::unique_ptr<SendQueue> queue;
};

client_support::ClientSlot<AnalyticsClient> analytics_slot;

bool analytics_send(AnalyticsClient& client, const std::vector<Json>& batch, std::stop_token stop) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = client.batch_url;
  request.json(Json{{"api_key", client.api_key}, {"batch", batch}});
  request.timeout = client.options.request_timeout;
  request.connect_timeout = client.options.connect_timeout;
  request.stop = stop;
  std::string failure;
  try {
    auto response = client.transport->send(request);
    if (response.status < 200 || response.status >= 300) failure = "HTTP " + std::to_string(response.status);
  } catch (const std::exception& e) {
    auto secrets = environment_secrets();
    secrets.push_back(client.api_key);
    // The transport's error text may carry credentials, so the environment's secrets and this
    // client's key are scrubbed out before the text is logged.
    failure = scrub_credentials(e.what(), secrets);
  }
  if (failure.empty()) {
    client.last_send_ok = true;
    return true;
  }
  // One line when sending starts failing, not one per batch.
  if (client.last_send_ok.exchange(false)) core::log_line("[telemetry] analytics batch not sent: " + failure);
  return false;
}

// "{scheme}://{host}[:port][/path]" without a trailing slash, or nullopt.
std::optional<std::string> analytics_base_url(std::string_view host) {
  // Accepts http or https in any letter case, and a host of letters, digits, dots, hyphens,
  // brackets and colons, which covers ports and bracketed IPv6. An optional path may follow, with
  // no whitespace, query or fragment.
  static const std::regex pattern(R"(^https?://[A-Za-z0-9.\-\[\]:]+(/[^\s?#]*)?$)", std::regex::icase);
  std::string base(core::trim(host));
  if (!std::regex_match(base, pattern)) return std::nullopt;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

InitResult init_analytics(ClientOptions options) {
  InitResult result;
  std::shared_ptr<AnalyticsClient> client;
  try {
    const auto key = core::Env::get("CORVANTIS_POSTHOG_KEY");
    const auto host = core::Env::get("CORVANTIS_POSTHOG_HOST");
    std::optional<std::string> base;
    if (!core::is_telemetry_enabled()) {
      result = {false, "opted_out", std::nullopt};
    } else if (!key || core::trim(*key).empty()) {
      result = {false, "no_key", std::nullopt};
    } else if (base = analytics_base_url(host && !core::trim(*host).empty() ? *host : kDefaultAnalyticsHost); !base) {
      result = {false, "sdk_error", "CORVANTIS_POSTHOG_HOST is not an http(s) address"};
    } else {
      client = std::make_shared<AnalyticsClient>();
      client->api_key = std::string(core::trim(*key));
      client->batch_url = *base + "/batch/";
      client->default_distinct_id = client_support::readable_installation_id().value_or("anonymous");
      client->options = options;
      client->transport = client_support::transport_for(options);
      // The sender captures a plain pointer because the queue is a member of the client; a
      // shared_ptr here would keep the client alive through its own queue.
      auto* raw = client.get();
      client->queue = std::make_unique<SendQueue>(
          [raw](const std::vector<Json>& batch, std::stop_token stop) { return analytics_send(*raw, batch, stop); },
          SendQueueOptions{options.queue_capacity, options.max_batch});
      result = {true, "ok", std::nullopt};
    }
  } catch (const std::exception& e) {
    // A partly built client is dropped, so a failed set-up installs no client.
    client.reset();
    result = {false, "sdk_error", scrub_credentials(e.what(), environment_secrets())};
  }
  // Every branch reaches this call, so running init again with telemetry off or without a key also
  // removes and stops the earlier client.
  analytics_slot.replace(client, result);
  return result;
}

InitResult analytics_result() { return analytics_slot.result(); }

void capture(const std::string& event, const Json& properties, const std::optional<std::string>& distinct_id) {
  try {
    auto client = analytics_slot.current();
    // Consent is checked on every call, so opting out stops new events even while a client is
    // installed.
    if (!client || !core::is_telemetry_enabled()) return;
    client->queue->push(Json{{"event", event},
                             {"distinct_id", distinct_id ? *distinct_id : client->default_distinct_id},
                             {"properties", properties.is_object() ? properties : Json::object()},
                             {"timestamp", core::iso_utc_millis_z(core::now())}});
  } catch (...) {
    // Analytics must never fail the action it describes.
  }
}

bool flush_analytics(std::chrono::milliseconds limit) { return analytics_slot.flush(limit); }

void shutdown_analytics() { analytics_slot.replace(nullptr, {false, "shut_down", std::nullopt}); }

SendStats analytics_stats() { return analytics_slot.stats(); }

}  // namespace corvantis::telemetry
