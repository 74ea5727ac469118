#include "corvantis/account/signin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "corvantis/account/installation.h"
#include "corvantis/core/ids.h"
#include "corvantis/core/log.h"
#include "corvantis/core/unique_fd.h"
#include "corvantis/http/request.h"

namespace corvantis::account {

namespace {

using SigninClock = std::chrono::steady_clock;

// A request whose headers have not ended by the time the buffer passes this size is answered 431
// (see read_from).
constexpr std::size_t kSigninMaxRequestBytes = 8192;
// accept_from stops accepting on a listener once this many of its connections are open; further
// connections stay in the kernel backlog.
constexpr std::size_t kSigninConnectionsPerListener = 8;
// Deadline for a connection still reading its request; when it passes, serve drops the connection
// without an answer.
constexpr auto kSigninReadLimit = std::chrono::seconds(10);
// A callback whose code is being exchanged waits for the outcome; the client's own limit is 10 s.
constexpr auto kSigninOutcomeLimit = std::chrono::seconds(20);
// Deadline for sending a whole answer; a connection still writing after it is dropped with no
// further sends.
constexpr auto kSigninWriteLimit = std::chrono::seconds(10);
// Longest poll wait when nothing earlier is due; serve also clamps every poll timeout to 60000 ms.
constexpr auto kSigninIdlePoll = std::chrono::seconds(60);

// Equal length is not secret; the content is compared without an early exit.
bool signin_same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // OR-ing every byte's XOR keeps the loop length fixed for a given size, and diff is zero only
  // when every pair matches; for example, "ab" against "ac" leaves diff = 'b' ^ 'c' = 1.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Replaces the five HTML-special characters with entities so failure text can sit inside the
// page's paragraph; every other byte, including non-ASCII ones, passes through unchanged.
std::string signin_html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The page the browser shows after the callback: the wordmark, a mark, a heading and one line.
std::string signin_page(bool signed_in, std::string_view failure_text) {
  const std::string title = signed_in ? "Signed in to Corvantis" : "Sign-in failed";
  const std::string mark = signed_in
      ? R"(<circle cx="28" cy="28" r="26" fill="#22c55e"/><path d="M16 29l8 8 16-17" fill="none" stroke="#fff" stroke-width="5" stroke-linecap="round" stroke-linejoin="round"/>)"
      : R"(<circle cx="28" cy="28" r="26" fill="#ef4444"/><path d="M19 19l18 18M37 19L19 37" stroke="#fff" stroke-width="5" stroke-linecap="round"/>)";
  // Only the failure text comes from outside, so it is the only part escaped; the title and the
  // success line are fixed strings.
  const std::string line = signed_in ? "You can close this tab and return to the app."
                                     : signin_html_escape(failure_text) + " Return to the app and try again.";
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<style>"
         "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
         "background:#0f1117;color:#e6e8ee;font:16px/1.5 system-ui,-apple-system,'Segoe UI',sans-serif}"
         "main{text-align:center;padding:40px}"
         ".brand{display:inline-flex;align-items:center;gap:10px;font-weight:600;font-size:20px;margin-bottom:32px}"
         ".icon{width:32px;height:32px;border-radius:8px;background:#7c3aed;color:#fff;display:inline-flex;"
         "align-items:center;justify-content:center;font-size:20px}"
         "h1{font-size:24px;margin:20px 0 8px}p{color:#a8adbb;margin:0}</style></head>\n<body><main>"
         "<div class=\"brand\"><span class=\"icon\">&#8629;</span>Corvantis</div><div>"
         "<svg width=\"56\" height=\"56\" viewBox=\"0 0 56 56\" aria-hidden=\"true\">" +
         mark + "</svg></div><h1>" + title + "</h1><p>" + line + "</p></main></body></html>\n";
}

// Reason phrase for the status line; only the statuses this file sends have their own phrase.
std::string signin_reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// Builds a complete response with Connection: close, since each connection serves one request.
// Content-Type is sent only with a body, and extra_headers must already end in CRLF, as "Allow:
// GET\r\n" does. Example: 404 with no body gives the status line, Content-Length: 0, the three
// fixed headers and a blank line.
std::string signin_answer(int status, std::string_view body, std::string_view extra_headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + signin_reason(status) + "\r\n";
  if (!body.empty()) out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n";
  out += extra_headers;
  out += "\r\n";
  out += body;
  return out;
}

core::UniqueFd bind_loopback_listener(int& port) {
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "sign-in listener socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::system_error(errno, std::generic_category(), "sign-in listener bind");
  if (::listen(fd.get(), 16) != 0) throw std::system_error(errno, std::generic_category(), "sign-in listener listen");
  socklen_t length = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    throw std::system_error(errno, std::generic_category(), "sign-in listener address");
  port = ntohs(addr.sin_port);
  return fd;
}

// Shared between a flow and the serving thread's poll list; state keys the flow, and nonce must
// match the callback's query.
struct SigninListener {
  core::UniqueFd fd;
  std::string state;
  std::string nonce;
};

// One sign-in attempt. status moves once from "pending" to "error" or "signed_in" through
// finish_locked, which also stamps finished and drops the listener so serve stops polling it.
struct SigninFlow {
  SigninClock::time_point started;
  std::string status = "pending";
  std::optional<std::string> error;
  // Set by the first accepted callback; after that, expiry no longer times the flow out and
  // make_room_locked evicts it last.
  bool callback_received = false;
  SigninClock::time_point finished;
  std::shared_ptr<SigninListener> listener;  // null once closed
};

// One browser connection to a listener; owned by the serving thread.
struct SigninConnection {
  // Reading collects the request, Awaiting holds the browser while the code is exchanged, Writing
  // sends the answer, and Done marks the connection for removal in serve.
  enum class Phase { Reading, Awaiting, Writing, Done };
  core::UniqueFd fd;
  std::string state;
  std::string nonce;
  Phase phase = Phase::Reading;
  std::string in;
  std::string out;
  std::size_t written = 0;
  // When the current phase gives up; serve checks it on each pass and folds it into the poll
  // timeout.
  SigninClock::time_point deadline;

