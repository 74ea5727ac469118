/*
 * Runs HTTP exchanges through libcurl easy handles on the calling thread, either collecting the
 * whole body (send) or passing it to caller callbacks as it arrives (stream). Both fill an
 * Exchange, lease a handle from a small pool, configure it and call curl_easy_perform; libcurl's
 * header, body and progress callbacks write status, headers and activity times into that Exchange.
 * A declining or throwing caller callback, a stop request or an idle gap aborts the transfer, and
 * throw_failure turns the recorded cause, or else the CURLcode, into a TransportError.
 */
#include "corvantis/net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace corvantis::net {
namespace {

using Clock = std::chrono::steady_clock;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Read once per exchange in configure, so a new path affects only exchanges configured afterwards;
// empty leaves libcurl's default CA store.
std::mutex g_ca_mutex;
std::string g_ca_bundle;

// call_once makes curl_global_init run exactly once even when transports are built on several
// threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl passes header lines with their line ending, hence CR and LF are also stripped at the
// back.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// State of one exchange, shared with libcurl's callbacks. Exceptions must not cross libcurl's C
// frames, so a callback that throws parks the exception here and aborts the transfer.
struct Exchange {
  // Both null for send; for stream they point at the caller's callbacks, which live for the whole
  // stream call.
  const ResponseStartCallback* on_start = nullptr;
  const BodyChunkCallback* on_chunk = nullptr;
  bool collect_body = false;
  HttpResponse response;
  // Set once on_start has been offered the response; header lines after that are trailers.
  bool started = false;
  // Abort causes; throw_failure checks a parked exception first, then aborted, then idle_expired.
  bool aborted = false;
  bool idle_expired = false;
  std::exception_ptr error;
  std::chrono::milliseconds idle{0};
  std::stop_token stop;
  Clock::time_point last_activity = Clock::now();
  // Upload count at the previous progress call, so only growth counts as activity.
  curl_off_t last_uploaded = 0;

  // Runs a caller callback; false when it declined or threw.
  template <typename F>
  bool call(F&& callback) {
    try {
      if (callback()) return true;
      aborted = true;
    } catch (...) {
      error = std::current_exception();
    }
    return false;
  }

  // started is set before calling, so on_start is offered the response at most once; a null
  // pointer or empty function accepts it.
  bool start() {
    started = true;
    if (!on_start || !*on_start) return true;
    return call([&] { return (*on_start)(response.status, response.headers); });
  }
};

// Returning anything other than length makes libcurl fail the transfer; 0 is used to abort.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  ex.last_activity = Clock::now();
  if (ex.started) return length;  // trailers of a chunked body
  std::string_view line = trim(std::string_view(data, length));
  // Example: "HTTP/1.1 200 OK" gives the three characters after the first space, "200", so status
  // 200; "HTTP/2 204" gives 204. A final status line after an interim 1xx clears the headers
  // gathered so far.
  if (line.starts_with("HTTP/")) {  // a new response: an interim 1xx may come first
    ex.response.headers.clear();
    auto space = line.find(' ');
    ex.response.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return length;
  }
  if (line.empty()) {
    // The blank line ending an interim 1xx block is not the end of the response, so start waits
    // for the final one.
    if (ex.response.status >= 100 && ex.response.status < 200) return length;
    return ex.start() ? length : 0;
  }
  // Tests raw data, not the trimmed line, because trim removed the leading whitespace that marks a
  // folded line.
  if ((data[0] == ' ' || data[0] == '\t') && !ex.response.headers.empty()) {  // folded continuation
    ex.response.headers.back().second += " " + std::string(line);
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string name(trim(line.substr(0, colon)));
  // Names are lower-cased and values trimmed; repeated names stay as separate entries in arrival
  // order.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  ex.response.headers.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  ex.last_activity = Clock::now();
  // Offers the response first if on_header has not already done so.
  if (!ex.started && !ex.start()) return 0;
  if (ex.collect_body) {
    ex.response.body.append(data, length);
    return length;
  }
  // Without a chunk callback the body is read and discarded; in stream mode response.body stays
  // empty.
  if (!ex.on_chunk || !*ex.on_chunk) return length;
  return ex.call([&] { return (*ex.on_chunk)(std::string_view(data, length)); }) ? length : 0;
}

// Called by libcurl at least about once a second; enforces the idle limit.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& ex = *static_cast<Exchange*>(user);
  // A stop request is reported as Aborted, not Timeout.
  if (ex.stop.stop_requested()) {
    ex.aborted = true;
    return 1;
  }
  auto now = Clock::now();
  // Downloads refresh last_activity in the header and body callbacks; here only upload growth
  // does, so sending a slow request body does not count as idle.
  if (uploaded != ex.last_uploaded) {
    ex.last_uploaded = uploaded;
    ex.last_activity = now;
  }
  // An idle of zero disables the check. Example: idle 30000 ms with the last byte 31 s ago sets
  // idle_expired and returns 1, which throw_failure reports as Timeout.
  if (ex.idle.count() > 0 && now - ex.last_activity > ex.idle) {
    ex.idle_expired = true;
    return 1;
  }
  return 0;
}

