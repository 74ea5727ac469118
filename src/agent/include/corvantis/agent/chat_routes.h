// POST /chat, POST /resume and POST /threads/{thread_id}/stop of the agent router (mounted at /api/agent), and the project
// resolution they share with other agent routes.
//
// Thread-safety: the handlers are called concurrently by the server; the registry and resolver they
// hold must outlive the router and be safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "corvantis/agent/executor.h"
#include "corvantis/agent/turn_registry.h"
#include "corvantis/framework/framework_adapter.h"
#include "corvantis/http/router.h"

namespace corvantis::agent {

using ProjectPair = std::pair<OptionalText, OptionalText>;  // (project id, project root)
using ProjectResolver = std::function<ProjectPair(const std::string& slug)>;

// (null, null) for an empty slug; (slug, null) when the framework cannot tell the project's status;
// otherwise (slug, the status's project.local_path, else its top-level local_path, else null).
ProjectPair resolve_project(framework::FrameworkAdapter& adapter, const std::string& slug);

// The language of a chat turn: `language`, else CORVANTIS_LANGUAGE, else "en", cut at the first "-".
std::string turn_language(const std::optional<std::string>& language);

// The project a thread's saved state belongs to (nullopt when none or unknown).
using PausedProject = std::function<OptionalText(const std::string& thread_id)>;

// POST /chat and /resume run one turn per thread at a time (`turns`, shared with the status route);
// POST /threads/{thread_id}/stop cancels the thread's running turn. A resume that names no project
// runs in the project the thread paused in (`paused_project`), so an approved command runs where it
// was proposed.
void register_chat_routes(http::Router& router, ExecutorRegistry& executors, ProjectResolver resolve,
                          std::shared_ptr<TurnRegistry> turns, PausedProject paused_project = nullptr);

}  // namespace corvantis::agent
