// The hook index, .corvantis/hooks.json: the last byte picks the event and the platform, the rest is
// the index of a temporary project, loaded and walked by the real HookRunner. No hook can run: the
// project holds no script but the index itself, and the search path is an empty directory, so a
// hook that got as far as choosing an interpreter blocks with "not available" instead of starting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "corvantis/agent/tools/hook_runner.h"
#include "corvantis/core/env.h"
#include "fuzz_support.h"
#include "project_files_support.h"

namespace {

using namespace corvantis;
using namespace corvantis::agent;
namespace fs = std::filesystem;
using core::Json;

constexpr const char* kEvents[] = {"pre_read", "pre_write", "pre_shell", "post_read"};

struct HookProject {
  fuzz::ScratchDir scratch{"hooks"};
  fs::path root = scratch.path() / "project";
  HookProject() {
    fs::create_directories(scratch.path() / "empty-bin");
    core::Env::set("PATH", (scratch.path() / "empty-bin").string());
    core::Env::unset("BMAD_BASH_BIN");
    core::Env::unset("BMAD_POWERSHELL_BIN");
  }
};

HookProject& project() {
  static HookProject instance;
  return instance;
}

bool mentions(const std::optional<std::string>& text, const char* part) {
  return text && text->find(part) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  HookProject& hooks = project();
  const std::uint8_t choice = data[size - 1];
  fuzz::write_file(hooks.root / kHookIndexPath, fuzz::as_text(data, size - 1));
  const char* event = kEvents[choice % std::size(kEvents)];
  const HookPlatform platform = (choice & 0x80) ? HookPlatform::Windows : HookPlatform::Posix;

  const HookRunner runner(hooks.root.string(), 0.5, platform);
  const Json input{{"path", "src/main.cpp"}};
  const HookDecision decision = runner.run(event, input);

  if (decision.allowed) {
    fuzz::require(!decision.reason && !decision.hook_name, "an allow carries no reason and no hook");
  } else {
    fuzz::require(decision.reason && !decision.reason->empty(), "a block says why");
    fuzz::require(!mentions(decision.reason, "could not be invoked") && !mentions(decision.reason, "executor disappeared"),
                  "no hook was started");
    fuzz::require(decision.hook_name.has_value() || mentions(decision.reason, "larger than 1 MiB"),
                  "a block names its hook, unless the whole index is refused");
    const Json result = blocked_result(decision, event, "path", input["path"]);
    fuzz::require(result["blocked"] == true && result["reason"] == *decision.reason && result["hook"] == *decision.hook_name,
                  "the blocked result carries the decision");
  }
  return 0;
}
