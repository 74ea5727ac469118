/*
 * Turns an approval request into a record for the account service and attaches the service's
 * answer to it. enrich_approval checks for a signed-in session, approval_record builds title,
 * assignee role, attempt id and markdown content from the artifacts under the project root, and
 * bridge_post sends the record, yielding the new id or null. Failures are logged with the access
 * token redacted and return the caller's value unchanged or with a null approval_id.
 */
#include "corvantis/agent/approval_bridge.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "corvantis/core/files.h"
#include "corvantis/core/log.h"
#include "corvantis/core/text.h"

namespace corvantis::agent {

using core::Json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kEmDash = "\xE2\x80\x94";
// How much of an error answer's body a log line shows.
constexpr std::size_t kLoggedBodyChars = 500;

std::optional<std::string> bridge_text_at(const Json& value, const char* key) {
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> bridge_non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

Json bridge_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

bool bridge_is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The text of a file's start as read, or nullopt when it is not UTF-8. When the read stopped at the
// limit the last character may be cut: the up to three bytes of such a piece are dropped, and a line
// says how much of the file is shown.
std::optional<std::string> bridge_artifact_text(const core::FilePrefix& file) {
  const bool cut = file.size > file.data.size();
  const std::string_view data = file.data;
  // Tries dropping none, then up to three trailing bytes of a cut read, keeping the longest valid
  // prefix; an uncut read must be valid as it is. Example: a 4-byte character split after 2 bytes
  // at the limit fails with 0 or 1 dropped and succeeds with 2.
  for (std::size_t drop = 0; drop <= (cut ? 3u : 0u) && drop <= data.size(); ++drop) {
    const std::string_view kept = data.substr(0, data.size() - drop);
    if (!core::is_valid_utf8(kept)) continue;
    std::string text(kept);
    if (cut) {
      text += "\n\n_(only the first " + core::with_thousands(static_cast<long long>(kept.size())) + " of " +
              core::with_thousands(static_cast<long long>(file.size)) + " bytes are shown)_";
    }
    return text;
  }
  return std::nullopt;
}

// The artifact's text, or nullopt when it is left out (see approval_content_md).
std::optional<std::string> bridge_read_artifact(const fs::path& root, const std::string& path) {
  // Paths that do not resolve or that land outside root are skipped, as are unreadable and
  // non-regular files.
  std::optional<fs::path> target = core::resolve_path(root, path);
  if (!target || !core::is_within(root, *target)) return std::nullopt;
  core::FilePrefix file;
  try {
    file = core::read_file_prefix(*target, kArtifactReadLimit);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!file.regular) return std::nullopt;
  std::optional<std::string> text = bridge_artifact_text(file);
  if (!text) core::log_warning("approval bridge: artifact " + path + " left out of the record: not UTF-8 text");
  return text;
}

// A log line must never show the access token, not even inside an error text or a body the account
// service echoed.
std::string bridge_redacted(const std::string& text, const std::string& token) {
  return token.empty() ? text : core::replace_all(text, token, "[redacted]");
}

// An integer id becomes its decimal text, so the result is a string or null.
Json bridge_approval_id(const Json& body) {
  if (!body.is_object()) return nullptr;
  auto id = body.find("id");
  if (id == body.end()) return nullptr;
  if (id->is_string()) return *id;
  if (id->is_number_integer()) return id->dump();
  return nullptr;
}

// The record's id, or null when the service could not be reached or refused the record.
Json bridge_post(ApprovalAccount& account, const Json& record, const std::string& token, const std::string& about) {
  try {
    ApprovalPostResult answer = account.create_approval(record, token);
    // Any status below 400 counts as success, even when the body has no usable id, which then
    // yields null.
    if (answer.status < 400) return bridge_approval_id(answer.body);
    core::log_warning(bridge_redacted("approval bridge: the account service answered " + std::to_string(answer.status) +
                                          " for " + about + ": " + core::utf8_prefix(answer.body.dump(), kLoggedBodyChars),
                                      token));
  } catch (const std::exception& e) {
    core::log_warning(bridge_redacted("approval bridge: could not register " + about + ": " + e.what(), token));
  }
  return nullptr;
}

}  // namespace

std::string assignee_role(const std::optional<std::string>& phase, const std::optional<std::string>& required_role) {
  if (required_role && !required_role->empty()) return *required_role;
  if (!phase) return "any";
  // A non-empty required_role overrides these lists; a missing phase or one in neither list goes
  // to "any".
  static const char* const business[] = {"business_signoff", "deploy_production"};
  static const char* const architect[] = {"prd", "ux_design", "estimation", "architecture", "sprint_planning",
                                          "epics_and_stories"};
  auto listed = [&](const auto& phases) {
    return std::any_of(std::begin(phases), std::end(phases), [&](const char* name) { return *phase == name; });
  };
  if (listed(business)) return "business";
  if (listed(architect)) return "architect";
  return "any";
}

// Underscores become spaces and each ASCII word is title-cased; phase "ux_design" with slug "shop"
// gives "Ux Design", a dash, then "shop".
std::string approval_title(const std::optional<std::string>& phase, const std::optional<std::string>& project_slug) {
  std::string words = phase && !phase->empty() ? *phase : "approval";
  std::replace(words.begin(), words.end(), '_', ' ');
  std::string title(core::trim(words));
  if (title.empty()) title = "approval";
  bool in_word = false;
  for (char& c : title) {
    const auto byte = static_cast<unsigned char>(c);
    if (bridge_is_ascii_letter(byte)) {
      c = static_cast<char>(in_word ? std::tolower(byte) : std::toupper(byte));
      in_word = true;
    } else {
      // A non-ASCII character continues a word and keeps its case.
      in_word = in_word && byte >= 0x80;
    }
  }
  if (project_slug && !project_slug->empty()) title += std::string(" ") + kEmDash + " " + *project_slug;
  return title;
}

// The same thread and phase always give the same id, so a repeated request for one phase carries
// the same attempt id.
std::string approval_attempt_id(const std::string& thread_id, const std::optional<std::string>& phase) {
  return thread_id + ":" + (phase && !phase->empty() ? *phase : "untitled");
}

std::optional<std::string> approval_content_md(const std::optional<std::string>& project_root,
                                               const Json& artifact_paths) {
  if (!project_root || !artifact_paths.is_array() || artifact_paths.empty()) return std::nullopt;
  std::error_code ec;
  // The root is canonicalized once so is_within compares against the real project directory; a
  // root that cannot be resolved drops all content.
  const fs::path root = fs::canonical(*project_root, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> texts;
  for (const Json& path : artifact_paths) {
    if (!path.is_string()) continue;
    if (auto text = bridge_read_artifact(root, path.get<std::string>())) texts.push_back(std::move(*text));
  }
  if (texts.empty()) return std::nullopt;
  // Non-string entries and skipped artifacts leave no gap; the kept texts are joined in their
  // given order.
  return core::join(texts, kArtifactSeparator);
}

Json approval_record(const Json& value, const ApprovalContext& context,
                     const std::optional<std::string>& requester_display_name) {
  const std::optional<std::string> phase = bridge_non_empty(bridge_text_at(value, "phase"));
  const std::optional<std::string> slug = bridge_non_empty(context.project_id);
  const std::string summary(core::trim(bridge_text_at(value, "summary").value_or("")));
  const std::string title = approval_title(phase, slug);
  std::optional<std::string> content =
      approval_content_md(context.project_root, value.value("artifact_paths", Json::array()));
  // With no readable artifacts the trimmed summary becomes the content, and the description falls
  // back to the title when the summary is empty.
  if (!content && !summary.empty()) content = summary;

  Json record{{"description", summary.empty() ? title : summary},
              {"title", title},
              {"assignee_role", assignee_role(phase, bridge_text_at(value, "required_role"))},
              {"attempt_id", approval_attempt_id(context.thread_id, phase)},
              {"content_md", bridge_or_null(content)},
              {"metadata", Json{{"thread_id", context.thread_id}, {"phase", bridge_or_null(phase)},
                                {"project_slug", bridge_or_null(slug)}}}};
  if (requester_display_name && !requester_display_name->empty()) {
    record["requester_display_name"] = *requester_display_name;
  }
  return record;
}

Json enrich_approval(const Json& value, const ApprovalContext& context, ApprovalAccount* account) {
  // Without an account, or for a non-object value, the input comes back untouched, with neither
  // assignee_role nor approval_id.
  if (!account || !value.is_object()) return value;
  const std::string about = "the approval of thread " + context.thread_id + " (phase " +
                            bridge_text_at(value, "phase").value_or("none") + ")";
  std::optional<AccountSession> session;
  try {
    session = account->session();
  } catch (const std::exception& e) {
    core::log_warning("approval bridge: no sign-in session (" + std::string(e.what()) + "); the approval id of " +
                      about + " will be null");
    return value;
  }
  // A session without a token or a display name counts as signed out.
  if (!session || session->access_token.empty() || !session->user_display_name) {
    core::log_warning("approval bridge: not signed in; the approval id of " + about + " will be null");
    return value;
  }
  try {
    const Json record = approval_record(value, context, session->user_display_name);
    Json result = value;
    // Only assignee_role and approval_id are added to the caller's value; the rest of the record
    // goes only to the service.
    result["assignee_role"] = record["assignee_role"];
    result["approval_id"] = bridge_post(*account, record, session->access_token, about);
    if (result["approval_id"].is_null()) {
      core::log_warning("approval bridge: the approval id of " + about + " is null");
    } else {
      core::log_info("approval bridge: registered " + about + " as " + result["approval_id"].get<std::string>());
    }
    return result;
  } catch (const std::exception& e) {
    core::log_warning(bridge_redacted("approval bridge: enrichment of " + about + " failed: " + e.what(),
                                      session->access_token));
  } catch (...) {
    core::log_warning("approval bridge: enrichment of " + about + " failed");
  }
  return value;
}

}  // namespace corvantis::agent