  // Replaces any buffered answer, restarts the write deadline and tries to send at once; a short
  // answer usually completes here and goes straight to Done.
  void answer(std::string bytes) {
    out = std::move(bytes);
    written = 0;
    phase = Phase::Writing;
    deadline = SigninClock::now() + kSigninWriteLimit;
    flush();
  }
  // Sends until the buffer is empty, retrying on EINTR. On EAGAIN it returns still Writing so
  // serve polls for POLLOUT; any other error or a zero-byte send ends the loop as completion does,
  // shutting down the write side and marking the connection Done.
  void flush() {
    while (written < out.size()) {
      ssize_t n = ::send(fd.get(), out.data() + written, out.size() - written, MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        break;
      }
    }
    ::shutdown(fd.get(), SHUT_WR);
    phase = Phase::Done;
  }
};

}  // namespace

// Only these provider names pass; any other makes start throw invalid_argument before a socket is
// opened.
bool is_supported_sign_in_provider(std::string_view provider) { return provider == "github" || provider == "google"; }

// The state behind SignInFlows; enable_shared_from_this lets a pool task keep it alive while an
// exchange is still running.
struct SignInFlows::Impl : std::enable_shared_from_this<SignInFlows::Impl> {
  // An eventfd wakes the serving thread out of poll; missing dependencies fall back to
  // get_installation_id and the shared worker pool.
  explicit Impl(SignInDeps d) : deps(std::move(d)), wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!wake_fd) throw std::system_error(errno, std::generic_category(), "sign-in wake-up descriptor");
    if (!deps.installation_id) deps.installation_id = get_installation_id;
    if (!deps.pool) deps.pool = &core::WorkerPool::shared();
  }

  SignInDeps deps;
  core::UniqueFd wake_fd;
  // Checked at the top of each serve pass; the destructor sets it before waking and joining the
  // thread.
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  std::map<std::string, SigninFlow> flows;  // state -> flow; guarded by mutex
  std::thread server;                       // started with the first flow; guarded by mutex

  // Adds one to the eventfd counter so a blocked poll returns; the write result is ignored because
  // a counter that cannot grow is already readable.
  void wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd.get(), &one, sizeof one);
  }

  // Caller holds mutex. Finishes a flow at most once, so a flow that is no longer pending keeps
  // its first outcome; releasing the listener removes it from the set serve polls.
  void finish_locked(SigninFlow& flow, const std::string& status, std::optional<std::string> error) {
    if (flow.status != "pending") return;
    flow.status = status;
    flow.error = std::move(error);
    flow.finished = SigninClock::now();
    flow.listener.reset();
  }

  // Ends the oldest waiting flows until one more fits; a flow whose code is being exchanged goes last.
  void make_room_locked() {
    auto pending = [](const SigninFlow& f) { return f.status == "pending"; };
    // Counts pending flows on each round. With max_pending 3 and three flows pending, one is
    // erased before the new one is added; a limit of 0 is treated as 1.
    while (static_cast<std::size_t>(std::count_if(flows.begin(), flows.end(),
                                                  [&](const auto& e) { return pending(e.second); })) >=
           std::max<std::size_t>(deps.max_pending, 1)) {
      auto oldest = flows.end();
      for (auto it = flows.begin(); it != flows.end(); ++it) {
        if (!pending(it->second)) continue;
        // Pairs compare callback_received first, so flows still waiting for the browser (false)
        // are chosen before ones being exchanged, and among equals the earlier start is chosen.
        if (oldest == flows.end() || std::pair(it->second.callback_received, it->second.started) <
                                         std::pair(oldest->second.callback_received, oldest->second.started))
          oldest = it;
      }
      // The flow is erased rather than finished, so poll for its state returns nothing afterwards.
      flows.erase(oldest);
    }
  }

  // Times out flows the browser never came back to and drops finished flows kept long enough;
  // returns the next time this has work.
  SigninClock::time_point expire_locked(SigninClock::time_point now) {
    // next starts at the idle bound and shrinks to the earliest timeout or retention end still
    // ahead; a flow started 250 s ago with a 300 s timeout pulls it in to now + 50 s.
    SigninClock::time_point next = now + kSigninIdlePoll;
    for (auto it = flows.begin(); it != flows.end();) {
      SigninFlow& flow = it->second;
      // Flows holding a callback are left to the exchange, so a slow exchange is never reported as
      // a timeout.
      if (flow.status == "pending" && !flow.callback_received) {
        if (now >= flow.started + deps.timeout) {
          finish_locked(flow, "error", "timeout");
        } else {
          next = std::min(next, flow.started + deps.timeout);
        }
      }
      // Runs after the timeout branch, so a flow timed out in this pass starts its retention from
      // now.
      if (flow.status != "pending") {
        if (now >= flow.finished + deps.finished_retention) {
          it = flows.erase(it);
          continue;
        }
        next = std::min(next, flow.finished + deps.finished_retention);
      }
      ++it;
    }
    return next;
  }

  // The first callback with a valid nonce decides; later ones change nothing.
  void deliver(const std::string& state, std::optional<std::string> code, std::optional<std::string> error) {
    {
      std::lock_guard lock(mutex);
      auto it = flows.find(state);
      // Returns silently for unknown, finished or already-called flows, so a repeated callback
      // only waits for and shows the first outcome.
      if (it == flows.end() || it->second.status != "pending" || it->second.callback_received) return;
      it->second.callback_received = true;
      // A provider error wins when both error and code are present.
      if (error) {
        finish_locked(it->second, "error", std::move(error));
        return;
      }
      if (!code) {
        finish_locked(it->second, "error", std::string("no_code"));
        return;
      }
    }
    // The exchange runs outside the lock on the worker pool, and the task holds a shared_ptr to
    // this object. If the pool refuses the task, the flow is finished at once, since with
    // callback_received set no timeout would end it.
    auto self = shared_from_this();
    if (!deps.pool->submit([self, state, code = std::move(*code)] { self->exchange(state, code); })) {
      std::lock_guard lock(mutex);
      if (auto it = flows.find(state); it != flows.end()) finish_locked(it->second, "error", std::string("unexpected:shutting down"));
    }
  }

  // Runs on a pool thread. Tokens reach the session only while the flow still exists, so an
  // evicted or cleared flow does not sign in; client errors become "kind:message" text. The final
  // finish is ignored if the flow is gone or already finished, and wake lets serve answer the
  // waiting browser.
  void exchange(const std::string& state, const std::string& code) {
    std::optional<std::string> error;
    try {
      TokenPair pair = deps.client()->exchange(code, deps.installation_id());
      bool wanted;
      {
        std::lock_guard lock(mutex);
        wanted = flows.count(state) != 0;
      }
      if (wanted) deps.session()->consume_tokens(pair);
    } catch (const LicenseClientError& e) {
      error = e.kind() + ":" + e.what();
    } catch (const std::exception& e) {
      error = std::string("unexpected:") + e.what();
    } catch (...) {
      error = "unexpected:unknown error";
    }
    {
      std::lock_guard lock(mutex);
      if (auto it = flows.find(state); it != flows.end())
        finish_locked(it->second, error ? "error" : "signed_in", std::move(error));
    }
    wake();
  }

  // The page for a connection whose callback was taken, once its flow has an outcome.
  std::optional<std::string> outcome_answer_locked(const SigninConnection& connection) const {
    auto it = flows.find(connection.state);
    // A flow evicted or dropped while the browser waited gets a 400 page.
    if (it == flows.end()) return signin_answer(400, signin_page(false, "This sign-in is no longer active."));
    const SigninFlow& flow = it->second;
    // nullopt keeps the connection Awaiting until a later pass or its deadline.
    if (flow.status == "pending") return std::nullopt;
    if (flow.status == "signed_in") return signin_answer(200, signin_page(true, {}));
    // A failure still answers 200 because the page itself reports the outcome; signin_page escapes
    // the error text.
    return signin_answer(200, signin_page(false, "Sign-in did not complete (" + flow.error.value_or("error") + ")."));
  }

  // Parses only the request line; headers and body are ignored. Checks run in order: a malformed
  // line gives 400, a non-GET 405, any decoded path other than /auth/callback 404, and a wrong
  // nonce a 400 page. A valid callback delivers its code or error and leaves the connection
  // Awaiting for up to 20 s.
  void handle_request(SigninConnection& connection) {
    const std::size_t line_end = connection.in.find("\r\n");
    const std::string line = connection.in.substr(0, line_end);
    const std::size_t first = line.find(' ');
    // second stays npos when there is no first space, which the next line rejects.
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) return connection.answer(signin_answer(400, {}));
    const std::string method = line.substr(0, first);
    const std::string target = line.substr(first + 1, second - first - 1);
    if (method != "GET") return connection.answer(signin_answer(405, {}, "Allow: GET\r\n"));
    const std::size_t question = target.find('?');
    const auto path = http::percent_decode(std::string_view(target).substr(0, question), false);
    if (!path || *path != "/auth/callback") return connection.answer(signin_answer(404, {}));
    const http::QueryParams query(question == std::string::npos ? std::string_view{} : std::string_view(target).substr(question + 1));
    // The state comes from the listener the browser reached, not from the query; only the query's
    // nonce is checked.
    if (!signin_same_secret(query.get("nonce").value_or(""), connection.nonce))
      return connection.answer(signin_answer(400, signin_page(false, "This sign-in link is not valid.")));
    // Empty values count as absent, so a bare "code=" finishes the flow as no_code.
    auto non_empty = [&](std::string_view name) {
      auto value = query.get(name);
      return value && !value->empty() ? value : std::nullopt;
    };
    deliver(connection.state, non_empty("code"), non_empty("error"));
    // Awaiting connections are polled for no events; serve answers one once its flow has an
    // outcome or its deadline passes.
    connection.phase = SigninConnection::Phase::Awaiting;
    connection.deadline = SigninClock::now() + kSigninOutcomeLimit;
  }

  // Drains the socket until EAGAIN; EOF or an error before a full header block ends the connection
  // without an answer. The terminator is searched across the whole buffer, so a request split over
  // several reads still completes.
  void read_from(SigninConnection& connection) {
    char buffer[2048];
    for (;;) {
      ssize_t n = ::recv(connection.fd.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        connection.phase = SigninConnection::Phase::Done;
        return;
      }
      connection.in.append(buffer, static_cast<std::size_t>(n));
      if (connection.in.find("\r\n\r\n") != std::string::npos) return handle_request(connection);
      // Tested only after the terminator search, so the buffer can exceed the limit by less than
      // one 2048-byte read before the 431.
      if (connection.in.size() > kSigninMaxRequestBytes) return connection.answer(signin_answer(431, {}));
    }
  }

  // Accepts until the listener has its full share of open connections or accept4 fails, which
  // includes EAGAIN once the backlog is empty. Each connection copies state and nonce, so it can
  // outlive its listener and flow.
  void accept_from(const SigninListener& listener, std::vector<SigninConnection>& connections) {
    auto open = [&] {
      return static_cast<std::size_t>(std::count_if(connections.begin(), connections.end(),
                                                    [&](const SigninConnection& c) { return c.state == listener.state; }));
    };
    while (open() < kSigninConnectionsPerListener) {
      int fd = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      SigninConnection connection;
      connection.fd.reset(fd);
      connection.state = listener.state;
      connection.nonce = listener.nonce;
      connection.deadline = SigninClock::now() + kSigninReadLimit;
      connections.push_back(std::move(connection));
    }
  }

  // Each pass, under the lock, expires flows, snapshots open listeners and answers Awaiting
  // connections whose flow finished. It then applies deadlines, drops Done connections and polls
  // until the earliest deadline. The shared_ptrs in listening keep each polled listener alive for
  // the pass even if its flow finishes meanwhile.
  void serve() {
    std::vector<SigninConnection> connections;
    while (!stopping) {
      auto now = SigninClock::now();
      std::vector<std::shared_ptr<SigninListener>> listening;
      SigninClock::time_point next;
      {
        std::lock_guard lock(mutex);
        next = expire_locked(now);
        for (auto& entry : flows)
          if (entry.second.listener) listening.push_back(entry.second.listener);
        for (auto& connection : connections)
          if (connection.phase == SigninConnection::Phase::Awaiting)
            if (auto answer = outcome_answer_locked(connection)) connection.answer(std::move(*answer));
      }
      for (auto& connection : connections) {
        // On deadline expiry a Reading or Writing connection is dropped, while an Awaiting one
        // gets a page pointing to the app.
        if (connection.phase == SigninConnection::Phase::Done || now < connection.deadline) continue;
        if (connection.phase == SigninConnection::Phase::Awaiting)
          connection.answer(signin_answer(200, signin_page(false, "Sign-in is taking longer than expected; its outcome shows in the app.")));
        else
          connection.phase = SigninConnection::Phase::Done;
      }
      std::erase_if(connections, [](const SigninConnection& c) { return c.phase == SigninConnection::Phase::Done; });

      // Index 0 is the eventfd, then one entry per listener, then one per connection in vector
      // order; the loops below rely on these offsets.
      std::vector<pollfd> fds{{wake_fd.get(), POLLIN, 0}};
      std::vector<const SigninListener*> polled_listeners;
      for (const auto& listener : listening) {
        fds.push_back({listener->fd.get(), POLLIN, 0});
        polled_listeners.push_back(listener.get());
      }
      const std::size_t first_connection = fds.size();
      for (auto& connection : connections) {
        // Awaiting connections ask for no events, so only POLLERR or POLLHUP can report on them.
        short events = connection.phase == SigninConnection::Phase::Reading ? POLLIN
                       : connection.phase == SigninConnection::Phase::Writing ? POLLOUT
                                                                              : 0;
        fds.push_back({connection.fd.get(), events, 0});
        next = std::min(next, connection.deadline);
      }
      // Rounded up so poll does not wake just before a deadline; a deadline already past clamps to
      // 0 and polls without waiting.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - SigninClock::now()).count();
      int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 60000)));
      // A poll failure other than EINTR is logged and the pass is retried after 100 ms instead of
      // ending the thread.
      if (ready < 0 && errno != EINTR) {
        core::log_error("[auth] sign-in listener poll failed: " + std::system_category().message(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (ready <= 0) continue;
      // Reading the eventfd resets its counter so the next poll blocks again.
      if (fds[0].revents) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_fd.get(), &count, sizeof count);
      }
      // Connections first: accepting may grow the vector the poll entries point into.
      for (std::size_t i = 0; i < connections.size(); ++i) {
        const short revents = fds[first_connection + i].revents;
        SigninConnection& connection = connections[i];
        if (!revents) continue;
        if (connection.phase == SigninConnection::Phase::Reading) {
          read_from(connection);
        } else if (connection.phase == SigninConnection::Phase::Writing) {
          if (revents & (POLLERR | POLLHUP)) connection.phase = SigninConnection::Phase::Done;
          else connection.flush();
        } else if (revents & (POLLERR | POLLHUP)) {
          connection.phase = SigninConnection::Phase::Done;
        }
      }
      // Listener entries start at index 1; the raw pointers stay valid because listening still
      // owns them.
      for (std::size_t i = 0; i < polled_listeners.size(); ++i)
        if (fds[1 + i].revents & POLLIN) accept_from(*polled_listeners[i], connections);
    }
  }

  // Caller holds mutex, so concurrent start calls launch at most one thread. An exception out of
  // serve is logged and ends the thread, and no new one starts while the thread object stays
  // joinable.
  void ensure_serving_locked() {
    if (server.joinable()) return;
    server = std::thread([this] {
      try {
        serve();
      } catch (const std::exception& e) {
        core::log_error(std::string("[auth] sign-in listener stopped: ") + e.what());
      } catch (...) {
        core::log_error("[auth] sign-in listener stopped");
      }
    });
  }
};

