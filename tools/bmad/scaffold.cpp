/*
 * Writes the tool's files into a project tree and reads them back. Persona files come from the
 * phase table: persona_files collects each distinct persona path, persona_text builds a file
 * listing that persona's phases, and write_new writes a file only when nothing sits at its path.
 * scaffold_project creates the artifact directory, writes the personas, unconditionally rewrites
 * the marker holding the project's id, slug, name and creation time, then adds the optional brief,
 * README and takeover assessment. is_managed reads that marker back by id, initial_phases builds a
 * new project's rows, and write_approvals_mirror rewrites approvals.json from the given list.
 */
#include "scaffold.h"

#include <set>

#include "corvantis/core/files.h"
#include "corvantis/framework/phase_table.h"

namespace bmad {
namespace fs = std::filesystem;
using corvantis::framework::bmad_phase_table;

namespace {

constexpr const char* kMarkerRel = "_bmad/project.json";

// Takes the file stem; "pm" and "ux-designer" get fixed titles, any other stem only has its first
// character upper-cased, so a rel of "x/analyst.md" gives "Analyst"; the cast to unsigned char
// keeps toupper defined for bytes above 127.
std::string persona_title(const std::string& rel) {
  const std::string stem = fs::path(rel).stem().string();
  if (stem == "pm") return "Product manager";
  if (stem == "ux-designer") return "UX designer";
  std::string title = stem;
  if (!title.empty()) title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  return title;
}

// Lists every phase whose persona path equals rel, in table order; phases without a persona never
// match.
std::string persona_text(const std::string& rel) {
  std::string phases;
  for (const auto& p : bmad_phase_table())
    if (p.persona_rel == rel) phases += "- " + p.title + ": write `" + p.artifact_rel + "`\n";
  return "# " + persona_title(rel) + "\n\nYou act as the project's " + persona_title(rel) +
         ". Work through your phases one at a time, write the phase artifact, then ask for the gate's approval.\n\n"
         "## Phases\n\n" + phases;
}

// Writes `text` unless the file exists; records it in `written`.
void write_new(const fs::path& root, const std::string& rel, const std::string& text, std::vector<std::string>& written) {
  const fs::path path = root / rel;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink also counts as existing and is
  // left untouched.
  if (fs::exists(fs::symlink_status(path, ec))) return;
  // No sync here: these files can be written again by scaffold_project or restore_personas.
  corvantis::core::atomic_write(path, text, {.mode = 0644, .create_parents = true, .sync = false});
  written.push_back(rel);
}

// A set, so a persona shared by several phases is written once, and in sorted order.
std::set<std::string> persona_files() {
  std::set<std::string> files;
  for (const auto& p : bmad_phase_table())
    if (p.persona_rel) files.insert(*p.persona_rel);
  return files;
}

// Missing keys fall back to 0, "minimal" and no languages; a classification of
// {"languages":{"cpp":12}} gives the line "- Languages: cpp (12)".
std::string assessment_text(const ProjectRecord& project, const Json& c) {
  std::string text = "# Takeover assessment: " + project.name + "\n\n";
  text += "- Files scanned: " + c.value("file_count", Json(0)).dump() + "\n";
  text += "- Detected preset: " + c.value("detected_preset", Json("minimal")).get<std::string>() + "\n";
  text += "- Languages:";
  const Json languages = c.value("languages", Json::object());
  for (auto& [language, count] : languages.items())
    text += " " + language + " (" + count.dump() + ")";
  text += "\n\nNo source file was changed. Continue with the intake brief.\n";
  return text;
}

}  // namespace

std::vector<std::string> scaffold_project(const fs::path& root, const ProjectRecord& project,
                                          const ScaffoldOptions& options) {
  // Created up front so the artifact directory exists even when none of the optional files below
  // is written.
  fs::create_directories(root / std::string(corvantis::framework::kArtifactDirRel));
  std::vector<std::string> written;
  for (const auto& rel : persona_files()) write_new(root, rel, persona_text(rel), written);
  // Unlike the other files the marker is overwritten on every call and is listed in the result
  // each time.
  const Json marker{{"id", project.id}, {"slug", project.slug}, {"name", project.name}, {"created_at", project.created_at}};
  corvantis::core::atomic_write(root / kMarkerRel, corvantis::core::dump_json(marker, corvantis::core::JsonStyle::Indented) + "\n",
                                {.mode = 0644, .create_parents = true, .sync = false});
  written.push_back(kMarkerRel);
  // The brief needs a description; the README below uses an empty one when there is none.
  if (project.description)
    write_new(root, "_bmad-output/intake-brief.md",
              "# Intake brief: " + project.name + "\n\n" + *project.description + "\n", written);
  if (options.starter)
    write_new(root, "README.md", "# " + project.name + "\n\n" + project.description.value_or("") + "\n", written);
  if (options.takeover)
    write_new(root, "_bmad-output/takeover-assessment.md", assessment_text(project, options.classification), written);
  return written;
}

std::vector<std::string> missing_personas(const fs::path& root) {
  std::vector<std::string> missing;
  std::error_code ec;
  for (const auto& rel : persona_files())
    if (!fs::is_regular_file(root / rel, ec)) missing.push_back(rel);
  return missing;
}

std::vector<std::string> restore_personas(const fs::path& root) {
  std::vector<std::string> written;
  for (const auto& rel : missing_personas(root)) write_new(root, rel, persona_text(rel), written);
  return written;
}

// A missing file, text that does not parse, or a non-object marker yields false; otherwise the
// marker's id must equal project_id.
bool is_managed(const fs::path& root, const std::string& project_id) {
  auto text = corvantis::core::read_file_if_exists(root / kMarkerRel);
  if (!text) return false;
  Json marker = corvantis::core::parse_json_or_discarded(*text);
  return marker.is_object() && marker.value("id", Json()) == project_id;
}

// One row per phase-table entry in table order; only "intake_brief" is set in progress with its
// persona, artifact path and start time, every other row keeps the PhaseRow defaults (pending, all
// optional fields empty).
std::vector<PhaseRow> initial_phases(const std::string& now) {
  std::vector<PhaseRow> rows;
  for (const auto& p : bmad_phase_table()) {
    PhaseRow row;
    row.phase = p.id;
    if (p.id == "intake_brief") {
      row.status = "in_progress";
      row.agent = p.persona_rel;
      row.artifact_path = p.artifact_rel;
      row.started_at = now;
    }
    rows.push_back(row);
  }
  return rows;
}

// Replaces the whole file from the list given, so an empty list writes an empty "approvals" array;
// sync is on here, unlike the scaffold writes.
void write_approvals_mirror(const fs::path& root, const std::string& slug, const std::vector<ApprovalRow>& approvals) {
  Json list = Json::array();
  for (const auto& a : approvals) list.push_back(approval_json(a, slug));
  const Json mirror{{"version", 1}, {"project", slug}, {"approvals", list}};
  corvantis::core::atomic_write(root / std::string(corvantis::framework::kArtifactDirRel) / "approvals.json",
                                corvantis::core::dump_json(mirror, corvantis::core::JsonStyle::Indented) + "\n",
                                {.mode = 0644, .create_parents = true, .sync = true});
}

}  // namespace bmad
