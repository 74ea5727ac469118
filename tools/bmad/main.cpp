// The stand-in `bmad` tool: a project registry, scaffolding, workflow state and a secret store behind
// the command line the backend's framework adapter speaks.
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return bmad::run_tool(args);
}
