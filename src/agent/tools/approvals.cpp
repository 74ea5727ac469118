/*
 * Implements the approval gates. The shell gate pauses a run_shell call with an editable card,
 * then turns the user's resume value into either the command to run or a blocked result. The
 * request_approval tool pauses with a review summary and returns the decision. shell_approval_gate
 * runs the proposed command without pausing when the context has no interrupt, or when
 * auto-approve applies to a call that is not resuming. Per-thread auto-approve overrides live in a
 * mutex-guarded map, and lookups fall back to an environment switch when a thread has no override.
 */
#include "corvantis/agent/tools/approvals.h"

#include <stdexcept>

#include "corvantis/core/env.h"
#include "corvantis/core/text.h"

namespace corvantis::agent {

using core::Json;

namespace {

// fold_status spots blocked tool results by looking for this "blocked": true field in their
// previews.
Json approvals_denial(const std::string& reason, const std::string& proposed) {
  return Json{{"blocked", true}, {"reason", reason}, {"command", proposed}};
}

// Values that say "no" without saying how. The resume route never passes null on, but a gate must not
// read silence as consent.
bool approvals_says_no(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  // Both 0 and 0.0 deny; any other number counts as consent. Objects never count as "no" here;
  // they are read by their "type".
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array()) return value.empty();
  return false;
}

std::optional<std::string> approvals_text_at(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  // The text is trimmed, so "  ls  " becomes "ls" and a whitespace-only value becomes "".
  return std::string(core::trim(it->get_ref<const std::string&>()));
}

ShellGateOutcome approvals_apply_shell_resume(const Json& resume, const std::string& proposed) {
  // false, null, 0, "" and [] deny with kUserDenied. true, 1 or "yes" are not objects, so the
  // proposed command runs unchanged.
  if (approvals_says_no(resume)) return {std::nullopt, approvals_denial(kUserDenied, proposed)};
  if (!resume.is_object()) return {proposed, nullptr};
  const Json type = resume.value("type", Json());
  if (type == "ignore") {
    std::optional<std::string> reason = approvals_text_at(resume, "reason");
    // An ignore whose reason is missing or only whitespace uses kUserDenied.
    return {std::nullopt, approvals_denial(reason && !reason->empty() ? *reason : kUserDenied, proposed)};
  }
  if (type == "edit") {
    std::optional<std::string> edited = approvals_text_at(resume, "command_to_exe");
    // An edit without a non-empty command_to_exe falls through and runs the proposed command, as
    // does any other type such as "accept".
    if (edited && !edited->empty()) return {*edited, nullptr};
  }
  return {proposed, nullptr};
}

Json approvals_shell_pause(const ToolContext& ctx, const std::string& proposed) {
  // The card allows accept, edit and ignore, but not a free-text response.
  return Json{{"tool_call_id", ctx.tool_call_id},
              {"action_request", Json{{"action", "run_shell"}, {"args", Json{{"command_to_exe", proposed}}}}},
              {"config", Json{{"allow_accept", true}, {"allow_edit", true}, {"allow_ignore", true}, {"allow_respond", false}}},
              {"command", proposed}};
}

class RequestApprovalTool final : public Tool {
 public:
  ToolDefinition definition() const override {
    const Json text{{"type", "string"}};
    return ToolDefinition{
        "request_approval",
        "Pause and ask the user to approve or reject the current work. Returns the user's decision: `approved` "
        "(boolean) and an optional `feedback` with the changes asked for.",
        Json{{"type", "object"},
             {"properties",
              Json{{"summary", Json{{"type", "string"},
                                    {"description", "One paragraph describing what is under review."}}},
                   {"artifact_paths", Json{{"type", "array"},
                                           {"items", text},
                                           {"description", "Project-relative paths of the files shown to the reviewer."}}},
                   {"phase", Json{{"type", "string"},
                                  {"description", "The workflow phase id, when this is a workflow gate."}}},
                   {"required_role", Json{{"type", "string"},
                                          {"description", "The role that must approve, e.g. \"architect\" or \"business\"."}}}}},
             {"required", Json::array({"summary"})}}};
  }

