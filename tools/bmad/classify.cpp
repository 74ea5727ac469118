/*
 * Walks a directory tree once, counting regular files by the language their extension maps to and
 * noting marker files, then picks a preset and labels the tree greenfield or brownfield.
 * classify_tree gathers the counts and markers, and detect_preset turns them into a preset name,
 * reading package.json only when it was found at the top level. The walk skips dependency, build
 * and tool output directories and stops after kMaxFiles regular files, so counts for very large
 * trees are partial.
 */
#include "classify.h"

#include <map>
#include <set>

#include "corvantis/core/files.h"
#include "corvantis/core/text.h"

namespace bmad {
namespace fs = std::filesystem;
using corvantis::core::Json;

namespace {

constexpr std::size_t kMaxFiles = 20000;

const std::set<std::string> kSkippedDirs = {".git", "node_modules", "_bmad", "_bmad-output", ".venv", "venv",
                                            "dist", "build", "target", ".next", "__pycache__"};

const std::map<std::string, std::string> kLanguages = {
    {".ts", "typescript"}, {".tsx", "typescript"}, {".js", "javascript"}, {".jsx", "javascript"},
    {".py", "python"},     {".cs", "csharp"},      {".go", "go"},         {".rs", "rust"},
    {".java", "java"},     {".html", "html"},      {".css", "css"},       {".cpp", "cpp"},
    {".c", "c"},           {".rb", "ruby"},        {".php", "php"},       {".kt", "kotlin"},
    {".swift", "swift"}};

std::string detect_preset(const fs::path& root, const std::set<std::string>& markers,
                          const std::map<std::string, long long>& languages) {
  // Checks run in a fixed order, so a tree with both a .csproj and a package.json is classed as
  // .NET; inside package.json, expo or react-native win over next.
  if (markers.count("csproj") || markers.count("sln")) return "dotnet-enterprise";
  if (markers.count("package.json")) {
    const std::string package = corvantis::core::read_file_if_exists(root / "package.json").value_or("");
    if (package.find("\"expo\"") != std::string::npos || package.find("\"react-native\"") != std::string::npos)
      return "react-native-expo";
    if (package.find("\"next\"") != std::string::npos) return "nextjs-supabase";
    return "nodejs-saas";
  }
  // go.mod, Cargo.toml and the Python markers never choose a preset, so such trees reach this
  // test; html plus at most one other language, e.g. {html: 3, css: 1}, counts as a static site.
  if (languages.count("html") && languages.size() <= 2) return "static-marketing";
  return "minimal";
}

}  // namespace

Json classify_tree(const fs::path& root) {
  std::map<std::string, long long> languages;
  std::set<std::string> markers;
  long long files = 0;
  std::error_code ec;
  // An error opening the root or advancing the iterator ends the walk quietly, and the result
  // reflects only what was seen before it.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end && files < static_cast<long long>(kMaxFiles); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      // disable_recursion_pending keeps the iterator out of the skipped directory; directory
      // entries themselves are never counted.
      if (kSkippedDirs.count(name)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(type_ec)) continue;
    ++files;
    const std::string ext = corvantis::core::to_lower(it->path().extension().string());
    if (auto lang = kLanguages.find(ext); lang != kLanguages.end()) ++languages[lang->second];
    // Manifest names count only at depth 0, directly in the root, while .csproj and .sln files
    // count at any depth.
    if (it.depth() == 0 && (name == "package.json" || name == "go.mod" || name == "Cargo.toml" ||
                            name == "pyproject.toml" || name == "requirements.txt"))
      markers.insert(name);
    if (ext == ".csproj") markers.insert("csproj");
    if (ext == ".sln") markers.insert("sln");
  }
  Json language_json = Json::object();
  for (const auto& [language, count] : languages) language_json[language] = count;
  // Any counted language or marker makes the tree brownfield; a tree holding only unlisted
  // extensions, such as README.md alone, stays greenfield.
  return Json{{"project_context", languages.empty() && markers.empty() ? "greenfield" : "brownfield"},
              {"detected_preset", detect_preset(root, markers, languages)},
              {"languages", language_json},
              {"markers", Json(std::vector<std::string>(markers.begin(), markers.end()))},
              {"file_count", files}};
}

}  // namespace bmad