// Case-insensitive over ASCII; the four-iterator std::equal also requires equal lengths.
bool has_header(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& field) {
    return std::equal(field.first.begin(), field.first.end(), name.begin(), name.end(),
                      [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
  });
}

// release before reset: for a non-empty list curl_slist_append returns the same head, and reset
// with the pointer already held would free the list.
SlistPtr header_list(const HttpRequest& request) {
  SlistPtr list(nullptr, curl_slist_free_all);
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) throw TransportError(TransportError::Kind::Other, "out of memory building request headers");
    list.release();
    list.reset(next);
  };
  // Rejects empty names, CR, LF or NUL anywhere, and colon, space or tab in names, so no field can
  // split into extra header lines.
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || (name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
        name.find_first_of(": \t") != std::string::npos)
      throw TransportError(TransportError::Kind::Other, "invalid request header name or value: " + name);
    append(value.empty() ? name + ";" : name + ": " + value);  // "Name;" sends an empty value
  }
  append("Expect:");  // no 100-continue round trip before the body
  if (!has_header(request, "Content-Type")) append("Content-Type:");  // never libcurl's form default
  return list;
}

// A bodiless GET keeps libcurl's default; other methods except POST are sent as a custom method
// word, and any method with a body, or POST, PUT and PATCH, gets the body with an explicit size so
// NUL bytes inside it are kept.
void set_method(CURL* curl, const HttpRequest& request) {
  const std::string& method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    return;
  }
  if (method == "GET" && request.body.empty()) return;
  if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // libcurl does not copy POSTFIELDS, so request.body must outlive curl_easy_perform; it does,
    // since exchange holds the request by reference.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  }
}

// The handle was reset on release, so every needed option is set again on each exchange.
void configure(CURL* curl, const HttpRequest& request, Exchange& ex, curl_slist* headers, char* error_buffer) {
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Only http and https URLs; with FOLLOWLOCATION off a redirect comes back as the 3xx response
  // itself.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which matters when several threads run
  // transfers.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // An empty string offers every encoding libcurl supports and decodes the body automatically.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps a proxy's CONNECT reply out of on_header, so its status line is never taken for the
  // server's.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "corvantis-backend");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl copies string options, so the local ca may go out of scope after this call.
  if (std::string ca = default_ca_bundle(); !ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  set_method(curl, request);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
  // Progress must be enabled for the transfer-info callback, and so the stop and idle checks, to
  // run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

TransportError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return TransportError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return TransportError::Kind::Tls;
    default:
      return TransportError::Kind::Other;
  }
}