  Json invoke(const Json& args, ToolContext& ctx) override {
    auto summary = args.find("summary");
    if (summary == args.end() || !summary->is_string()) return Json{{"error", "summary must be a string"}};
    Json paths = Json::array();
    // A null "artifact_paths" is treated as absent.
    if (auto it = args.find("artifact_paths"); it != args.end() && !it->is_null()) {
      bool all_text = it->is_array();
      // For a non-array, the loop runs over an empty array and all_text is already false, so the
      // error below is returned.
      for (const Json& path : all_text ? *it : Json::array()) all_text = all_text && path.is_string();
      if (!all_text) return Json{{"error", "artifact_paths must be a list of strings"}};
      paths = *it;
    }
    Json phase = nullptr, role = nullptr;
    // A null phase or role is treated as absent, and any other non-string is an error.
    for (auto [name, slot] : {std::pair{"phase", &phase}, std::pair{"required_role", &role}}) {
      auto it = args.find(name);
      if (it == args.end() || it->is_null()) continue;
      if (!it->is_string()) return Json{{"error", std::string(name) + " must be a string"}};
      *slot = *it;
    }
    Json pause{{"kind", "approval"}, {"summary", *summary}, {"artifact_paths", std::move(paths)}, {"phase", std::move(phase)},
               {"required_role", std::move(role)}};
    // The user's resume value is normalised by approval_decision.
    return approval_decision(ctx.interrupt(pause));
  }
};

}  // namespace

// Auto-approve is off unless the environment switch turns it on; the switch is read on every call.
bool auto_approve_default() { return core::Env::switch_on(kAutoApproveShellVariable, false); }

bool AutoApproveRegistry::is_auto_approve(const std::optional<std::string>& thread_id) const {
  if (thread_id && !thread_id->empty()) {
    // An empty or missing thread id, or a thread with no override, uses the environment default.
    if (std::optional<bool> choice = get(*thread_id)) return *choice;
  }
  return auto_approve_default();
}

void AutoApproveRegistry::set(const std::string& thread_id, bool enabled) {
  // The check runs before the lock, so an empty id never reaches the map.
  if (thread_id.empty()) throw std::invalid_argument("thread_id is required");
  std::lock_guard lock(mutex_);
  overrides_[thread_id] = enabled;
}

void AutoApproveRegistry::clear(const std::string& thread_id) {
  std::lock_guard lock(mutex_);
  overrides_.erase(thread_id);
}

std::optional<bool> AutoApproveRegistry::get(const std::string& thread_id) const {
  std::lock_guard lock(mutex_);
  auto it = overrides_.find(thread_id);
  if (it == overrides_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, bool> AutoApproveRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so callers can read it without holding the mutex.
  return overrides_;
}

AutoApproveRegistry& auto_approve_registry() {
  // A function-local static: one registry per process, built on first use.
  static AutoApproveRegistry registry;
  return registry;
}

ShellGateOutcome shell_approval_gate(ToolContext& ctx, const std::string& proposed, const AutoApproveRegistry& registry) {
  // Without an interrupt the gate cannot pause, so the proposed command runs as is.
  if (!ctx.interrupt) return {proposed, nullptr};
  // A resumed call was paused because it needed the user's answer; that answer decides, even if
  // auto-approve was switched on while the card was showing.
  if (!ctx.resuming && registry.is_auto_approve(ctx.thread_id)) return {proposed, nullptr};
  return approvals_apply_shell_resume(ctx.interrupt(approvals_shell_pause(ctx, proposed)), proposed);
}

ShellApprovalGate make_shell_approval_gate() {
  return [](ToolContext& ctx, const std::string& proposed) {
    return shell_approval_gate(ctx, proposed, auto_approve_registry());
  };
}

Json approval_decision(const Json& resume_value) {
  if (resume_value.is_object()) return resume_value;
  // A boolean becomes {"approved": value}. A string means not approved, with the string as
  // feedback. An object is passed through unchanged.
  if (resume_value.is_boolean()) return Json{{"approved", resume_value.get<bool>()}};
  if (resume_value.is_string()) return Json{{"approved", false}, {"feedback", resume_value}};
  return Json{{"approved", true}};
}

std::shared_ptr<Tool> make_request_approval_tool() { return std::make_shared<RequestApprovalTool>(); }

}  // namespace corvantis::agent
