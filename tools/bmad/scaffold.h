// What the tool writes into a project tree: the workflow folders, persona files, the marker that says
// the tool manages the directory, and the approvals mirror that travels with the repository.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "registry.h"

namespace bmad {

struct ScaffoldOptions {
  bool starter = false;   // also a README for an empty project
  bool takeover = false;  // an existing code base: write the takeover assessment, touch no source file
  Json classification;    // for the assessment
};

// Creates what is missing (existing files are never overwritten); returns the files written, relative
// to the root.
std::vector<std::string> scaffold_project(const std::filesystem::path& root, const ProjectRecord& project,
                                          const ScaffoldOptions& options);
// Persona files of the phase table that are missing; returns those restored, relative to the root.
std::vector<std::string> restore_personas(const std::filesystem::path& root);
// Persona files of the phase table that do not exist.
std::vector<std::string> missing_personas(const std::filesystem::path& root);

// True when `root` holds the marker of the project with this id.
bool is_managed(const std::filesystem::path& root, const std::string& project_id);

// The phase rows of a new project: every phase pending, the intake brief in progress.
std::vector<PhaseRow> initial_phases(const std::string& now);

// Rewrites <root>/_bmad-output/approvals.json with every approval of the project.
void write_approvals_mirror(const std::filesystem::path& root, const std::string& slug,
                            const std::vector<ApprovalRow>& approvals);

}  // namespace bmad
