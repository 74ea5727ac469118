/*
 * Reports exceptions as crash events, in envelope form, to the endpoint given by
 * CORVANTIS_SENTRY_DSN. init_crash_reporting parses the DSN and builds the auth header and the
 * base event fields once. It installs a client whose SendQueue hands events to crash_send, which
 * posts one envelope per request. capture_exception copies the base and adds the exception type,
 * its scrubbed message, the current stack and any scrubbed extras before queueing the event.
 * install_failure_reporters routes unexpected HTTP handler errors and worker pool failures into
 * capture_exception.
 */
#include "corvantis/telemetry/crash_reporter.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "client_support.h"
#include "corvantis/account/installation.h"
#include "corvantis/core/env.h"
#include "corvantis/core/ids.h"
#include "corvantis/core/log.h"
#include "corvantis/core/switches.h"
#include "corvantis/core/text.h"
#include "corvantis/core/time.h"
#include "corvantis/core/worker_pool.h"
#include "corvantis/http/errors.h"
#include "corvantis/net/http_client.h"
#include "corvantis/telemetry/redact.h"
#include "send_queue.h"

namespace corvantis::telemetry {

using core::Json;

namespace {

constexpr const char* kCrashClientName = "corvantis-backend";
constexpr int kCrashMaxFrames = 64;

struct CrashClient {
  Dsn dsn;
  std::string auth_header;
  Json base;  // release, environment, tags, user, contexts: the same in every event
  ClientOptions options;
  std::shared_ptr<net::Transport> transport;
  std::atomic<bool> last_send_ok{true};
  std::unique_ptr<SendQueue> queue;
};

client_support::ClientSlot<CrashClient> crash_slot;

std::string crash_type_name(const std::exception& error) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
  // If demangling fails, the raw type name is used; free accepts the null pointer returned in that
  // case.
  std::string name = status == 0 && demangled ? demangled : typeid(error).name();
  std::free(demangled);
  return name;
}

// The frames of the reporting thread, oldest first as the service expects.
Json crash_stacktrace() {
  void* addresses[kCrashMaxFrames];
  // The stack is captured where capture_exception runs, not where the exception was thrown, so it
  // includes the reporting frames themselves, up to 64 frames.
  int count = ::backtrace(addresses, kCrashMaxFrames);
  char** symbols = ::backtrace_symbols(addresses, count);
  Json frames = Json::array();
  // backtrace lists the innermost frame first, so the loop runs backwards to put the outermost
  // frame first.
  for (int i = count - 1; i >= 0; --i) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(addresses[i])));
    Json frame{{"instruction_addr", hex}};
    // If backtrace_symbols fails, each frame carries only its address.
    if (symbols) frame["function"] = symbols[i];
    frames.push_back(std::move(frame));
  }
  std::free(symbols);
  return Json{{"frames", std::move(frames)}};
}

// One envelope: its header, the event item's header and the event, one JSON document a line.
std::string crash_envelope(const Json& event) {
  std::string payload = event.dump();
  Json envelope_header{{"event_id", event.value("event_id", "")}, {"sent_at", core::iso_utc_millis_z(core::now())}};
  // "length" is the byte size of the event line, measured on the same dump that is sent.
  Json item_header{{"type", "event"}, {"length", payload.size()}, {"content_type", "application/json"}};
  return envelope_header.dump() + "\n" + item_header.dump() + "\n" + payload + "\n";
}

bool crash_send(CrashClient& client, const std::vector<Json>& batch, std::stop_token stop) {
  bool all_taken = true;
  // Each event gets its own request; one failure does not stop the rest, and the result is false
  // if any event was not accepted.
  for (const auto& event : batch) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = client.dsn.envelope_url();
    request.body = crash_envelope(event);
    request.header("Content-Type", "application/x-sentry-envelope");
    request.header("X-Sentry-Auth", client.auth_header);
    request.timeout = client.options.request_timeout;
    request.connect_timeout = client.options.connect_timeout;
    request.stop = stop;
    std::string failure;
    try {
      auto response = client.transport->send(request);
      if (response.status < 200 || response.status >= 300) failure = "HTTP " + std::to_string(response.status);
    } catch (const std::exception& e) {
      auto secrets = environment_secrets();
      secrets.push_back(client.dsn.public_key);
      // The DSN's public key is added to the environment's secrets before the transport's error
      // text is scrubbed.
      failure = scrub_credentials(e.what(), secrets);
    }
    if (failure.empty()) {
      client.last_send_ok = true;
      continue;
    }
    all_taken = false;
    // One line when sending starts failing, not one per report.
    if (client.last_send_ok.exchange(false)) core::log_line("[telemetry] crash report not sent: " + failure);
  }
  return all_taken;
}

}  // namespace

std::string Dsn::envelope_url() const { return scheme + "://" + host + path + "/api/" + project_id + "/envelope/"; }

std::optional<Dsn> parse_dsn(std::string_view text) {
  static const std::regex pattern(
      R"(^(https?)://([^:@/\s]+)(?::[^@/\s]*)?@([A-Za-z0-9.\-]+|\[[0-9A-Fa-f:.]+\])(:[0-9]{1,5})?((?:/[^/\s?#]+)*)/([0-9A-Za-z_\-]+)/?$)");
  std::match_results<std::string_view::const_iterator> match;
  std::string_view trimmed = core::trim(text);
  if (!std::regex_match(trimmed.begin(), trimmed.end(), match, pattern)) return std::nullopt;
  Dsn dsn;
  dsn.scheme = match[1].str();
  dsn.public_key = match[2].str();
  dsn.host = match[3].str() + match[4].str();
  dsn.path = match[5].str();
  dsn.project_id = match[6].str();
  return dsn;
}

