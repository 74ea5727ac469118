#include "corvantis/mcp/config.h"

namespace corvantis::mcp {

std::vector<std::string> referenced_secret_names() { return {}; }

}  // namespace corvantis::mcp
