// Approval of project MCP files. A project's .warp/mcp-servers.json travels with its repository, so a
// cloned project could otherwise start any program, with the user's secrets in its placeholders, on
// its own word. The loader therefore starts a project's servers only when the file's exact bytes were
// written through the backend (a save in Connections), which records their SHA-256 for the project's
// canonical root in ~/.corvantis/mcp-approved.json (mode 0600).
//
// Free functions: safe from any thread; updates of the approvals file are serialised in the process.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::mcp {

// The status-row error of a project server whose file the user has not approved.
inline constexpr const char* kApprovalRequiredError =
    "ApprovalRequired: the project's MCP servers run only after you save them in Connections";

// ~/.corvantis/mcp-approved.json.
std::filesystem::path approvals_file();

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// Records `bytes` as the approved content of the project file of `project_root`, replacing any earlier
// approval of that root. Throws std::system_error when the approvals file cannot be written.
void approve_project_file(const std::filesystem::path& project_root, std::string_view bytes);

// True when `bytes` are the approved content of the project file of `project_root`. Never throws.
bool project_file_approved(const std::filesystem::path& project_root, std::string_view bytes);

// The canonical roots that have an approval (whatever their files hold now). Never throws.
std::vector<std::filesystem::path> approved_project_roots();

}  // namespace corvantis::mcp