InitResult init_crash_reporting(ClientOptions options) {
  InitResult result;
  std::shared_ptr<CrashClient> client;
  try {
    const auto dsn_text = core::Env::get("CORVANTIS_SENTRY_DSN");
    // Offline is checked before consent, and both before the DSN, so the reported reason follows
    // this order.
    if (core::is_offline()) {
      result = {false, "offline", std::nullopt};
    } else if (!core::is_telemetry_enabled()) {
      result = {false, "opted_out", std::nullopt};
    } else if (!dsn_text || core::trim(*dsn_text).empty()) {
      result = {false, "no_dsn", std::nullopt};
    } else if (auto dsn = parse_dsn(*dsn_text); !dsn) {
      result = {false, "sdk_error", "CORVANTIS_SENTRY_DSN is not of the form scheme://key@host[:port]/project"};
    } else {
      client = std::make_shared<CrashClient>();
      client->dsn = *dsn;
      client->options = options;
      client->transport = client_support::transport_for(options);
      // The header names protocol version 7, the public key, and this client's name and version.
      client->auth_header = std::string("Sentry sentry_version=7, sentry_key=") + dsn->public_key +
                            ", sentry_client=" + kCrashClientName + "/" + client_support::client_version();
      Json tags{{"app", kCrashClientName},
                {"os", client_support::os_name_and_release()},
                {"runtime", client_support::runtime_version()}};
      Json base{{"platform", "native"},
                {"level", "error"},
                {"logger", kCrashClientName},
                {"environment", core::Env::get_or("CORVANTIS_ENV", "production")},
                {"contexts",
                 Json{{"os", Json{{"name", client_support::os_name()}, {"version", client_support::os_release()}}}}}};
      // release is set only when the variable exists, whereas client_version falls back to "dev".
      if (auto release = core::Env::get("CORVANTIS_APP_VERSION")) base["release"] = *release;
      // If the installation id cannot be read, both the tag and the user are left out.
      if (auto id = client_support::readable_installation_id()) {
        tags["installation_id"] = *id;
        base["user"] = Json{{"id", *id}};
      }
      base["tags"] = std::move(tags);
      client->base = std::move(base);
      auto* raw = client.get();
      client->queue = std::make_unique<SendQueue>(
          [raw](const std::vector<Json>& batch, std::stop_token stop) { return crash_send(*raw, batch, stop); },
          // One envelope per request, so the counts are per report.
          SendQueueOptions{options.queue_capacity, 1});
      result = {true, "ok", std::nullopt};
    }
  } catch (const std::exception& e) {
    client.reset();
    result = {false, "sdk_error", scrub_credentials(e.what(), environment_secrets())};
  }
  // Every branch reaches this call, so a failed or disabled init also removes and stops the
  // previous client.
  crash_slot.replace(client, result);
  return result;
}

InitResult crash_reporting_result() { return crash_slot.result(); }

void capture_exception(const std::exception& error, const Json& extras) {
  try {
    auto client = crash_slot.current();
    // Consent is checked again for each report, so opting out takes effect without
    // re-initialising.
    if (!client || !core::is_telemetry_enabled()) return;
    Json event = client->base;
    event["event_id"] = core::uuid4_hex();
    event["timestamp"] = core::iso_utc_millis_z(core::now());
    // Secrets are read once and then used for the message and for every extra.
    const std::vector<std::string> secrets = environment_secrets();
    Json exception{
        {"type", crash_type_name(error)}, {"value", scrub_credentials(error.what(), secrets)}, {"stacktrace", crash_stacktrace()}};
    event["exception"] = Json{{"values", Json::array({std::move(exception)})}};
    if (extras.is_object() && !extras.empty()) {
      Json clean = Json::object();
        for (auto it = extras.begin(); it != extras.end(); ++it)
        clean[it.key()] = scrub_credentials(it->is_string() ? it->get<std::string>() : it->dump(), secrets);
      for (const char* tag : {"route", "thread"})
        if (clean.contains(tag)) event["tags"][tag] = clean[tag];
      if (clean.contains("route")) event["transaction"] = clean["route"];
      event["extra"] = std::move(clean);
    }
    client->queue->push(std::move(event));
  } catch (...) {
    // Reporting a failure must never become one.
  }
}

bool flush_crash_reports(std::chrono::milliseconds limit) { return crash_slot.flush(limit); }

void shutdown_crash_reporting() { crash_slot.replace(nullptr, {false, "shut_down", std::nullopt}); }

SendStats crash_reporting_stats() { return crash_slot.stats(); }

void install_failure_reporters() {
  // Each hook records where the failure came from: the HTTP route, or "worker pool".
  http::set_unexpected_error_reporter([](const std::exception& error, std::string_view route) {
    capture_exception(error, Json{{"route", std::string(route)}});
  });
  core::set_worker_failure_reporter([](const std::exception& error) {
    capture_exception(error, Json{{"thread", "worker pool"}});
  });
}

}  // namespace corvantis::telemetry
