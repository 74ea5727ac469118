// BmadAdapter: the artifact operations, which read the project tree directly.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "corvantis/core/files.h"
#include "corvantis/core/text.h"
#include "corvantis/framework/bmad_adapter.h"
#include "corvantis/framework/phase_table.h"

namespace corvantis::framework {
namespace fs = std::filesystem;

namespace {

std::string lower_extension(const fs::path& path) { return core::to_lower(path.extension().string()); }

bool one_of(const std::string& value, std::initializer_list<const char*> choices) {
  return std::any_of(choices.begin(), choices.end(), [&](const char* c) { return value == c; });
}

// Paths compared component by component, so "a/b" sorts before "a-b".
bool component_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// An artifact is a document for a person to read: a larger file is not loaded to answer.
constexpr std::size_t kArtifactReadLimit = 32 * 1024 * 1024;

fs::path canonical_root(const std::string& root) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(fs::absolute(root), ec);
  if (ec) throw FrameworkError("artifact not found");
  return canonical;
}

}  // namespace

std::vector<core::Json> BmadAdapter::list_artifacts(const std::string& slug) {
  const fs::path root = project_root(slug);
  const fs::path dir = root / kArtifactDirRel;
  std::vector<core::Json> entries;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return entries;

  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string ext = lower_extension(it->path());
    if (ext == ".md" || ext == ".json") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(), component_less);
  for (const auto& file : files) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;  // vanished while listing
    entries.push_back(core::Json{{"path", file.lexically_relative(root).generic_string()},
                                 {"size", static_cast<long long>(st.st_size)},
                                 {"modified", static_cast<long long>(st.st_mtime)}});
  }
  return entries;
}

core::Json BmadAdapter::read_artifact(const std::string& slug, const std::string& path) {
  const fs::path root = canonical_root(project_root(slug));
  // The artifact directory is taken lexically under the resolved root: a project whose _bmad-output
  // is a link to somewhere else serves nothing through it.
  const fs::path allowed = root / kArtifactDirRel;
  auto resolved = core::confine(root, path);
  if (!resolved || !core::is_within(allowed, *resolved)) throw FrameworkError("path outside artifact directory");
  std::error_code ec;
  if (!fs::is_regular_file(*resolved, ec)) throw FrameworkError("artifact not found");
  if (!one_of(lower_extension(*resolved), {".txt", ".html", ".md", ".json"}))
    throw FrameworkError("unsupported file type");
  core::FilePrefix file;
  try {
    file = core::read_file_prefix(*resolved, kArtifactReadLimit + 1);
  } catch (const std::system_error&) {
    throw FrameworkError("artifact not found");  // replaced by a link or removed since the check
  }
  if (!file.regular) throw FrameworkError("artifact not found");
  if (file.data.size() > kArtifactReadLimit) throw FrameworkError("artifact too large");
  std::string content = std::move(file.data);
  if (!core::is_valid_utf8(content))
    throw std::runtime_error("'utf-8' codec can't decode " + resolved->lexically_relative(root).generic_string());
  const auto characters = static_cast<long long>(core::utf8_length(content));
  return core::Json{{"path", resolved->lexically_relative(root).generic_string()},
                    {"content", std::move(content)},
                    {"size", characters}};
}

}  // namespace corvantis::framework
