// The workflow tools: list, inspect, create, take over, provision and check projects through the active
// framework adapter, without knowing which framework stands behind it. They are not bound to a
// project; the model names one by its slug.
//
// Every call asks `adapter` for the adapter afresh, so a change of the active framework reaches the
// next call. A failure to obtain it throws (the tools node turns that into an error result); a failure
// of the workflow operation comes back as a result: {"error": message, "status_code": exit code} for a
// FrameworkError, {"error": message} for anything else. Bad arguments give {"error": ...} before the
// adapter is asked for.
//
// The tools keep nothing but the getter: safe for concurrent calls when the getter is.
#pragma once

#include <functional>
#include <memory>

#include "corvantis/agent/tool.h"
#include "corvantis/framework/framework_adapter.h"

namespace corvantis::agent {

using AdapterGetter = std::function<std::shared_ptr<framework::FrameworkAdapter>()>;

// {list_projects, get_project, create_project, takeover_project, provision_project, doctor}, in that
// order. The assembly passes framework::get_adapter.
ToolSet make_workflow_tools(AdapterGetter adapter);

}  // namespace corvantis::agent
