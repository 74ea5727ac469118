#include "corvantis/telemetry/analytics.h"

namespace corvantis::telemetry {

void capture(const std::string&, const core::Json&, const std::optional<std::string>&) {}

}  // namespace corvantis::telemetry
