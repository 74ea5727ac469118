/*
 * Keeps projects, their phases, approvals and deployments in the registry.db file under the tool's
 * home directory, creating the four tables when they are absent. kProjectColumns, read_project and
 * bind_project share one column order, so reads, inserts and updates line up by index. Commands
 * construct a Registry, wrap changes in a Transaction on db(), and read rows back as
 * ProjectRecord, PhaseRow and ApprovalRow values. The *_json functions give the JSON views that
 * the commands print.
 */
#include "registry.h"

#include <sys/stat.h>

#include "corvantis/core/paths.h"

namespace bmad {
namespace fs = std::filesystem;

namespace {

// Each table is created only if absent, so opening an existing registry keeps its data. The
// (project_id, phase) key on phases lets save_phase replace a row in place.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY, slug TEXT NOT NULL UNIQUE, name TEXT NOT NULL, client_name TEXT, tier INTEGER,
  status TEXT NOT NULL, project_context TEXT NOT NULL, preset TEXT, bmad_version TEXT, mcps TEXT NOT NULL,
  local_path TEXT NOT NULL UNIQUE, github_repo TEXT, description TEXT, tracker_provider TEXT,
  tracker_config TEXT, vcs_provider TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS phases (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE, phase TEXT NOT NULL, status TEXT NOT NULL,
  agent TEXT, artifact_path TEXT, started_at TEXT, completed_at TEXT, approved_by TEXT,
  PRIMARY KEY (project_id, phase));
CREATE TABLE IF NOT EXISTS approvals (
  id INTEGER PRIMARY KEY AUTOINCREMENT, project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  phase TEXT NOT NULL, role TEXT NOT NULL, user_email TEXT, notes TEXT, artifact_path TEXT, approved_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS deployments (
  id INTEGER PRIMARY KEY AUTOINCREMENT, project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  env TEXT NOT NULL, target TEXT, url TEXT, sha TEXT, status TEXT, notes TEXT, created_at TEXT NOT NULL);
)sql";

// This order is the index order read_project reads (0 to 17) and the parameter order bind_project
// and the INSERT and UPDATE statements bind (1 to 18). A column added in one place must be added
// in all of them.
constexpr const char* kProjectColumns =
    "id, slug, name, client_name, tier, status, project_context, preset, bmad_version, mcps, local_path, "
    "github_repo, description, tracker_provider, tracker_config, vcs_provider, created_at, updated_at";

ProjectRecord read_project(const Statement& s) {
  ProjectRecord p;
  p.id = s.text(0).value_or("");
  p.slug = s.text(1).value_or("");
  p.name = s.text(2).value_or("");
  p.client_name = s.text(3);
  p.tier = s.integer(4);
  p.status = s.text(5).value_or("");
  p.project_context = s.text(6).value_or("");
  p.preset = s.text(7);
  p.bmad_version = s.text(8);
  // mcps is stored as JSON text. A null, unparsable or non-array value reads back as an empty
  // array, so callers can treat it as an array.
  Json mcps = corvantis::core::parse_json_or_discarded(s.text(9).value_or("[]"));
  p.mcps = mcps.is_array() ? mcps : Json::array();
  p.local_path = s.text(10).value_or("");
  p.github_repo = s.text(11);
  p.description = s.text(12);
  p.tracker_provider = s.text(13);
  p.tracker_config = s.text(14);
  p.vcs_provider = s.text(15);
  p.created_at = s.text(16).value_or("");
  p.updated_at = s.text(17).value_or("");
  return p;
}

// Binds the project's columns in kProjectColumns order, from parameter 1.
void bind_project(Statement& s, const ProjectRecord& p) {
  s.bind(1, p.id).bind(2, p.slug).bind(3, p.name).bind(4, p.client_name).bind(5, p.tier).bind(6, p.status);
  s.bind(7, p.project_context).bind(8, p.preset).bind(9, p.bmad_version).bind(10, p.mcps.dump());
  s.bind(11, p.local_path).bind(12, p.github_repo).bind(13, p.description).bind(14, p.tracker_provider);
  s.bind(15, p.tracker_config).bind(16, p.vcs_provider).bind(17, p.created_at).bind(18, p.updated_at);
}

// where is pasted into the SQL and must refer to the value as ?1. Only the fixed strings in find
// and find_by_path are passed here. slug and local_path are both UNIQUE, so at most one row
// matches.
std::optional<ProjectRecord> find_one(Database& db, const char* where, const std::string& value) {
  Statement s = db.prepare(std::string("SELECT ") + kProjectColumns + " FROM projects WHERE " + where);
  s.bind(1, value);
  if (!s.step()) return std::nullopt;
  return read_project(s);
}

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// Creates home_dir()/.bmad with mode 0700 only when it is missing; an existing directory keeps its
// permissions.
fs::path tool_home() {
  fs::path home = corvantis::core::home_dir() / ".bmad";
  std::error_code ec;
  if (!fs::is_directory(home, ec)) {
    fs::create_directories(home);
    ::chmod(home.c_str(), 0700);
  }
  return home;
}

// Every construction applies the schema inside its own committed transaction before any command
// runs.
Registry::Registry() : db_((tool_home() / "registry.db").string()) {
  Transaction t(db_);
  db_.exec(kSchema);
  t.commit();
}

std::optional<ProjectRecord> Registry::find(const std::string& slug) { return find_one(db_, "slug = ?1", slug); }

std::optional<ProjectRecord> Registry::find_by_path(const std::string& local_path) {
  return find_one(db_, "local_path = ?1", local_path);
}

std::vector<ProjectRecord> Registry::all() {
  // Ordered by creation time, with the slug breaking ties between projects stamped with the same
  // time.
  Statement s = db_.prepare(std::string("SELECT ") + kProjectColumns + " FROM projects ORDER BY created_at, slug");
  std::vector<ProjectRecord> projects;
  while (s.step()) projects.push_back(read_project(s));
  return projects;
}

// Worked example: "My App!" gives "my-app", then "my-app-2" if that is taken, then "my-app-3".
// Non-ASCII bytes and punctuation collapse into single dashes, and edge dashes are removed.
std::string Registry::unique_slug(const std::string& name) {
  std::string base;
  for (unsigned char c : name) {
    if (std::isalnum(c) && c < 0x80)
      base += static_cast<char>(std::tolower(c));
    else if (!base.empty() && base.back() != '-')
      base += '-';
  }
  while (!base.empty() && base.back() == '-') base.pop_back();
  // The cut can leave a trailing dash, which is stripped again on the next line.
  if (base.size() > 48) base.resize(48);
  while (!base.empty() && base.back() == '-') base.pop_back();
  // A name with no ASCII letters or digits, such as "!!!", falls back to "project".
  if (base.empty()) base = "project";
  std::string slug = base;
  // Each candidate costs one lookup, so the suffix is the first free number from 2. The suffix may
  // take the slug past 48 characters.
  for (int n = 2; find(slug); ++n) slug = base + "-" + std::to_string(n);
  return slug;
}

void Registry::insert(const ProjectRecord& project, const std::vector<PhaseRow>& phases) {
  Statement s = db_.prepare(std::string("INSERT INTO projects (") + kProjectColumns +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)");
  bind_project(s, project);
  s.run();
  // Phase rows are saved after the project row, so each refers to a project that already exists.
  for (const auto& row : phases) save_phase(project.id, row);
}

void Registry::update(const ProjectRecord& project) {
  // Every column except id is overwritten from the record, slug included. Callers must start from
  // a full record obtained through find, as update_binding and change_mcps do.
  Statement s = db_.prepare(
      "UPDATE projects SET slug = ?2, name = ?3, client_name = ?4, tier = ?5, status = ?6, project_context = ?7, "
      "preset = ?8, bmad_version = ?9, mcps = ?10, local_path = ?11, github_repo = ?12, description = ?13, "
      "tracker_provider = ?14, tracker_config = ?15, vcs_provider = ?16, created_at = ?17, updated_at = ?18 "
      "WHERE id = ?1");
  bind_project(s, project);
  s.run();
}

long long Registry::remove(const std::string& project_id) {
  long long rows = 0;
  // Child tables are cleared before projects. The total counts rows from all four tables: a
  // project with 5 phases and 2 approvals returns 8.
  for (const char* table : {"phases", "approvals", "deployments", "projects"}) {
    const char* column = std::string(table) == "projects" ? "id" : "project_id";
    Statement s = db_.prepare(std::string("DELETE FROM ") + table + " WHERE " + column + " = ?1");
    s.bind(1, project_id);
    s.run();
    rows += db_.changes();
  }
  return rows;
}

// Rows come back in storage order; ordered_phases reorders them for display.
std::vector<PhaseRow> Registry::phases(const std::string& project_id) {
  Statement s = db_.prepare(
      "SELECT phase, status, agent, artifact_path, started_at, completed_at, approved_by FROM phases "
      "WHERE project_id = ?1");
  s.bind(1, project_id);
  std::vector<PhaseRow> rows;
  while (s.step())
    rows.push_back({s.text(0).value_or(""), s.text(1).value_or(""), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6)});
  return rows;
}

// INSERT OR REPLACE overwrites the whole row for (project_id, phase), so any field left empty in
// row becomes NULL.
void Registry::save_phase(const std::string& project_id, const PhaseRow& row) {
  Statement s = db_.prepare(
      "INSERT OR REPLACE INTO phases (project_id, phase, status, agent, artifact_path, started_at, completed_at, "
      "approved_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  s.bind(1, project_id).bind(2, row.phase).bind(3, row.status).bind(4, row.agent).bind(5, row.artifact_path);
  s.bind(6, row.started_at).bind(7, row.completed_at).bind(8, row.approved_by);
  s.run();
}

ApprovalRow Registry::add_approval(const std::string& project_id, ApprovalRow a) {
  Statement s = db_.prepare(
      "INSERT INTO approvals (project_id, phase, role, user_email, notes, artifact_path, approved_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING id");
  s.bind(1, project_id).bind(2, a.phase).bind(3, a.role).bind(4, a.user).bind(5, a.notes).bind(6, a.artifact_path);
  s.bind(7, a.approved_at);
  // The RETURNING row yields the new id on the first step. If no row comes back, the id stays at
  // 0.
  if (s.step()) a.id = s.integer(0).value_or(0);
  s.run();
  return a;
}

std::vector<ApprovalRow> Registry::approvals(const std::string& project_id) {
  // ORDER BY id lists approvals in the order they were added.
  Statement s = db_.prepare(
      "SELECT id, phase, role, user_email, notes, artifact_path, approved_at FROM approvals WHERE project_id = ?1 "
      "ORDER BY id");
  s.bind(1, project_id);
  std::vector<ApprovalRow> rows;
  while (s.step())
    rows.push_back({s.integer(0).value_or(0), s.text(1).value_or(""), s.text(2).value_or(""), s.text(3), s.text(4),
                    s.text(5), s.text(6).value_or("")});
  return rows;
}

void Registry::add_deployment(const std::string& project_id, const DeploymentRow& d) {
  Statement s = db_.prepare(
      "INSERT INTO deployments (project_id, env, target, url, sha, status, notes, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  s.bind(1, project_id).bind(2, d.env).bind(3, d.target).bind(4, d.url).bind(5, d.sha).bind(6, d.status);
  s.bind(7, d.notes).bind(8, d.created_at);
  s.run();
}

// Absent optional fields appear as null instead of being left out, so each key is present in every
// project view.
Json project_json(const ProjectRecord& p) {
  return Json{{"id", p.id},
              {"slug", p.slug},
              {"name", p.name},
              {"client_name", optional_json(p.client_name)},
              {"tier", p.tier ? Json(*p.tier) : Json(nullptr)},
              {"status", p.status},
              {"project_context", p.project_context},
              {"preset", optional_json(p.preset)},
              {"bmad_version", optional_json(p.bmad_version)},
              {"mcps", p.mcps},
              {"local_path", p.local_path},
              {"github_repo", optional_json(p.github_repo)},
              {"description", optional_json(p.description)},
              {"tracker_provider", optional_json(p.tracker_provider)},
              {"tracker_config", optional_json(p.tracker_config)},
              {"vcs_provider", optional_json(p.vcs_provider)},
              {"created_at", p.created_at},
              {"updated_at", p.updated_at}};
}

Json phase_json(const PhaseRow& r) {
  return Json{{"phase", r.phase},
              {"status", r.status},
              {"agent", optional_json(r.agent)},
              {"artifact_path", optional_json(r.artifact_path)},
              {"started_at", optional_json(r.started_at)},
              {"completed_at", optional_json(r.completed_at)},
              {"approved_by", optional_json(r.approved_by)}};
}

Json approval_json(const ApprovalRow& a, const std::string& slug) {
  return Json{{"id", a.id},
              {"slug", slug},
              {"phase", a.phase},
              {"role", a.role},
              {"user", optional_json(a.user)},
              {"notes", optional_json(a.notes)},
              {"artifact_path", optional_json(a.artifact_path)},
              {"approved_at", a.approved_at}};
}

}  // namespace bmad
