/*
 * Tests the HTTP layer's CORS and Host checks through table-driven cases and single scenarios.
 * `origin_allowed` decides whether a page origin is local; `add_cors_headers` and
 * `preflight_response` build response headers from that decision, and `is_preflight` recognises a
 * preflight request. `host_allowed` checks a Host header against local names plus one configured
 * host and an extra list.
 */
#include "corvantis/http/cors.h"

#include <gtest/gtest.h>

namespace corvantis::http {
namespace {

// Each case pairs an Origin header value with whether it must be accepted.
struct OriginCase {
  const char* origin;
  bool allowed;
};

class OriginTest : public ::testing::TestWithParam<OriginCase> {};

// The origin is printed on failure so the failing case can be identified.
TEST_P(OriginTest, MatchesTheLocalOriginsOnly) {
  EXPECT_EQ(origin_allowed(GetParam().origin), GetParam().allowed) << GetParam().origin;
}

INSTANTIATE_TEST_SUITE_P(Origins, OriginTest,
                         ::testing::Values(OriginCase{"tauri://localhost", true},
                                           OriginCase{"http://tauri.localhost", true},
                                           OriginCase{"https://tauri.localhost", true},
                                           OriginCase{"http://localhost", true},
                                           OriginCase{"http://localhost:5173", true},
                                           OriginCase{"https://127.0.0.1:8005", true},
                                           OriginCase{"http://127.0.0.1", true},
                                           OriginCase{"http://localhost.evil.com", false},
                                           OriginCase{"http://evil.localhost", false},
                                           OriginCase{"http://127.0.0.1.evil.com", false},
                                           OriginCase{"https://evil.com", false},
                                           OriginCase{"null", false},
                                           OriginCase{"", false},
                                           OriginCase{"HTTP://localhost", false},
                                           OriginCase{"http://LOCALHOST", false},
                                           OriginCase{"ftp://localhost", false},
                                           OriginCase{"http://localhost:", false},
                                           OriginCase{"http://localhost:80a", false},
                                           OriginCase{"http://localhost/", false},
                                           OriginCase{"http://localhost:5173\n", false},
                                           OriginCase{"http://[::1]:8005", false},
                                           OriginCase{"tauri://localhost@evil.com", false}));

// Builds a request header set holding only Origin.
Headers with_origin(const char* origin) {
  Headers headers;
  headers.set("Origin", origin);
  return headers;
}

// An existing Vary value is extended with ", Origin" rather than replaced.
TEST(CorsHeadersTest, EchoesAnAllowedOriginWithCredentials) {
  Headers response;
  response.set("Vary", "Accept-Encoding");
  add_cors_headers(with_origin("http://localhost:1420"), response);
  EXPECT_EQ(response.get("Access-Control-Allow-Origin"), "http://localhost:1420");
  EXPECT_EQ(response.get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(response.get("Vary"), "Accept-Encoding, Origin");
}

// A refused or missing origin adds no header at all, not even Vary.
TEST(CorsHeadersTest, AddsNothingForOtherOriginsOrNone) {
  for (Headers request : {with_origin("https://evil.com"), with_origin("null"), Headers{}}) {
    Headers response;
    add_cors_headers(request, response);
    EXPECT_TRUE(response.entries().empty());
  }
}

// A request is a preflight only when all three hold: the method is OPTIONS, Origin is present, and
// Access-Control-Request-Method is present.
TEST(PreflightTest, RecognisesOnlyOptionsWithOriginAndRequestedMethod) {
  Headers full = with_origin("http://localhost");
  full.set("Access-Control-Request-Method", "POST");
  EXPECT_TRUE(is_preflight("OPTIONS", full));
  EXPECT_FALSE(is_preflight("POST", full));
  EXPECT_FALSE(is_preflight("OPTIONS", with_origin("http://localhost")));
  Headers no_origin;
  no_origin.set("Access-Control-Request-Method", "POST");
  EXPECT_FALSE(is_preflight("OPTIONS", no_origin));
}

// The method list is fixed and sorted whatever was requested; only PATCH was asked for here, yet
// all seven are returned. The requested headers are echoed back verbatim.
TEST(PreflightTest, AllowedOriginGetsEveryMethodAndItsRequestedHeaders) {
  Headers request = with_origin("tauri://localhost");
  request.set("Access-Control-Request-Method", "PATCH");
  request.set("Access-Control-Request-Headers", "content-type, x-thread-id");
  Response response = preflight_response(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "OK");
  EXPECT_EQ(response.headers.get("Access-Control-Allow-Origin"), "tauri://localhost");
  EXPECT_EQ(response.headers.get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(response.headers.get("Access-Control-Allow-Methods"), "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  EXPECT_EQ(response.headers.get("Access-Control-Allow-Headers"), "content-type, x-thread-id");
  EXPECT_EQ(response.headers.get("Access-Control-Max-Age"), "600");
  EXPECT_EQ(response.headers.get("Vary"), "Origin");
  EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
}

// A refused preflight is a plain 400 that carries no allow-origin header, so the browser blocks
// the real request.
TEST(PreflightTest, OtherOriginIsRefusedWithoutPermission) {
  Headers request = with_origin("http://localhost.evil.com");
  request.set("Access-Control-Request-Method", "POST");
  Response response = preflight_response(request);
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "Disallowed CORS origin");
  EXPECT_FALSE(response.headers.has("Access-Control-Allow-Origin"));
}

// An empty `host` means the request had no Host header.
struct HostCase {
  std::optional<std::string_view> host;
  bool allowed;
};

class HostTest : public ::testing::TestWithParam<HostCase> {};

// The configured host is "backend.internal" and the extras are "Extra.Example:9000" and
// "dev.test". The cases show that the case and port of either side do not matter.
TEST_P(HostTest, AllowsOnlyLocalNamesAndConfiguredHosts) {
  const HostCase& c = GetParam();
  EXPECT_EQ(host_allowed(c.host, "backend.internal", {"Extra.Example:9000", "dev.test"}), c.allowed)
      << c.host.value_or("<none>");
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostTest,
                         ::testing::Values(HostCase{std::nullopt, true},
                                           HostCase{"127.0.0.1:8005", true},
                                           HostCase{"127.0.0.1", true},
                                           HostCase{"10.1.2.3:80", true},
                                           HostCase{"[::1]:8005", true},
                                           HostCase{"[::1]", true},
                                           HostCase{"localhost", true},
                                           HostCase{"LOCALHOST:8005", true},
                                           HostCase{"tauri.localhost", true},
                                           HostCase{"a.b-c.localhost:1", true},
                                           HostCase{"backend.internal:8005", true},
                                           HostCase{"BACKEND.internal", true},
                                           HostCase{"extra.example", true},
                                           HostCase{"dev.test:1234", true},
                                           HostCase{"localhost.evil.com", false},
                                           HostCase{"127.0.0.1.evil.com", false},
                                           HostCase{"evil.com", false},
                                           HostCase{"evil.com:8005", false},
                                           HostCase{"", false},
                                           HostCase{".localhost", false},
                                           HostCase{"-a.localhost", false},
                                           HostCase{"a..localhost", false},
                                           HostCase{"localhost:80:80", false},
                                           HostCase{"localhost:abc", false},
                                           HostCase{"localhost:", false},
                                           HostCase{"::1", false},
                                           HostCase{"[::1", false},
                                           HostCase{"[evil.com]", false},
                                           HostCase{"[::1]x", false},
                                           HostCase{"127.1", false},
                                           HostCase{"backend.internal.evil.com", false}));

// With an empty configured host and no extras, only the local names are still accepted.
TEST(HostTest, NoConfiguredHostsStillAllowsLocalNames) {
  EXPECT_TRUE(host_allowed("localhost:8005", "", {}));
  EXPECT_FALSE(host_allowed("example.com", "", {}));
}

}  // namespace
}  // namespace corvantis::http
