/*
 * Renders branch, pull-request and comment records as JSON, and validates the branch names, ref
 * paths and pull-request ids that adapters put into requests. Every validation failure is a
 * VcsError 400 whose text quotes the caller's original input rather than the shortened name.
 */
#include "corvantis/vcs/records.h"

#include <algorithm>

#include "corvantis/trackers/rest.h"
#include "corvantis/vcs/vcs_error.h"

namespace corvantis::vcs {
namespace {

using core::Json;

// Absent optionals become JSON null, and times are written as millisecond ISO 8601 UTC by
// core::iso_utc_millis_z.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }
Json optional_time(const std::optional<core::SystemTime>& value) {
  return value ? Json(core::iso_utc_millis_z(*value)) : Json();
}

[[noreturn]] void refuse(std::string_view name, const std::string& why) {
  throw VcsError("invalid branch name '" + std::string(name) + "': " + why, 400);
}

// git's rules for one ref name (check-ref-format, with the one-level names of branches allowed).
void check_ref_name(std::string_view original, std::string_view name) {
  // `original` appears only in the message and `name` is what gets checked, so a caller can
  // validate a stripped suffix while reporting the full text it received.
  if (name.empty()) refuse(original, "empty");
  if (name == "@") refuse(original, "'@' alone is not a name");
  if (name.front() == '/' || name.back() == '/') refuse(original, "starts or ends with '/'");
  if (name.back() == '.') refuse(original, "ends with '.'");
  if (name.find("..") != std::string_view::npos) refuse(original, "contains '..'");
  if (name.find("//") != std::string_view::npos) refuse(original, "contains '//'");
  if (name.find("@{") != std::string_view::npos) refuse(original, "contains '@{'");
  for (char c : name) {
    // Each byte is compared as unsigned, so bytes above 0x7f pass, while control characters, DEL
    // and the listed punctuation are refused.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) refuse(original, "contains a control character");
    if (std::string_view(" ~^:?*[\\").find(c) != std::string_view::npos)
      refuse(original, std::string("contains '") + c + "'");
  }
  // Walks the '/'-separated parts. After the last part, end equals name.size(), so start becomes
  // size+1 and the loop stops. For "feature/x.lock" the parts are "feature" and "x.lock", and the
  // second is refused.
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part.front() == '.') refuse(original, "a part starts with '.'");
    if (part.size() >= 5 && part.substr(part.size() - 5) == ".lock") refuse(original, "a part ends with '.lock'");
    start = end + 1;
  }
}

}  // namespace

std::string_view to_string(PRState state) {
  switch (state) {
    case PRState::Open: return "open";
    case PRState::Merged: return "merged";
    case PRState::Closed: return "closed";
  }
  // Reached only for a value outside the three enumerators, which falls back to "open".
  return "open";
}

Json to_json(const BranchRef& branch) { return Json{{"name", branch.name}, {"sha", optional_text(branch.sha)}}; }

Json to_json(const PullRequest& pr) {
  return Json{{"external_id", pr.external_id},
              {"url", optional_text(pr.url)},
              {"title", pr.title},
              {"state", std::string(to_string(pr.state))},
              {"source_branch", pr.source_branch},
              {"target_branch", pr.target_branch},
              {"author", optional_text(pr.author)},
              {"linked_work_item_ids", pr.linked_work_item_ids},
              {"created_at", optional_time(pr.created_at)},
              {"updated_at", optional_time(pr.updated_at)}};
}

Json to_json(const PRComment& comment) {
  return Json{{"id", comment.id},
              {"author", comment.author},
              {"body", comment.body},
              {"created_at", optional_time(comment.created_at)}};
}

std::string checked_branch_name(std::string_view name) {
  std::string_view shortened = name;
  // For "refs/heads/feature/x" the 11-character prefix is removed, and "feature/x" is checked and
  // returned.
  if (shortened.starts_with("refs/heads/")) shortened.remove_prefix(11);
  check_ref_name(name, shortened);
  return std::string(shortened);
}

std::string ref_path(std::string_view from_ref) {
  std::string_view ref = from_ref;
  if (ref.starts_with("refs/")) ref.remove_prefix(5);
  // For "refs/tags/v1" the prefix is dropped, only "v1" is checked, and "tags/v1" is returned.
  // "main" takes the branch path below and becomes "heads/main".
  if (ref.starts_with("heads/") || ref.starts_with("tags/")) {
    check_ref_name(from_ref, ref.substr(ref.find('/') + 1));
    return std::string(ref);
  }
  check_ref_name(from_ref, ref);
  return "heads/" + std::string(ref);
}

const std::string& checked_pr_id(const std::string& id, std::string_view what) {
  if (!trackers::is_decimal_id(id))
    throw VcsError(std::string(what) + " must be a number: '" + id + "'", 400);
  // Returns the same reference it was given, so the result is valid only as long as `id` is.
  return id;
}

}  // namespace corvantis::vcs
