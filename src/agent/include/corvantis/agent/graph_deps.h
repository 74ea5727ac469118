// What a compiled agent graph needs from the rest of the backend: the model, the tool set, the
// conversation store, the budget arithmetic and the prompt texts. The application fills one GraphDeps
// at start-up; tests fill it with scripted fakes.
//
// The functions are called from any thread and must be safe for concurrent calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvantis/agent/chat_model.h"
#include "corvantis/agent/checkpointer.h"
#include "corvantis/agent/prompt_source.h"
#include "corvantis/agent/tool.h"
#include "corvantis/core/json.h"

namespace corvantis::agent {

using OptionalText = std::optional<std::string>;

// The main model of a graph.
struct ModelChoice {
  std::shared_ptr<ChatModel> model;
  std::string model_name;   // the name usage is priced under
  bool compaction = false;  // server-side compaction enabled for this model
};

// The model that writes conversation summaries, as configured for a project.
struct SummaryChoice {
  std::shared_ptr<ChatModel> model;  // null: the main model summarises
  std::optional<std::string> spec;   // the configured spec, which its usage is priced under; none: the main model's name
};

struct GraphDeps {
  // Chooses the main model for a project root. Throws when no model can be chosen (the message then
  // reaches the user as the turn's error).
  std::function<ModelChoice(const OptionalText& project_root)> pick_model;
  // The summary model for a project root. Optional (the main model summarises when empty).
  std::function<SummaryChoice(const OptionalText& project_root)> pick_summary_model;
  // The tool set of a project, in the order the definitions are sent to the model. Optional.
  std::function<ToolSet(const OptionalText& project_id, const OptionalText& project_root)> tools;
  // The process-wide conversation store, opened on first use.
  std::function<std::shared_ptr<Checkpointer>()> checkpointer;
  // The budget with one call's usage folded in, priced under `model`.
  std::function<core::Json(const core::Json& budget, const core::Json& usage, const std::string& model)>
      fold_budget;
  // The per-thread cost cap in US dollars, or nullopt for none. Optional (no cap when empty).
  std::function<std::optional<double>()> max_cost;
  PromptSource prompts = default_prompt_source();
};

}  // namespace corvantis::agent
