// Placeholder until the catalog lands: no providers.
#include "corvantis/connections/catalog.h"

#include <stdexcept>

namespace corvantis::connections {

std::vector<core::Json> list_providers(const std::string& kind) {
  if (kind != "tracker" && kind != "vcs" && kind != "llm") throw std::invalid_argument("unknown provider kind '" + kind + "'");
  return {};
}
std::optional<core::Json> find_provider(const std::string&, const std::string&) { return std::nullopt; }
std::vector<std::string> required_secret_names(const std::string&, const std::string&) { return {}; }
std::vector<std::string> all_secret_names_for_kind(const std::string&) { return {}; }
std::vector<std::string> all_secret_names() { return {}; }
core::Json catalog() { return core::Json{{"tracker", core::Json::array()}, {"vcs", core::Json::array()}, {"llm", core::Json::array()}}; }

}  // namespace corvantis::connections
