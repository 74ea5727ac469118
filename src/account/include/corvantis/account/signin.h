// The browser sign-in. The frontend starts a flow; the backend opens a one-shot HTTP listener on the
// loopback interface, and the account service's authorisation page sends the browser back to it with
// a one-time code, which is exchanged for tokens and handed to the session store. The frontend polls
// the flow until it is signed in or failed.
//
// Each flow's redirect address carries a random nonce ("/auth/callback?nonce=<hex>"); a callback is
// accepted only with that nonce, so a web page that guesses the port cannot sign the user in to
// another account or end the flow. Each listener binds 127.0.0.1 port 0 once and keeps that socket.
// One thread serves every listener and keeps the time limits; code exchanges run on a worker pool.
// At most `max_pending` flows wait at once (a new one ends the oldest); finished flows are dropped
// after `finished_retention`.
//
// Thread-safe: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvantis/account/account_client.h"
#include "corvantis/account/session.h"
#include "corvantis/core/worker_pool.h"

namespace corvantis::account {

// "github" and "google".
bool is_supported_sign_in_provider(std::string_view provider);

struct SignInDeps {
  std::function<std::shared_ptr<LicenseClient>()> client = build_default_client;
  std::function<std::shared_ptr<SessionManager>()> session = get_session_manager;
  std::function<std::string()> installation_id;  // empty: get_installation_id
  core::WorkerPool* pool = nullptr;              // null: core::WorkerPool::shared()
  std::chrono::milliseconds timeout{std::chrono::seconds(300)};  // the wait for the browser
  std::chrono::milliseconds finished_retention{std::chrono::seconds(60)};
  std::size_t max_pending = 8;
};

struct SignInStart {
  std::string state;          // 32 hex digits; the key the frontend polls with
  std::string authorize_url;  // the page the frontend opens in the system browser
  std::string callback_url;   // http://127.0.0.1:<port>/auth/callback?nonce=<hex>
};

struct SignInOutcome {
  std::string status;                // "pending", "signed_in" or "error"
  std::optional<std::string> error;  // set with "error"
};

class SignInFlows {
 public:
  explicit SignInFlows(SignInDeps deps = {});
  // Closes every listener and stops the serving thread; exchanges still running finish on their pool.
  ~SignInFlows();
  SignInFlows(const SignInFlows&) = delete;
  SignInFlows& operator=(const SignInFlows&) = delete;

  // Opens a listener and starts a flow. REQUIRES: is_supported_sign_in_provider(provider).
  // Throws std::system_error when no loopback port can be bound.
  SignInStart start(const std::string& provider, const std::optional<std::string>& invite_token);
  // The flow's outcome; nullopt for a state never issued or already dropped.
  std::optional<SignInOutcome> poll(const std::string& state) const;

  std::size_t flow_count() const;
  std::size_t open_listener_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvantis::account
