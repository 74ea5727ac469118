// Hosts this machine's user has confirmed for credentials. A project's own settings files travel with
// the repository, so an API address that only such a file names must not receive the user's token or
// key until the user has set that address here (saving a project's integration or model settings
// records its host). The list lives in ~/.corvantis/trusted-hosts.json, owner-only.
//
// Thread-safe: writers are serialised; readers read the file on every check.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::core {

// The origin of an absolute http or https address: "scheme://host" plus ":port" when it is not the
// scheme's default, lower-case. Nullopt when `url` is not such an address, or when its authority holds
// user information, a backslash, a space or a character no host name has.
std::optional<std::string> url_origin(std::string_view url);

// True for an origin whose host is localhost, 127.x.y.z or [::1].
bool origin_is_loopback(std::string_view origin);

// Why `url` may not carry a credential at all: not an http(s) address, or plain http to a host that is
// not a loopback address. Nullopt when it may.
std::optional<std::string> credential_address_problem(std::string_view url);

std::filesystem::path trusted_hosts_file();

// True when the origin of `url` is on the list.
bool host_confirmed(std::string_view url);

// Adds the origin of `url` to the list (kept sorted, written atomically, mode 0600). Throws
// std::invalid_argument with credential_address_problem's text for an address that may not carry a
// credential.
void confirm_host(std::string_view url);

// The check made before a credential goes to an address that a project's settings name. Addresses in
// `builtin` (the service's public host, the one an environment variable sets) need no confirmation;
// any other must pass credential_address_problem and be on the list. Nullopt when `url` may be used,
// else a text naming the host and, with `how_to_confirm`, how the user confirms it.
std::optional<std::string> project_address_problem(std::string_view url, const std::vector<std::string>& builtin,
                                                   std::string_view how_to_confirm);

}  // namespace corvantis::core