// Example: a CURLE_COULDNT_CONNECT with nothing parked becomes a Connect error carrying
// curl_easy_strerror's text, plus the error buffer's detail when libcurl filled it.
[[noreturn]] void throw_failure(CURLcode code, const Exchange& ex, const char* error_buffer) {
  if (ex.error) std::rethrow_exception(ex.error);
  if (ex.aborted) throw TransportError(TransportError::Kind::Aborted, "the exchange was aborted by the caller");
  if (ex.idle_expired)
    throw TransportError(TransportError::Kind::Timeout,
                         "no data received for " + std::to_string(ex.idle.count()) + " ms");
  std::string message = curl_easy_strerror(code);
  if (error_buffer[0] != '\0') message += std::string(": ") + error_buffer;
  throw TransportError(kind_of(code), message);
}

}  // namespace

void set_default_ca_bundle(const std::string& path) {
  std::lock_guard lock(g_ca_mutex);
  g_ca_bundle = path;
}

std::string default_ca_bundle() {
  std::lock_guard lock(g_ca_mutex);
  return g_ca_bundle;
}

// Idle easy handles, most recently used first, so a new exchange to the same host finds the
// connection the last one left open in the handle's connection cache.
struct CurlTransport::HandlePool {
  // Handles released beyond eight idle ones are cleaned up instead of kept.
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mutex;
  std::vector<CURL*> idle;

  ~HandlePool() {
    for (CURL* curl : idle) curl_easy_cleanup(curl);
  }

  // Headers are built and checked before a handle is leased; Lease returns the handle to the pool
  // on every exit, including throws.
  HttpResponse exchange(const HttpRequest& request, Exchange& ex) {
    SlistPtr headers = header_list(request);
    struct Lease {
      HandlePool& pool;
      CURL* curl;
      ~Lease() { pool.release(curl); }
    } lease{*this, acquire()};
    // Zeroed so an empty first byte means libcurl wrote no detail.
    char error_buffer[CURL_ERROR_SIZE] = {};
    ex.idle = request.idle_timeout;
    ex.stop = request.stop;
    ex.last_activity = Clock::now();
    configure(lease.curl, request, ex, headers.get(), error_buffer);
    CURLcode code = curl_easy_perform(lease.curl);
    if (code != CURLE_OK || ex.error) throw_failure(code, ex, error_buffer);
    long status = 0;
    // The status libcurl reports after the transfer replaces the one on_header parsed.
    curl_easy_getinfo(lease.curl, CURLINFO_RESPONSE_CODE, &status);
    ex.response.status = static_cast<int>(status);
    // If neither callback started the response, on_start is offered it now with the final status;
    // a decline throws Aborted and a throw is rethrown.
    if (!ex.started && !ex.start()) throw_failure(code, ex, error_buffer);
    return std::move(ex.response);
  }

  // The lock covers only the pop; a new handle is created outside it.
  CURL* acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* curl = idle.back();
        idle.pop_back();
        return curl;
      }
    }
    CURL* curl = curl_easy_init();
    if (!curl) throw TransportError(TransportError::Kind::Other, "cannot create a libcurl handle");
    return curl;
  }

  void release(CURL* curl) {
    curl_easy_reset(curl);  // keeps the handle's open connections and caches
    std::unique_lock lock(mutex);
    if (idle.size() < kMaxIdle) {
      idle.push_back(curl);
      return;
    }
    // The surplus handle is cleaned up after unlocking, so other threads are not held up by it.
    lock.unlock();
    curl_easy_cleanup(curl);
  }
};

CurlTransport::CurlTransport() : pool_(std::make_unique<HandlePool>()) { global_init(); }

CurlTransport::~CurlTransport() = default;

HttpResponse CurlTransport::send(const HttpRequest& request) {
  Exchange ex;
  ex.collect_body = true;
  return pool_->exchange(request, ex);
}

// The callbacks are held by pointer only for the duration of this call.
HttpResponse CurlTransport::stream(const HttpRequest& request, const ResponseStartCallback& on_start,
                                   const BodyChunkCallback& on_chunk) {
  Exchange ex;
  ex.on_start = &on_start;
  ex.on_chunk = &on_chunk;
  return pool_->exchange(request, ex);
}

CurlTransport& CurlTransport::shared() {
  static auto* instance = new CurlTransport();  // never destroyed: callers may run during exit
  return *instance;
}

}  // namespace corvantis::net
