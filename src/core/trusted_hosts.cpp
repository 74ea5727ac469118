/*
 * Reduces http and https addresses to a lower-case origin, which is the scheme, the host and a
 * port only when it is not the scheme's default. It then decides which origins may receive
 * credentials: https anywhere, plain http only on a loopback host. Origins a user confirms are
 * kept sorted and without duplicates in a JSON file under the application home, as strings in a
 * "hosts" array. Every read and rewrite of that file happens under one process-wide mutex, so one
 * confirmation's read, append and write cannot interleave with another's. A project address passes
 * when it matches a built-in address or a confirmed origin.
 */
#include "corvantis/core/trusted_hosts.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "corvantis/core/files.h"
#include "corvantis/core/json.h"
#include "corvantis/core/paths.h"
#include "corvantis/core/text.h"

namespace corvantis::core {
namespace {

// A function-local static, so the mutex exists before its first use whatever the order of static
// initialisation.
std::mutex& trusted_hosts_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Only lower-case letters are accepted because url_origin lowers the whole address before it
// checks the host.
bool host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Every failure yields an empty list rather than an error: an unreadable file, bad JSON, or a
// missing or non-array "hosts". Non-string entries are skipped. Callers hold trusted_hosts_mutex.
std::vector<std::string> read_trusted_origins() {
  std::vector<std::string> origins;
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(trusted_hosts_file());
  } catch (const std::exception&) {
    return origins;
  }
  if (!text) return origins;
  Json document = parse_json_or_discarded(*text);
  if (!document.is_object()) return origins;
  auto hosts = document.find("hosts");
  if (hosts == document.end() || !hosts->is_array()) return origins;
  for (const Json& host : *hosts)
    if (host.is_string()) origins.push_back(host.get<std::string>());
  return origins;
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  const std::string text = to_lower(trim(url));
  std::string scheme;
  for (std::string_view candidate : {"https://", "http://"})
    if (std::string_view(text).starts_with(candidate)) scheme = std::string(candidate.substr(0, candidate.size() - 3));
  if (scheme.empty()) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(scheme.size() + 3);
  // The authority ends at the first '/', '?' or '#'; with none of them, find_first_of gives npos
  // and the rest is taken whole.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;

  std::string_view host = authority;
  std::string_view port;
  // A bracketed host keeps its brackets in the origin, and only hex digits, ':' and '.' may stand
  // between them.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    if (!std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
        }))
      return std::nullopt;
  } else {
    // The first colon splits host from port, so an unbracketed address with a second colon leaves
    // a port containing ':', which the digit check rejects.
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_name_char)) return std::nullopt;
  }
  // A trailing ':' with nothing after it is rejected rather than treated as no port. The
  // five-digit limit also keeps stoi within int range.
  if (!port.empty() || authority.back() == ':') {
    if (!all_digits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535) return std::nullopt;
  }
  std::string origin = scheme + "://" + std::string(host);
  const bool default_port = port.empty() || (scheme == "https" && std::stoi(std::string(port)) == 443) ||
                            (scheme == "http" && std::stoi(std::string(port)) == 80);
  if (!default_port) origin += ":" + std::to_string(std::stoi(std::string(port)));
  return origin;
}

bool origin_is_loopback(std::string_view origin) {
  // Expects an origin shaped as url_origin builds it; the host is the text after "://" up to any
  // port colon.
  auto start = origin.find("://");
  if (start == std::string_view::npos) return false;
  std::string_view host = origin.substr(start + 3);
  // Bracketed ::1 counts as loopback with or without a port.
  if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
  host = host.substr(0, host.find(':'));
  if (host == "localhost") return true;
  // A 127 host needs exactly three dots and only digits between them.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.')
      ++dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return dots == 3;
}

// Returns the reason an address may not carry credentials, or nullopt when it may. The message
// quotes the trimmed input when it is not http(s) at all, and the normalised origin otherwise.
std::optional<std::string> credential_address_problem(std::string_view url) {
  auto origin = url_origin(url);
  if (!origin) return "'" + std::string(trim(url)) + "' is not an http or https address";
  if (origin->starts_with("https://") || origin_is_loopback(*origin)) return std::nullopt;
  return "the address '" + *origin + "' must be https (plain http only on a loopback address)";
}

std::filesystem::path trusted_hosts_file() { return corvantis_home() / "trusted-hosts.json"; }

// Compares normalised origins, so case, a default port or a path in url make no difference. The
// file is reread on every call.
bool host_confirmed(std::string_view url) {
  auto origin = url_origin(url);
  if (!origin) return false;
  std::lock_guard lock(trusted_hosts_mutex());
  const auto origins = read_trusted_origins();
  return std::find(origins.begin(), origins.end(), *origin) != origins.end();
}

void confirm_host(std::string_view url) {
  // Passing this check guarantees url_origin has a value, so the dereference that follows holds.
  if (auto problem = credential_address_problem(url)) throw std::invalid_argument(*problem);
  const std::string origin = *url_origin(url);
  std::lock_guard lock(trusted_hosts_mutex());
  auto origins = read_trusted_origins();
  // An origin already present leaves the file untouched.
  if (std::find(origins.begin(), origins.end(), origin) != origins.end()) return;
  origins.push_back(origin);
  std::sort(origins.begin(), origins.end());
  Json document{{"hosts", origins}};
  // The whole list is rewritten sorted, with owner-only permissions.
  atomic_write(trusted_hosts_file(), document.dump(2) + "\n", AtomicWriteOptions{.mode = 0600});
}

std::optional<std::string> project_address_problem(std::string_view url, const std::vector<std::string>& builtin,
                                                   std::string_view how_to_confirm) {
  // Credential rules come first, so even a built-in address must be https or loopback. A built-in
  // entry that url_origin rejects never matches.
  if (auto problem = credential_address_problem(url)) return problem;
  const std::string origin = *url_origin(url);
  for (const std::string& known : builtin)
    if (url_origin(known) == origin) return std::nullopt;
  if (host_confirmed(url)) return std::nullopt;
  std::string text = "the host '" + origin + "' is named only by the project's settings and is not confirmed on this machine";
  if (!how_to_confirm.empty()) text += "; " + std::string(how_to_confirm);
  return text;
}

}  // namespace corvantis::core