SignInFlows::SignInFlows(SignInDeps deps) : impl_(std::make_shared<Impl>(std::move(deps))) {}

// Stops serve before clearing flows: stopping plus wake end the loop at its next check, and the
// thread is moved out under the lock but joined without it, since serve takes the same mutex each
// pass. Exchange tasks still queued keep the state alive and find no flow afterwards.
SignInFlows::~SignInFlows() {
  impl_->stopping = true;
  impl_->wake();
  std::thread server;
  {
    std::lock_guard lock(impl_->mutex);
    server = std::move(impl_->server);
  }
  if (server.joinable()) server.join();
  std::lock_guard lock(impl_->mutex);
  impl_->flows.clear();
}

// Binds the listener and builds the URLs before taking the lock, so a throw from binding or the
// client leaves no flow behind. The callback URL carries the nonce, and the returned state is what
// callers pass to poll.
SignInStart SignInFlows::start(const std::string& provider, const std::optional<std::string>& invite_token) {
  if (!is_supported_sign_in_provider(provider)) throw std::invalid_argument("unsupported_provider");
  auto listener = std::make_shared<SigninListener>();
  int port = 0;
  listener->fd = bind_loopback_listener(port);
  listener->state = core::uuid4_hex();
  listener->nonce = core::to_hex(core::random_bytes(16));

  SignInStart started;
  started.state = listener->state;
  started.callback_url = "http://127.0.0.1:" + std::to_string(port) + "/auth/callback?nonce=" + listener->nonce;
  started.authorize_url =
      impl_->deps.client()->build_authorize_url(provider, impl_->deps.installation_id(), started.callback_url, invite_token);

  SigninFlow flow;
  flow.started = SigninClock::now();
  flow.listener = std::move(listener);
  {
    std::lock_guard lock(impl_->mutex);
    // Making room before emplace keeps the pending count at or below max_pending once the new flow
    // is added.
    impl_->make_room_locked();
    impl_->flows.emplace(started.state, std::move(flow));
    impl_->ensure_serving_locked();
  }
  // Wakes serve so the new listener joins the very next poll set.
  impl_->wake();
  return started;
}

// nullopt for unknown, evicted or expired states; otherwise the current status, with error set
// only on failure.
std::optional<SignInOutcome> SignInFlows::poll(const std::string& state) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->flows.find(state);
  if (it == impl_->flows.end()) return std::nullopt;
  return SignInOutcome{it->second.status, it->second.error};
}

std::size_t SignInFlows::flow_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->flows.size();
}

// A listener stays attached only while its flow is pending, so this counts pending flows.
std::size_t SignInFlows::open_listener_count() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->flows.begin(), impl_->flows.end(), [](const auto& e) { return e.second.listener != nullptr; }));
}

}  // namespace corvantis::account
